#!/usr/bin/env python3
"""A small client of merovaned's socket for the demo: hello, welcome, heartbeats, ping, job list.

Usage: demo_client.py SOCKET      (or: demo_client.py --relay MEROVANED, through relay-stdio)
"""
import socket
import struct
import subprocess
import sys

import msgpack


class Link:
    def __init__(self, argv):
        if argv[0] == "--relay":
            self.proc = subprocess.Popen([argv[1], "relay-stdio"], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE)
            self.send_bytes = lambda b: (self.proc.stdin.write(b), self.proc.stdin.flush())
            self.recv_bytes = self.proc.stdout.read
        else:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(argv[0])
            s.settimeout(15)
            self.sock = s
            self.send_bytes = s.sendall
            self.recv_bytes = self._recv_exact

    def _recv_exact(self, n):
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise SystemExit("the daemon closed the connection")
            out += chunk
        return out

    def send(self, message):
        payload = msgpack.packb(message, use_bin_type=True)
        self.send_bytes(struct.pack(">I", len(payload) + 1) + b"\x00" + payload)

    def recv(self):
        while True:
            (length,) = struct.unpack(">I", self.recv_bytes(4))
            body = self.recv_bytes(length)
            if body[0] == 0:
                return msgpack.unpackb(body[1:], raw=False)


def main():
    link = Link(sys.argv[1:])
    link.send({"t": "hello", "client_id": "demo@" + socket.gethostname(),
               "client_version": "0.3.10", "proto": {"min": 1, "max": 1}})
    welcome = link.recv()
    print("welcome:", {k: welcome[k] for k in ("worker_id", "arch", "os", "caps", "simulated")
                       if k in welcome})
    for _ in range(2):
        hb = link.recv()
        print("heartbeat %d: admission=%s claimable=%s jobs_running=%s reasons=%s" % (
            hb["seq"], hb["admission"], hb["claimable"], hb["jobs_running"], hb["reasons"]))
    link.send({"t": "ping", "nonce": 42, "ts_ms": 0})
    link.send({"t": "job_list"})
    seen = 0
    while seen < 2:
        msg = link.recv()
        if msg["t"] == "pong":
            print("pong: nonce", msg["nonce"])
            seen += 1
        elif msg["t"] == "job_listed":
            print("job_listed: %d jobs, %d queued" % (len(msg["jobs"]), len(msg["queued"])))
            seen += 1


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""A small client of merovaned's socket for the demo: hello, welcome, heartbeats, ping, job list,
and with --job DIR a job run in DIR whose output lanes and exit are shown.

Usage: demo_client.py [--job DIR] SOCKET   (or: demo_client.py --relay MEROVANED, through relay-stdio)
"""
import os
import select
import socket
import time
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
            self.readable_fd = self.proc.stdout
        else:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(argv[0])
            s.settimeout(15)
            self.sock = s
            self.readable_fd = s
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

    def recv_frame(self):
        """The next frame as (lane, message) for lane 0, else (lane, bytes)."""
        (length,) = struct.unpack(">I", self.recv_bytes(4))
        body = self.recv_bytes(length)
        if body[0] == 0:
            return 0, msgpack.unpackb(body[1:], raw=False)
        return body[0], body[1:]

    def recv(self):
        while True:
            lane, item = self.recv_frame()
            if lane == 0:
                return item

    def recv_welcome(self):
        """The welcome, which the daemon sends only once its start-up census has read the login
        shell's environment: two tries of up to 20 s each, then rustc and nvcc."""
        if not select.select([self.readable_fd], [], [], 3)[0]:
            print("waiting for the welcome: the worker answers once it has read the login "
                  "shell's environment (two tries of up to 20 s each)", flush=True)
            if not select.select([self.readable_fd], [], [], WELCOME_LIMIT_S)[0]:
                raise SystemExit("no welcome within %d s: the login shell ($SHELL -l -i) of the "
                                 "daemon's user does not answer" % (WELCOME_LIMIT_S + 3))
        return self.recv()


# The census's two login-shell tries and its tool runs, with room for a busy machine.
WELCOME_LIMIT_S = 60


def run_job(link, workdir):
    job_id = "demo-%d" % os.getpid()
    link.send({"t": "job_submit", "job_id": job_id,
               "argv": ["sh", "-c", "echo hello from a job in $(pwd); echo 'a line on stderr' >&2; "
                        "uname -sm; exit 3"],
               "cwd": workdir, "env": [["DEMO", "1"]], "stdin": "closed", "detach": False})
    lanes = {}
    while True:
        lane, item = link.recv_frame()
        if lane != 0:
            name = lanes.get(lane, "lane %d" % lane)
            for line in item.decode("utf-8", "replace").splitlines():
                print("  %s| %s" % (name, line))
            continue
        t = item["t"]
        if t == "job_accepted":
            lanes = {item["out_lane"]: "out", item["err_lane"]: "err"}
            print("job_accepted: %s pid %s lanes %s/%s" % (
                item["job_id"], item["pid"], item["out_lane"], item["err_lane"]))
        elif t in ("job_rejected", "job_queued", "error"):
            print("%s: %s" % (t, item))
            sys.exit(1)
        elif t == "job_exit":
            print("job_exit: status %s, %d bytes out, %d bytes err, %d ms" % (
                item["status"], item["out_bytes"], item["err_bytes"], item["wall_ms"]))
            return


def main():
    args = sys.argv[1:]
    workdir = None
    if args[0] == "--job":
        workdir, args = args[1], args[2:]
    link = Link(args)
    link.send({"t": "hello", "client_id": "demo@" + socket.gethostname(),
               "client_version": "0.3.10", "proto": {"min": 1, "max": 1}})
    welcome = link.recv_welcome()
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
    if workdir is not None:
        wait_claimable(link)
        run_job(link, workdir)


def wait_claimable(link, limit_s=300):
    # The daemon reads this machine's real signals: a busy processor or a hot one keeps it from
    # taking work until it calms down. Say why while waiting.
    deadline = time.time() + limit_s
    said = None
    while time.time() < deadline:
        msg = link.recv()
        if msg.get("t") != "heartbeat":
            continue
        if msg["claimable"]:
            print("claimable: the worker takes work now")
            return
        if msg["reasons"] != said:
            said = msg["reasons"]
            print("not claimable yet: %s" % "; ".join(said))
    print("the worker did not become claimable within %d s: %s" % (limit_s, "; ".join(said or [])))
    sys.exit(1)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""A small client of merovaned's socket: the demo's, and enough to run a build on a worker by hand.

Usage:
  demo_client.py [--job DIR] SOCKET       hello, welcome, heartbeats, ping, job list; with --job
                                          also a job run in DIR whose output lanes and exit show
  demo_client.py --relay MEROVANED        the same through `MEROVANED relay-stdio`
  demo_client.py SOCKET init POOL         makes the pool's bare repository and worktree (once);
                                          prints the bare repository's path, to push to
  demo_client.py SOCKET apply POOL REPO [--warm NAME]...
                                          brings the pool's worktree to the HEAD commit of the git
                                          repository REPO (pushed to the bare repository first);
                                          NAME: an untracked path the sync keeps (a build folder)
  demo_client.py SOCKET run CWD [--terminal] -- ARGV...
                                          runs ARGV in CWD ("@ws:POOL:SUB" for a pool's worktree),
                                          streams its output and exits with its status; Ctrl-C
                                          asks the worker to interrupt it (job_cancel "int")
                                          and the run still exits with the job's status (130
                                          for a job that dies of the SIGINT; a job that traps
                                          it decides), or with 130 when the job never started
                                          or its output's tail was not awaited. An output that
                                          stops short of what the job wrote, or that the
                                          worker's spool cap cut, is told and ends the run with
                                          1 (or the job's own non-zero status). A reader of its
                                          output that goes away (`run ... | head`) stops the
                                          job, and the run ends as a pipeline's writer does:
                                          by SIGPIPE (status 141 in a shell)
"""
import os
import signal
import sys


def _interrupted_early(*_):
    # Nothing is under way yet: a Ctrl-C while the client loads ends it as one would.
    os.write(2, b"interrupted\n")
    os._exit(128 + signal.SIGINT)


signal.signal(signal.SIGINT, _interrupted_early)

if sys.version_info < (3, 11):
    # Said before anything else: older Pythons stop at the first module they lack (tomllib).
    sys.exit("%s: this python3 (%s, Python %d.%d) is too old: the client needs Python 3.11 or "
             "later with the msgpack module (Debian 12 and Ubuntu 23.04 or later ship one as "
             "python3, with the package python3-msgpack)"
             % (os.path.basename(sys.argv[0]), sys.executable, sys.version_info[0],
                sys.version_info[1]))

import errno
import fcntl
import json
import select
import stat
import socket
import struct
import subprocess
import time
import tomllib

try:
    import msgpack
except ImportError:
    if sys.flags.no_site:
        _elsewhere = "or run it without -S, which leaves out the packages python3-msgpack puts in"
    elif os.path.realpath(sys.executable) != os.path.realpath("/usr/bin/python3") and \
            os.path.exists("/usr/bin/python3"):
        _elsewhere = "or run the client with /usr/bin/python3"
    else:
        _elsewhere = "or install msgpack for this python3 (pip install msgpack)"
    sys.exit("%s: this python3 (%s) has no msgpack module, which the client needs to speak to "
             "the worker - install the Debian package python3-msgpack (sudo apt install "
             "python3-msgpack), %s" % (os.path.basename(sys.argv[0]), sys.executable, _elsewhere))

CLIENT_VERSION = "0.3.10"


class Link:
    def __init__(self, argv):
        self.arrived = time.time()
        # Bytes read but not yet taken as a frame: a wait cut short (Ctrl-C) loses none of them.
        self.pending = bytearray()
        self.closed = False
        self.socket_path = None
        if argv[0] == "--relay":
            self.proc = subprocess.Popen([argv[1], "relay-stdio"], stdin=subprocess.PIPE,
                                         stdout=subprocess.PIPE, bufsize=0)
            self.send_bytes = self._write_all
            self.read_fd = self.proc.stdout.fileno()
        else:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(argv[0])
            except OSError as e:
                raise SystemExit("cannot reach the worker at %s: %s - is `merovaned serve` running "
                                 "(systemctl --user start merovane-worker.service)?"
                                 % (argv[0], e.strerror))
            self.sock = s
            self.socket_path = argv[0]
            self.send_bytes = s.sendall
            self.read_fd = s.fileno()

    def _write_all(self, data):
        view = memoryview(data)
        while view:
            view = view[self.proc.stdin.write(view):]

    def _read_some(self):
        """Appends what the stream has (waiting for at least a byte); False at its end."""
        try:
            chunk = os.read(self.read_fd, 262144)
        except InterruptedError:
            return True
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            self.closed = True
            return False
        self.pending += chunk
        return True

    def garbled(self, why):
        """Ends the client: what answers at the socket does not speak the worker's protocol."""
        return SystemExit("%s does not answer as a worker: %s - is it merovaned's socket "
                          "(<home>/run/merovaned.sock)?" % (self.where(), why))

    def where(self):
        return "the socket %s" % self.socket_path if self.socket_path else "the relay"

    def _frame_in_pending(self):
        if len(self.pending) < 4:
            return None
        (length,) = struct.unpack(">I", self.pending[:4])
        if length == 0 or length > MAX_FRAME_LEN:
            raise self.garbled("%r where a frame should begin" % bytes(self.pending[:16]))
        if len(self.pending) < 4 + length:
            return None
        body = bytes(self.pending[4:4 + length])
        del self.pending[:4 + length]
        return body

    def send(self, message):
        payload = msgpack.packb(message, use_bin_type=True)
        self.send_bytes(struct.pack(">I", len(payload) + 1) + b"\x00" + payload)

    def poll_frame(self, timeout=None, wake_fd=None):
        """The next frame as (lane, message) for lane 0, else (lane, bytes); None when `timeout`
        seconds passed first, "woken" when `wake_fd` became readable first (a signal came),
        "closed" when the stream ended."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            # A Ctrl-C that came is acted on before the next frame is handed out, even when
            # frames already read wait here.
            if wake_fd is not None and select.select([wake_fd], [], [], 0)[0]:
                return "woken"
            body = self._frame_in_pending()
            if body is not None:
                if body[0] == 0:
                    try:
                        msg = msgpack.unpackb(body[1:], raw=False)
                    except (ValueError, msgpack.UnpackException) as e:
                        raise self.garbled("a control frame that is no message (%s)"
                                           % (e or type(e).__name__))
                    if not isinstance(msg, dict):
                        raise self.garbled("a control message that is no map (%r)" % (msg,))
                    return 0, msg
                return body[0], body[1:]
            if self.closed:
                return "closed"
            left = None if deadline is None else max(0.0, deadline - time.monotonic())
            fds = [self.read_fd] + ([wake_fd] if wake_fd is not None else [])
            try:
                ready = select.select(fds, [], [], left)[0]
            except InterruptedError:
                ready = []
            if wake_fd is not None and wake_fd in ready:
                return "woken"
            if self.read_fd in ready:
                self._read_some()
            elif deadline is not None and time.monotonic() >= deadline:
                return None

    def recv_frame(self):
        """The next frame as (lane, message) for lane 0, else (lane, bytes)."""
        frame = self.poll_frame()
        if frame == "closed":
            raise SystemExit("the daemon closed the connection")
        return frame

    def recv(self):
        while True:
            lane, item = self.recv_frame()
            if lane == 0:
                return item

    def recv_welcome(self):
        """The welcome, which the daemon sends only once its start-up census has read the login
        shell's environment: two tries of up to 20 s each, then rustc and nvcc. Bounded: what
        answers otherwise, or not at all, is told as that."""
        deadline = time.monotonic() + WELCOME_LIMIT_S + 3
        told = False
        while True:
            now = time.monotonic()
            wait = deadline - now if told else min(3.0, deadline - now)
            frame = self.poll_frame(timeout=max(0.0, wait))
            if frame == "closed":
                raise SystemExit("%s closed the connection before its welcome" % self.where())
            if frame is not None:
                lane, msg = frame
                if lane == 0:
                    return msg
                continue
            if told or time.monotonic() >= deadline:
                if self.pending:
                    raise self.garbled("%d bytes but no whole frame within %d s"
                                       % (len(self.pending), WELCOME_LIMIT_S + 3))
                raise SystemExit("no welcome within %d s: the worker's start-up census waits for "
                                 "the login shell ($SHELL -l -i) of the daemon's user, which does "
                                 "not answer" % (WELCOME_LIMIT_S + 3))
            if self.pending:
                raise self.garbled("%d bytes but no whole frame" % len(self.pending))
            if self.socket_path and daemon_lock_held(self.socket_path) is False:
                raise SystemExit("nothing at %s answers as a worker: no merovaned holds its "
                                 "home's lock (%s) - start `merovaned serve` for that home"
                                 % (self.socket_path, lock_path_of(self.socket_path)))
            print("waiting for the welcome: the worker answers once it has read the login "
                  "shell's environment (two tries of up to 20 s each)", flush=True)
            told = True

    def recv_one_of(self, *kinds):
        """The next control message of one of `kinds` (heartbeats and others are passed over)."""
        while True:
            msg = self.recv()
            if msg.get("t") in kinds:
                return msg


# The census's two login-shell tries and its tool runs, with room for a busy machine.
WELCOME_LIMIT_S = 60
# The longest frame the worker sends or takes (its length word included in neither).
MAX_FRAME_LEN = 0x100000


def lock_path_of(socket_path):
    return os.path.join(os.path.dirname(os.path.abspath(socket_path)), "merovaned.lock")


def daemon_lock_held(socket_path):
    """Whether a merovaned holds the lock of the home whose socket is `socket_path`: looked up
    in the kernel's list of locks (/proc/locks), never taken (a daemon starting now must get
    it). None when that cannot be told."""
    try:
        st = os.lstat(lock_path_of(socket_path))
        with open("/proc/locks") as locks:
            table = locks.read().splitlines()
    except FileNotFoundError as e:
        return False if e.filename != "/proc/locks" else None
    except OSError:
        return None
    want = "%02x:%02x:%d" % (os.major(st.st_dev), os.minor(st.st_dev), st.st_ino)
    for line in table:
        words = line.split()
        # "1: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF"; a waiter's line has "->" after
        # the number.
        if len(words) >= 6 and words[1] == "FLOCK" and words[5] == want:
            return True
    return False


def hello(link):
    link.send({"t": "hello", "client_id": "demo@" + socket.gethostname(),
               "client_version": CLIENT_VERSION, "proto": {"min": 1, "max": 1}})
    welcome = link.recv_welcome()
    if welcome.get("t") != "welcome":
        raise SystemExit("the worker did not welcome this client: %s" % welcome)
    link.welcome, link.welcomed = welcome, time.time()
    return welcome


def wait_claimable(link, deadline, said):
    """Returns at the first heartbeat that shows the worker claimable. The daemon reads this
    machine's real signals: a busy processor or a hot one keeps it from taking work until it
    calms down. `said` (a list) holds the reasons last told, so each is told once."""
    while time.time() < deadline:
        frame = link.poll_frame(timeout=max(0.0, deadline - time.time()))
        if frame is None:
            break
        if frame == "closed":
            raise SystemExit("the daemon closed the connection")
        lane, msg = frame
        if lane != 0 or msg.get("t") != "heartbeat":
            continue
        if msg["claimable"]:
            return
        tell_not_claimable(said, "; ".join(msg["reasons"]))
    raise SystemExit("the worker did not become claimable within %d s: %s"
                     % (CLAIMABLE_LIMIT_S, said[0] if said else "no heartbeat said why"))


# How long `run` waits for the worker to take work, in all.
CLAIMABLE_LIMIT_S = 300


def tell_not_claimable(said, why):
    if said and said[0] == why:
        return
    said[:] = [why]
    print("not claimable yet: %s" % why, file=sys.stderr, flush=True)


class NotClaimable(Exception):
    """The worker refused the job for what waiting mends: its switch, a hard gate, a drain, its
    signals. Heartbeats may still have said claimable a moment before (they follow the switch
    within a few seconds)."""


class Interrupted(SystemExit):
    """Ctrl-C ended the run before its job did anything to end it (the job never started):
    status 130, as a shell gives an interrupted program."""

    def __init__(self, why):
        say(why)
        super().__init__(EXIT_INTERRUPTED)


EXIT_INTERRUPTED = 128 + signal.SIGINT
# After job_exit, how long the client waits for more of the output the exit counts before it
# calls the output short: the worker sends it as fast as it is read, so a long silence means the
# rest is not coming.
TAIL_IDLE_S = int(os.environ.get("MEROVANE_CLIENT_TAIL_IDLE_MS", "30000")) / 1000.0


class CtrlC:
    """Ctrl-C as an event of the client's waits: the handler only counts it, and the wake-up
    descriptor ends any wait at once (not at the next frame)."""

    def __init__(self):
        self.read_fd, self.write_fd = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        self.count = 0

    def __enter__(self):
        self.previous = signal.signal(signal.SIGINT, self._caught)
        self.previous_fd = signal.set_wakeup_fd(self.write_fd)
        return self

    def __exit__(self, *exc):
        signal.set_wakeup_fd(self.previous_fd)
        signal.signal(signal.SIGINT, self.previous)
        os.close(self.read_fd)
        os.close(self.write_fd)
        return False

    def _caught(self, *_):
        self.count += 1

    def drain(self):
        try:
            while os.read(self.read_fd, 64):
                pass
        except BlockingIOError:
            pass


class RunEnd:
    """How a run ended: the job's exit, the bytes that arrived per lane, when fewer than the
    exit counts arrived, why (`short`), and the lane whose reader went away (`reader_gone`:
    the rest of the output was not shown, and the job was cancelled)."""

    def __init__(self, job_exit, received, short=None, reader_gone=None):
        self.job_exit, self.received, self.short = job_exit, received, short
        self.reader_gone = reader_gone

    def cut(self):
        """The bytes per lane the worker's spool cap dropped."""
        return {name: self.job_exit.get("truncated_" + name) or 0 for name in ("out", "err")}


def say(text):
    """A line on standard error, which may be a pipe whose reader went away too."""
    try:
        print(text, file=sys.stderr, flush=True)
    except OSError:
        pass


def not_utf8(args):
    """The first of `args` whose bytes are not UTF-8 (Python holds those as surrogate escapes),
    as its position and its bytes; none when all are."""
    for at, arg in enumerate(args):
        try:
            arg.encode("utf-8")
        except UnicodeEncodeError:
            return at, os.fsencode(arg)
    return None


def run_job(link, job_id, argv, cwd, terminal=False, show=None, times=None):
    """Submits a job and follows it to its end: returns a RunEnd. `show` gets each piece of
    output as (lane name, bytes); by default it goes to this program's own outputs. `times` (a
    dict) gets the moments of the run: "submitted" (the last submission), "queued", "dequeued",
    "accepted", and "cancelled" when Ctrl-C (or a reader that went away) asked the worker to
    stop it. The worker may send job_exit before the last chunks of output: the run ends once
    every byte the exit counts has arrived, or once the rest stops coming. A `show` that meets a
    closed pipe cancels the job ("term"), shows nothing more and ends the run at its exit."""
    if times is None:
        times = {}
    if show is None:
        def show(name, data):
            out = sys.stdout if name == "out" else sys.stderr
            out.buffer.write(data)
            out.flush()
    submit = {"t": "job_submit", "job_id": job_id, "argv": argv, "cwd": cwd, "env": [],
              "stdin": "closed", "detach": False}
    if terminal:
        size = os.get_terminal_size() if sys.stdout.isatty() else os.terminal_size((80, 24))
        submit["pty"] = {"cols": size.columns, "rows": size.lines}
    received = {"out": 0, "err": 0}
    # Ctrl-C asks the worker to interrupt the job; the job's own end is then awaited as any.
    with CtrlC() as ctrl_c:
        times["submitted"] = time.time()
        link.send(submit)
        lanes = {}
        cancelled = False
        job_exit = None
        tail_until = None
        reader_gone = None

        def cancel(signal_word):
            link.send({"t": "job_cancel", "job_id": job_id, "signal": signal_word,
                       "grace_ms": 5000})
            times["cancelled"] = time.time()
        while True:
            if job_exit is not None:
                if reader_gone is not None:
                    return RunEnd(job_exit, received, reader_gone=reader_gone)
                short_by = {name: job_exit.get(name + "_bytes", 0) - received[name]
                            for name in ("out", "err")}
                if all(n <= 0 for n in short_by.values()):
                    return RunEnd(job_exit, received)
                frame = link.poll_frame(timeout=max(0.0, tail_until - time.monotonic()),
                                        wake_fd=ctrl_c.read_fd)
                if frame in (None, "closed", "woken"):
                    why = {None: "nothing more came for %g s" % TAIL_IDLE_S,
                           "closed": "the daemon closed the connection",
                           "woken": "interrupted"}[frame]
                    return RunEnd(job_exit, received, why)
            else:
                frame = link.poll_frame(wake_fd=ctrl_c.read_fd)
                if frame == "closed":
                    raise SystemExit("the daemon closed the connection")
                if frame == "woken":
                    ctrl_c.drain()
                    if not cancelled:
                        cancel("int")
                        cancelled = True
                    continue
            lane, item = frame
            if lane != 0:
                name = lanes.get(lane)
                if name is not None:
                    received[name] += len(item)
                    if reader_gone is None:
                        try:
                            show(name, item)
                        except BrokenPipeError:
                            # As a pipeline's writer whose reader went: the job is stopped
                            # (not left to run on unread), and nothing more is shown.
                            reader_gone = name
                            if not cancelled:
                                cancel("term")
                                cancelled = True
                    if job_exit is not None:
                        tail_until = time.monotonic() + TAIL_IDLE_S
                continue
            t = item.get("t")
            if item.get("job_id") != job_id and not (t == "error" and item.get("job_id") is None):
                continue
            if t == "job_accepted":
                lanes = {item["out_lane"]: "out", item["err_lane"]: "err"}
                times["accepted"] = time.time()
            elif t == "job_queued":
                times.setdefault("queued", time.time())
                # The pool runs one job at a time: this one waits its turn on the worker.
                ahead = item.get("ahead_job_id")
                say("queued at position %s%s: the pool runs one job at a time; this one "
                    "starts when its turn comes" % (
                        item["position"], " behind %s" % ahead if ahead else ""))
            elif t == "job_dequeued" and not cancelled:
                # Its turn: the worker holds the pool for this job a short while and starts it
                # only when the same submission comes again.
                times["dequeued"] = times["submitted"] = time.time()
                link.send(submit)
            elif t == "job_rejected":
                if cancelled:
                    raise Interrupted("interrupted: job %s never started (%s)"
                                      % (job_id, item["reason"]))
                if item["reason"].startswith("cancelled "):
                    # Cancelled from elsewhere (another connection of this owner) before it
                    # started: it never will.
                    raise SystemExit("job %s never started: %s" % (job_id, item["reason"]))
                if " belongs to " in item["reason"]:
                    # The id names another's job: no wait mends that.
                    raise SystemExit("job_rejected %s: %s" % (item["code"], item["reason"]))
                if item["code"] in ("admission_paused", "worker_present") and \
                        "accepted" not in times:
                    raise NotClaimable(item["reason"])
                raise SystemExit("job_rejected %s: %s" % (item["code"], item["reason"]))
            elif t == "error":
                if cancelled:
                    raise Interrupted("interrupted: %s" % item.get("message"))
                raise SystemExit("error %s: %s" % (item.get("code"), item.get("message")))
            elif t == "job_exit":
                job_exit = item
                tail_until = time.monotonic() + TAIL_IDLE_S


# The run ledger: one line per run this client completed, in the home the coordinator reads
# (`merovane-coordinator report`). Rotated to "jobs.jsonl.1" once past 4 MiB, as every writer of
# the ledger does.
RUN_LEDGER_LIMIT = 4194304
# How long an append waits for another appender's hold on the ledger before it writes anyway.
RUN_LEDGER_LOCK_S = 1.0


def merovane_home():
    home = os.environ.get("MEROVANE_HOME")
    if home:
        return home
    if not os.environ.get("HOME"):
        return None
    return os.path.join(os.environ["HOME"], ".merovane")


def rotate_if_due(path):
    try:
        if os.lstat(path).st_size <= RUN_LEDGER_LIMIT:
            return
    except OSError:
        return
    # Tried, never waited for: while another appender rotates, this line lands all the same.
    try:
        lock = os.open(path + ".lock", os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK
                       | os.O_CLOEXEC, 0o600)
    except OSError:
        lock = None
    try:
        if lock is not None:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                return
        # Another appender may have rotated before the lock was ours.
        if os.lstat(path).st_size > RUN_LEDGER_LIMIT:
            os.rename(path, path + ".1")
    except OSError:
        pass
    finally:
        if lock is not None:
            os.close(lock)


def open_ledger(path):
    """The ledger opened for appending. The name is the ledger's own: a link, a FIFO, a socket,
    a device or a file with other hard links put under it loses the name (only the name: what it
    leads to is never opened) to a fresh file; a directory there takes no record."""
    flags = os.O_RDWR | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
    for _ in range(3):
        try:
            found = os.lstat(path)
        except FileNotFoundError:
            found = None
        if found is not None and not stat.S_ISREG(found.st_mode):
            if stat.S_ISDIR(found.st_mode):
                raise OSError(errno.EISDIR, "a directory stands there", path)
            os.unlink(path)
            continue
        fd = os.open(path, flags, 0o600)
        st = os.fstat(fd)
        if stat.S_ISREG(st.st_mode) and st.st_nlink == 1:
            return fd
        os.close(fd)
        os.unlink(path)
    raise OSError(errno.EBUSY, "something else keeps taking the ledger's name", path)


def append_run(record):
    """Appends `record` (a dict in the ledger's key order) to jobs.jsonl; reports nothing back
    but a line on standard error when the record is lost."""
    home = merovane_home()
    try:
        if home is None:
            raise OSError(errno.ENOENT, "neither MEROVANE_HOME nor HOME is set")
        line = (json.dumps(record, ensure_ascii=False, separators=(",", ":")) + "\n").encode()
        os.makedirs(home, mode=0o700, exist_ok=True)
        path = os.path.join(home, "jobs.jsonl")
        rotate_if_due(path)
        fd = open_ledger(path)
        try:
            # Held while looking at the end and writing, so that a line another appender is
            # still writing is never taken for a torn one.
            deadline = time.monotonic() + RUN_LEDGER_LOCK_S
            locked = False
            while not locked and time.monotonic() < deadline:
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    locked = True
                except BlockingIOError:
                    time.sleep(0.01)
            size = os.fstat(fd).st_size
            if locked and size > 0 and os.pread(fd, 1, size - 1) != b"\n":
                line = b"\n" + line
            written = os.write(fd, line)
            if written != len(line):
                # Never half a line in the ledger: what landed is taken back.
                os.ftruncate(fd, os.fstat(fd).st_size - written)
                raise OSError(errno.ENOSPC, "short write", path)
        finally:
            os.close(fd)
    except (OSError, UnicodeEncodeError) as e:
        print("the run record of %s is lost: %s" % (record["job_id"], e), file=sys.stderr)


# The home an exec row without `home` dials.
DEFAULT_EXEC_HOME = "~/.merovane"


def worker_name(socket_path):
    """The name the run ledger gives the worker: one that stays with the machine, since the
    welcome's worker_id changes with every start of the daemon. The fleet roster's id when the
    home's workers.toml has one row for the daemon of this socket's home, else this machine's
    host name (the socket is a local one). A row without `home` names the daemon of
    ~/.merovane, as the coordinator dials it: the same machine gets the same name whether its
    row spells the home out or not."""
    daemon_home = os.path.dirname(os.path.dirname(os.path.abspath(socket_path)))
    home = merovane_home()
    try:
        with open(os.path.join(home, "workers.toml"), "rb") as f:
            rows = tomllib.load(f).get("worker", [])
        ids = [r["id"] for r in rows if isinstance(r, dict) and isinstance(r.get("id"), str)
               and r.get("transport") == "exec"
               and isinstance(r.get("home", DEFAULT_EXEC_HOME), str)
               and os.path.realpath(os.path.expanduser(r.get("home", DEFAULT_EXEC_HOME)))
               == os.path.realpath(daemon_home)]
        if len(ids) == 1 and ids[0]:
            return ids[0]
    except (OSError, TypeError, ValueError, tomllib.TOMLDecodeError):
        pass
    name = socket.gethostname().split(".", 1)[0].lower()
    return name or "-"


def run_record(worker, job_id, argv, cwd, arrived, connected, times, end, ended):
    """The run ledger's record of one run this client completed, keys in the ledger's order."""
    def ms(a, b):
        return max(0, int(round((b - a) * 1000)))
    job_exit = end.job_exit
    pool = cwd[len("@ws:"):].split(":", 1)[0] if cwd.startswith("@ws:") and \
        ":" in cwd[len("@ws:"):] else None
    status = job_exit["status"]
    cut = end.cut()
    if job_exit.get("quarantined") or end.short or any(cut.values()):
        receipt = "infra"
    elif "cancelled" in times:
        receipt = "killed"
    else:
        receipt = "ok"
    record = {"schema": 1, "ts": int(ended), "job_id": job_id, "repo": pool, "project": None,
              "branch": None, "argv0": argv[0], "connect_ms": ms(arrived, connected)}
    if "queued" in times and "dequeued" in times:
        record["queue_ms"] = ms(times["queued"], times["dequeued"])
    # The bytes that reached this client: with a short output fewer than the job wrote.
    record.update({
        "worker": worker, "wall_ms": ms(arrived, ended),
        "exit": status.get("code"), "tree": None, "receipt": receipt,
        "child_ms": job_exit.get("wall_ms"), "out_bytes": end.received["out"],
        "err_bytes": end.received["err"]})
    notes = [ledger_note(n) for n in job_exit.get("notes") or [] if isinstance(n, dict)]
    if end.short:
        notes.append(ledger_note({
            "code": "output_incomplete", "severity": "warn", "key": "output",
            "headline": short_output_text(end), "detail": end.short}))
    if any(cut.values()):
        notes.append(ledger_note({
            "code": "output_incomplete", "severity": "warn", "key": "output",
            "headline": cut_output_text(end),
            "detail": kept_text(end)}))
    if end.reader_gone:
        notes.append(ledger_note({
            "code": "output_incomplete", "severity": "info", "key": "output",
            "headline": "the reader of its %s went away: the job was stopped"
                        % LANE_WORDS[end.reader_gone],
            "detail": "output past that point is in the worker's jobs/%s folder" % job_id}))
    if notes:
        record["notes"] = notes
    record["reason"] = None
    # The worker was named by its socket, not chosen by a placement.
    record["placed_by"] = "pinned"
    if "accepted" in times:
        record["admit_ms"] = ms(times["submitted"], times["accepted"])
    return record


LANE_WORDS = {"out": "standard output", "err": "standard error"}


def kept_text(end):
    """What the worker kept of a cut output: the spool's first bytes, up to its cap."""
    cut = end.cut()
    return "the worker's spool keeps only the first %d bytes of an output (jobs/<id>/%s)" % (
        max(end.job_exit.get(name + "_bytes", 0) for name in ("out", "err") if cut[name]),
        " and ".join("%s.log" % name for name in ("out", "err") if cut[name]))


def cut_output_text(end):
    """What of the job's output the worker's spool cap dropped, lane by lane."""
    cut = end.cut()
    return "output cut: the worker dropped %s" % " and ".join(
        "the last %d of the %d bytes of its %s" % (
            cut[name], end.job_exit.get(name + "_bytes", 0) + cut[name], LANE_WORDS[name])
        for name in ("out", "err") if cut[name])


def short_output_text(end):
    """What of the job's output did not arrive, lane by lane."""
    parts = []
    for name, what in (("out", "standard output"), ("err", "standard error")):
        wrote = end.job_exit.get(name + "_bytes", 0)
        if end.received[name] < wrote:
            parts.append("%d of the %d bytes of its %s" % (end.received[name], wrote, what))
    return "output incomplete: only %s arrived" % " and ".join(parts)


def ledger_note(note):
    return {"code": note.get("code", "unrecognised"), "severity": note.get("severity", "info"),
            "key": note.get("key", ""), "headline": note.get("headline", ""),
            "detail": note.get("detail", ""), "count": note.get("count", 1),
            "actions": list(note.get("actions") or [])}


def exit_code_of(job_exit):
    status = job_exit["status"]
    if status.get("code") is not None:
        return status["code"]
    return 128 + (status.get("signal") or 0)


def git(repo, *args):
    return subprocess.run(["git", "-C", repo, *args], check=True, capture_output=True,
                          text=True).stdout.strip()


def cmd_init(link, pool):
    link.send({"t": "workspace_init", "repo": pool})
    msg = link.recv_one_of("workspace_ready", "workspace_refused")
    if msg["t"] == "workspace_refused":
        raise SystemExit("workspace_refused %s: %s" % (msg["code"], msg["reason"]))
    print(msg["bare_path"])


def cmd_apply(link, pool, repo, warm):
    head = git(repo, "rev-parse", "HEAD")
    if git(repo, "status", "--porcelain"):
        print("uncommitted changes or untracked files in %s are not sent: commit them to build "
              "them" % repo, file=sys.stderr)
    tree = git(repo, "rev-parse", "HEAD^{tree}")
    link.send({"t": "workspace_apply", "repo": pool, "head_oid": head,
               "tree_oid": tree,
               "client_ts_ms": int(time.time() * 1000), "commit_oid": head, "warm": warm})
    msg = link.recv_one_of("workspace_applied", "workspace_refused")
    if msg["t"] == "workspace_refused":
        raise SystemExit("workspace_refused %s: %s" % (msg["code"], msg["reason"]))
    if msg.get("tree_id_recomputed") != tree:
        # Applied, but not to what was asked: a build there would not build this commit.
        raise SystemExit("the worktree of %s does not hold %s: its tree is %s, not the commit's "
                         "tree %s (a .gitattributes filter or line-ending rule that changes "
                         "files on checkout does this) - builds there would not build this "
                         "commit" % (pool, head[:12], str(msg.get("tree_id_recomputed"))[:12],
                                     tree[:12]))
    print("applied %s at %s" % (pool, msg["head_oid"][:12]))


def job_id_of_run():
    """An id no other run shares: the pid and the second alone repeat (pid 1 of two containers
    in one second), so random bytes follow them."""
    return "run-%d-%d-%s" % (os.getpid(), int(time.time()), os.urandom(6).hex())


def die_of_closed_pipe():
    """Ends this process as a pipeline's writer whose reader went away: by SIGPIPE (a shell
    shows 141), with no flush of what no one reads."""
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    os.kill(os.getpid(), signal.SIGPIPE)
    os._exit(128 + signal.SIGPIPE)


def cmd_run(link, args):
    terminal = "--terminal" in args[:args.index("--")] if "--" in args else False
    if "--" not in args or args.index("--") + 1 == len(args):
        raise SystemExit("run: give the command after --")
    cwd, argv = args[0], args[args.index("--") + 1:]
    bad = not_utf8([cwd] + argv)
    if bad is not None:
        # The worker's protocol carries its texts as UTF-8: such bytes cannot reach the job.
        raise SystemExit("run: %s %s is not UTF-8 text, and the worker takes its job's "
                         "command and folder as UTF-8 only - rename it, or pass it through a "
                         "script the job runs" % ("the folder" if bad[0] == 0 else
                                                   "argument %d" % bad[0], ascii(bad[1])[1:]))
    job_id = job_id_of_run()
    times = {}
    deadline = time.time() + CLAIMABLE_LIMIT_S
    said = []
    # The first submission goes at once: the worker's admission reads its switch and signals
    # of the moment, while the heartbeats in hand may be older (right after a resume).
    first = True
    while True:
        if not first:
            wait_claimable(link, deadline, said)
        first = False
        try:
            end = run_job(link, job_id, argv, cwd, terminal, times=times)
            break
        except NotClaimable as refused:
            # Heartbeats lag the switch by a moment: the refusal is the newer word, and the
            # wait goes on until they say claimable again.
            tell_not_claimable(said, str(refused))
    append_run(run_record(worker_name(link.socket_path), job_id, argv, cwd, link.arrived,
                          link.welcomed, times, end, time.time()))
    if end.reader_gone:
        die_of_closed_pipe()
    job_exit = end.job_exit
    if job_exit.get("quarantined"):
        say("no verdict: %s" % job_exit["quarantined"])
    code = exit_code_of(job_exit)
    if any(end.cut().values()):
        say("%s; job %s exited %s - %s" % (cut_output_text(end), job_id, code, kept_text(end)))
    if end.short:
        say("%s (%s); job %s exited %s - its whole output is in the worker's jobs/%s folder "
            "(out.log, err.log)" % (short_output_text(end), end.short, job_id, code, job_id))
        if end.short == "interrupted":
            return EXIT_INTERRUPTED
    if end.short or any(end.cut().values()):
        return code if code != 0 else 1
    return code


def demo(link, workdir):
    welcome = hello(link)
    print("welcome:", {k: welcome[k] for k in ("worker_id", "arch", "os", "caps", "simulated")
                       if k in welcome})
    for _ in range(2):
        hb = link.recv_one_of("heartbeat")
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
    if workdir is None:
        return
    wait_claimable(link, time.time() + CLAIMABLE_LIMIT_S, [])
    print("claimable: the worker takes work now")
    lanes_seen = {}

    def show(name, data):
        lanes_seen[name] = True
        for line in data.decode("utf-8", "replace").splitlines():
            print("  %s| %s" % (name, line))
    job_exit = run_job(link, "demo-%d" % os.getpid(),
                       ["sh", "-c", "echo hello from a job in $(pwd); echo 'a line on stderr' >&2; "
                        "uname -sm; exit 3"], workdir, show=show).job_exit
    print("job_exit: status %s, %d bytes out, %d bytes err, %d ms" % (
        job_exit["status"], job_exit["out_bytes"], job_exit["err_bytes"], job_exit["wall_ms"]))


def main():
    # From here a Ctrl-C is the client's own to act on (see CtrlC, and below).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    args = sys.argv[1:]
    if not args or args[0] in ("-h", "--help"):
        print(__doc__)
        return 0 if args else 64
    if args[0] == "--relay":
        demo(Link(args), None)
        return 0
    if args[0] == "--job":
        demo(Link(args[2:]), args[1])
        return 0
    link = Link(args)
    if len(args) == 1:
        demo(link, None)
        return 0
    verb, rest = args[1], args[2:]
    hello(link)
    if verb == "init" and len(rest) == 1:
        cmd_init(link, rest[0])
    elif verb == "apply" and len(rest) >= 2:
        warm = [rest[i + 1] for i, w in enumerate(rest) if w == "--warm" and i + 1 < len(rest)]
        cmd_apply(link, rest[0], rest[1], warm)
    elif verb == "run" and rest:
        return cmd_run(link, rest)
    else:
        print(__doc__, file=sys.stderr)
        return 64
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        # Outside a job's run (connecting, waiting for a claimable worker, a sync): nothing on
        # the worker is left to interrupt.
        say("interrupted")
        sys.exit(EXIT_INTERRUPTED)
    except BrokenPipeError:
        die_of_closed_pipe()

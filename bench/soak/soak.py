#!/usr/bin/env python3
"""A long run of the client's forwarder against the development server.

    soak.py [--minutes 60] [--interval 60] [--build build] [--out DIR]

Starts an echo server on loopback, tw-devserver (user space, its responder
on loopback UDP) with tunnel port 3389 mapped to the echo server, enrolls
one device with it and starts tw-forward for 10.99.0.1:3389. Then, for
--minutes, each interval of --interval seconds is three quarters load and
one quarter idle:

  - short connections: four clients, each connecting, sending 1 B to 32 KiB,
    reading it all back and closing, over and over;
  - long transfers: two connections streaming at 2 MB/s each for the whole
    load phase, read back to the last byte, then closed (the forwarder
    passes no half-close on, so neither side relies on one);
  - the remote desktop pattern: four connections held for the whole run,
    small messages (64 to 300 bytes) both ways every 20 ms and a 16 KiB
    screen update every second; silent while idle.

Every echoed byte is compared with what was sent. At the end of each idle
phase one line of figures per process goes to samples.csv in DIR (resident
memory, descriptors, threads; the responder's completed handshakes); in
the middle of each load phase the same figures under load. It fails (exit
1) when a byte is lost or wrong, a connection fails, a process dies, or a
figure grows without bound:

  - descriptors and threads at rest come back to the first rest sample's
    count (a couple of spare);
  - resident memory: after the warm-up (the first sixth of the samples) the
    last third's largest figure stays within 25 % + 8 MiB of the first
    third's;
  - handshakes come at the rekey pace (one per two minutes, a few spare);
  - both processes stop with status 0 when asked at the end.

Loopback only; no root rights. DIR keeps the logs (default: a temporary
folder, removed when the run passes). The curves:

    gnuplot -e "csv='DIR/samples.csv'; png='DIR/soak.png'" bench/soak/plot.gp
"""
import argparse
import json
import os
import random
import re
import select
import shutil
import signal
import socket
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

TARGET_PORT = 3389
REKEY_SECONDS = 120


class EchoHandler(socketserver.BaseRequestHandler):
    def handle(self):
        s = self.request
        s.settimeout(120)
        try:
            while True:
                b = s.recv(65536)
                if not b:
                    s.shutdown(socket.SHUT_WR)
                    return
                s.sendall(b)
        except OSError:
            pass


class EchoServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 1024


class Failures:
    def __init__(self):
        self.mu = threading.Lock()
        self.items = []

    def add(self, what):
        with self.mu:
            self.items.append(f"{time.strftime('%H:%M:%S')} {what}")
        print(f"soak: FAILURE {what}", file=sys.stderr, flush=True)


class Counters:
    def __init__(self):
        self.mu = threading.Lock()
        self.bytes = 0
        self.conns = 0

    def add(self, nbytes, conns=0):
        with self.mu:
            self.bytes += nbytes
            self.conns += conns


def proc_figures(pid):
    """(VmRSS KiB, descriptors, threads) of a running process."""
    rss = threads = -1
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return rss, fds, threads


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def recv_exact(s, n):
    buf = bytearray()
    while len(buf) < n:
        b = s.recv(n - len(buf))
        if not b:
            raise ConnectionError(f"closed after {len(buf)} of {n} bytes")
        buf += b
    return bytes(buf)


def short_client(port, until, rng, fails, counts, tag):
    """Connections of a few kilobytes each, one after another."""
    while time.monotonic() < until:
        n = rng.choice((1, 100, 1460, 4096, rng.randint(1, 32768)))
        data = rng.randbytes(n)
        try:
            with connect(port) as s:
                s.sendall(data)
                got = bytearray()
                while len(got) < n:
                    b = s.recv(65536)
                    if not b:
                        break
                    got += b
            if got != data:
                fails.add(f"{tag}: {len(got)} bytes back of {n}, {'equal prefix' if data.startswith(got) else 'different'}")
                return
            counts.add(2 * n, 1)
        except OSError as e:
            fails.add(f"{tag}: {e!r}")
            return
        time.sleep(0.02)


def long_transfer(port, until, seed, fails, counts, tag, rate=2_000_000):
    """One connection streaming at `rate` bytes/s until `until`, read back
    on a second thread; both sides make the same byte stream from seed."""
    chunk = 65536
    try:
        s = connect(port)
    except OSError as e:
        fails.add(f"{tag}: connect {e!r}")
        return
    sent = [0]
    done = threading.Event()  # set once sent[0] is final

    def reader():
        gen = random.Random(seed)
        pending = b""
        total = 0
        try:
            quiet_since = time.monotonic()
            while not (done.is_set() and total >= sent[0]):
                # Short waits: the last bytes may be in before sent[0] is final.
                if not select.select([s], [], [], 0.2)[0]:
                    if time.monotonic() - quiet_since > 30:
                        raise TimeoutError("nothing for 30 s")
                    continue
                quiet_since = time.monotonic()
                b = s.recv(65536)
                if not b:
                    break
                view = memoryview(b)
                while view:
                    if not pending:
                        pending = gen.randbytes(chunk)
                    k = min(len(pending), len(view))
                    if view[:k] != pending[:k]:
                        fails.add(f"{tag}: wrong byte within {total}..{total + k}")
                        return
                    pending = pending[k:]
                    view = view[k:]
                    total += k
            if total != sent[0]:
                fails.add(f"{tag}: {total} bytes back of {sent[0]}")
            counts.add(2 * total, 1)
        except OSError as e:
            fails.add(f"{tag}: read {e!r} after {total} bytes")

    r = threading.Thread(target=reader)
    r.start()
    gen = random.Random(seed)
    t0 = time.monotonic()
    try:
        while time.monotonic() < until:
            s.sendall(gen.randbytes(chunk))
            sent[0] += chunk
            ahead = sent[0] / rate - (time.monotonic() - t0)
            if ahead > 0:
                time.sleep(min(ahead, max(0.0, until - time.monotonic())))
    except OSError as e:
        fails.add(f"{tag}: write {e!r} after {sent[0]} bytes")
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
    done.set()
    r.join()
    s.close()


class DesktopSession:
    """A connection held for the whole run: small messages both ways while
    the load phase runs, nothing while idle."""

    def __init__(self, port, seed, fails, counts, tag):
        self.s = connect(port)
        self.rng = random.Random(seed)
        self.fails, self.counts, self.tag = fails, counts, tag
        self.active = threading.Event()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        last_update = 0.0
        while not self.stop.is_set():
            if not self.active.wait(0.2):
                continue
            now = time.monotonic()
            n = self.rng.randint(64, 300)
            if now - last_update >= 1.0:
                n, last_update = 16384, now
            data = self.rng.randbytes(n)
            try:
                self.s.sendall(data)
                got = recv_exact(self.s, n)
            except OSError as e:
                self.fails.add(f"{self.tag}: {e!r}")
                return
            if got != data:
                self.fails.add(f"{self.tag}: wrong bytes in a {n}-byte message")
                return
            self.counts.add(2 * n)
            time.sleep(0.02)

    def close(self):
        self.stop.set()
        self.active.clear()
        self.thread.join()
        self.s.close()


def enroll(api_port, state, work, password):
    key, csr = os.path.join(work, "device.key"), os.path.join(work, "device.csr")
    subprocess.run(["openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", csr, "-subj", "/CN=demo@tarnwick.test"],
                   check=True, capture_output=True)
    body = json.dumps({"email": "demo@tarnwick.test", "password": password, "mfa_code": "",
                       "csr_pem": open(csr).read(), "device_name": "soak"}).encode()
    ctx = ssl.create_default_context(cafile=os.path.join(state, "ca.crt"))
    req = urllib.request.Request(f"https://localhost:{api_port}/api/v1/enroll", data=body,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, context=ctx, timeout=60) as r:
        return json.load(r)["tunnel"]


def read_line(proc, pattern, seconds, what):
    """The first line of proc's standard output matching pattern."""
    found = {}

    def scan():
        for line in proc.stdout:
            m = re.search(pattern, line)
            if m:
                found["m"] = m
                return

    t = threading.Thread(target=scan, daemon=True)
    t.start()
    t.join(seconds)
    if "m" not in found:
        raise RuntimeError(f"no line from {what} matching {pattern!r} within {seconds} s")
    return found["m"]


def stop_process(p):
    """SIGTERM, then the exit status (SIGKILL after 20 s)."""
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(20)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            return "did not stop within 20 s of SIGTERM"
    return None if p.returncode == 0 else f"exited with status {p.returncode}"


def check(samples, fails):
    """The growth rules over the rest samples; appends what broke."""
    problems = []
    for who in ("fwd", "dev"):
        rest = [s for s in samples if s["phase"] == "rest"]
        if len(rest) < 3:
            problems.append("fewer than three samples")
            break
        base = rest[0]
        for s in rest[1:]:
            if s[f"{who}_fds"] > base[f"{who}_fds"] + 2:
                problems.append(f"{who}: {s[f'{who}_fds']} descriptors at rest in minute {s['minute']:.1f}, "
                                f"{base[f'{who}_fds']} at the start")
            if s[f"{who}_threads"] > base[f"{who}_threads"] + 2:
                problems.append(f"{who}: {s[f'{who}_threads']} threads at rest in minute {s['minute']:.1f}, "
                                f"{base[f'{who}_threads']} at the start")
        both = [s[f"{who}_rss"] for s in samples]
        warm = max(1, len(both) // 6)
        body = both[warm:]
        third = max(1, len(body) // 3)
        first, last = max(body[:third]), max(body[-third:])
        if last > first * 1.25 + 8 * 1024:
            problems.append(f"{who}: resident memory {last} KiB in the last third, {first} KiB in the first")
    hs = [s["handshakes"] for s in samples if s["phase"] == "rest"]
    minutes = samples[-1]["minute"] if samples else 0
    allowed = minutes * 60 / REKEY_SECONDS + 3
    if hs and hs[-1] > allowed:
        problems.append(f"{hs[-1]} handshakes in {minutes:.1f} minutes (at most {allowed:.0f} expected)")
    for p in problems:
        fails.add(p)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--minutes", type=float, default=60)
    ap.add_argument("--interval", type=float, default=60, help="seconds between samples (one load+idle cycle)")
    ap.add_argument("--build", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../build"))
    ap.add_argument("--out", help="folder for logs and samples.csv (kept)")
    args = ap.parse_args()
    bindir = os.path.join(args.build, "bin")
    for prog in ("tw-devserver", "tw-forward"):
        if not os.access(os.path.join(bindir, prog), os.X_OK):
            print(f"soak: build {prog} first (ninja -C {args.build} {prog})", file=sys.stderr)
            return 2
    keep = args.out is not None
    work = args.out or tempfile.mkdtemp(prefix="tw-soak.")
    os.makedirs(work, exist_ok=True)
    # In a sanitizer build the allocator's quarantine holds freed memory on
    # purpose, filling for minutes; kept small, the resident memory curve is
    # the programs' own (ASAN_OPTIONS given from outside still win).
    child_env = dict(os.environ, ASAN_OPTIONS="quarantine_size_mb=16:" + os.environ.get("ASAN_OPTIONS", ""))
    fails, counts = Failures(), Counters()
    procs, sessions, echo = [], [], None
    samples = []
    try:
        echo = EchoServer(("127.0.0.1", 0), EchoHandler)
        echo_thread = threading.Thread(target=echo.serve_forever, kwargs={"poll_interval": 0.2})
        echo_thread.start()
        state = os.path.join(work, "state")
        shutil.rmtree(state, ignore_errors=True)
        dev_err = os.path.join(work, "devserver.err")
        dev = subprocess.Popen([os.path.join(bindir, "tw-devserver"), "--state", state, "--api-port", "0",
                                "--wg-port", "0", "--map", f"{TARGET_PORT}=127.0.0.1:{echo.server_address[1]}",
                                "--verbose"], stdout=subprocess.PIPE, stderr=open(dev_err, "w"),
                               stdin=subprocess.DEVNULL, text=True, env=child_env)
        procs.append(dev)
        password = read_line(dev, r"^demo password: (\S+)$", 30, "tw-devserver")[1]
        api_port = int(read_line(dev, r"^tw-devserver ready: api https://localhost:(\d+) ", 30, "tw-devserver")[1])
        handshakes = [0]

        def watch_devserver():  # its engine logs on standard output
            with open(os.path.join(work, "devserver.out"), "w") as out:
                for line in dev.stdout:
                    if "Sending handshake response" in line or "Received handshake response" in line:
                        handshakes[0] += 1
                    out.write(line)
                    out.flush()

        threading.Thread(target=watch_devserver, daemon=True).start()
        t = enroll(api_port, state, work, password)
        cfg = os.path.join(work, "cfg.json")
        with open(os.open(cfg, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            json.dump({"serverAddr": t["server_addr"], "serverPubKey": t["server_pub_key"],
                       "clientPrivKey": t["client_priv_key"], "tunnelIP": t["tunnel_ip"], "dns": ""}, f)
        fwd = subprocess.Popen([os.path.join(bindir, "tw-forward"), cfg, f"10.99.0.1:{TARGET_PORT}"],
                               stdout=subprocess.PIPE, stderr=open(os.path.join(work, "forward.err"), "w"),
                               stdin=subprocess.DEVNULL, text=True, env=child_env)
        procs.append(fwd)
        port = int(read_line(fwd, r"^127\.0\.0\.1:(\d+) -> ", 60, "tw-forward")[1])
        threading.Thread(target=lambda: [None for _ in fwd.stdout], daemon=True).start()
        print(f"soak: forwarder pid {fwd.pid} on 127.0.0.1:{port}, development server pid {dev.pid}; "
              f"{args.minutes:g} minutes, a sample every {args.interval:g} s, logs in {work}", flush=True)

        sessions = [DesktopSession(port, 1000 + i, fails, counts, f"desktop {i}") for i in range(4)]
        csv = open(os.path.join(work, "samples.csv"), "w")
        cols = ["minute", "phase", "fwd_rss", "fwd_fds", "fwd_threads", "dev_rss", "dev_fds", "dev_threads",
                "handshakes", "connections", "bytes"]
        csv.write(",".join(cols) + "\n")
        start = time.monotonic()
        end = start + args.minutes * 60
        load = args.interval * 0.75
        cycle = 0

        def sample(phase):
            s = {"minute": (time.monotonic() - start) / 60, "phase": phase}
            for who, p in (("fwd", fwd), ("dev", dev)):
                s[f"{who}_rss"], s[f"{who}_fds"], s[f"{who}_threads"] = proc_figures(p.pid)
            s["handshakes"] = handshakes[0]
            with counts.mu:
                s["connections"], s["bytes"] = counts.conns, counts.bytes
            samples.append(s)
            csv.write(",".join(f"{s[c]:.2f}" if c == "minute" else str(s[c]) for c in cols) + "\n")
            csv.flush()
            if phase == "rest":
                print(f"soak: minute {s['minute']:5.1f} forwarder rss {s['fwd_rss'] / 1024:6.1f} MiB fds {s['fwd_fds']} "
                      f"threads {s['fwd_threads']} | server rss {s['dev_rss'] / 1024:6.1f} MiB fds {s['dev_fds']} "
                      f"threads {s['dev_threads']} | handshakes {s['handshakes']} connections {s['connections']} "
                      f"MB {s['bytes'] / 1e6:.0f}", flush=True)

        while time.monotonic() + args.interval <= end + 1 and not fails.items:
            t0 = time.monotonic()
            until = t0 + load
            for d in sessions:
                d.active.set()
            workers = [threading.Thread(target=short_client,
                                        args=(port, until, random.Random(cycle * 100 + i), fails, counts,
                                              f"short {cycle}.{i}")) for i in range(4)]
            workers += [threading.Thread(target=long_transfer,
                                         args=(port, until, cycle * 100 + 50 + i, fails, counts, f"long {cycle}.{i}"))
                        for i in range(2)]
            for w in workers:
                w.start()
            time.sleep(max(0.0, t0 + load / 2 - time.monotonic()))
            sample("busy")
            for w in workers:
                w.join()
            for d in sessions:
                d.active.clear()
            for p, name in ((fwd, "tw-forward"), (dev, "tw-devserver")):
                if p.poll() is not None:
                    fails.add(f"{name} exited ({p.returncode})")
            time.sleep(max(0.0, t0 + args.interval - time.monotonic()))
            if not fails.items:
                sample("rest")
            cycle += 1
        # The held sessions still answer after the whole run.
        for d in sessions:
            d.active.set()
        time.sleep(1)
        for d in sessions:
            d.close()
        sessions = []
        if not fails.items:
            check(samples, fails)
    except Exception as e:  # set-up failures end the run as a failure
        fails.add(f"set-up: {e!r}")
    finally:
        for d in sessions:
            d.close()
        # Both stop cleanly when asked (a sanitizer build's leak report
        # shows here as a failed exit).
        for p, name in reversed(list(zip(procs, ("tw-devserver", "tw-forward")))):
            if (why := stop_process(p)) is not None:
                fails.add(f"{name} {why}")
        if echo is not None:
            echo.shutdown()
            echo.server_close()
    with counts.mu:
        print(f"soak: {counts.conns} connections, {counts.bytes / 1e6:.0f} MB echoed and compared, "
              f"{len(samples)} samples", flush=True)
    if fails.items:
        print("soak: FAIL\n  " + "\n  ".join(fails.items[:20]), flush=True)
        print(f"soak: logs kept in {work}", flush=True)
        return 1
    print("soak: PASS", flush=True)
    if not keep:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

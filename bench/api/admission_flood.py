#!/usr/bin/env python3
"""Floods a running kivd with connections that never show the token, and
times the token holder's requests meanwhile.

Kinds of flood:
  keptalive  a request without the token, its 401, then nothing
  hello      a WebSocket upgrade, its 101, then no hello
  trickle    a request header sent a line at a time, never finished
  silent     nothing at all
  tokenidle  a request with the token, its reply, then nothing (a client
             that leaks kept-alive connections)

Each flood process keeps its share of --conns connections open and opens a
new one for each the daemon closes. The token holder works on a fresh
connection per request for --seconds; each request is given --timeout
seconds. With --work health it sends GET /v1/health, one request after the
other; with --work mixed it sends, every --interval seconds in turn, a note
save, a shell session's start and the notes' listing (the sessions it
started are ended after the run). Prints one JSON line: requests answered,
failed, the median and the largest time of those answered, how many flood
connections were opened and, with --pid, the daemon's open descriptors
before the flood and at most during it (sampled every 10 ms from /proc).

  kivd -addr 127.0.0.1:47999 -data-dir D -notes-dir N &
  python3 bench/api/admission_flood.py --addr 127.0.0.1:47999 \\
      --token-file D/daemon.token --kind keptalive --conns 24000

The flood processes raise their own descriptor limit to the hard limit and
bind to source addresses 127.0.0.10 and up, so that one source address's
ports do not run out.
"""

import argparse
import errno
import json
import multiprocessing as mp
import os
import resource
import selectors
import socket
import statistics
import threading
import time

WS_UPGRADE = (b"GET /v1/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
FIRST = {
    "keptalive": b"GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
    "hello": WS_UPGRADE,
    "trickle": b"GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n",
    "silent": b"",
    "tokenidle": b"GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\n\r\n",
}


def flood(host, port, kind, first, count, source, stop, opened):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    sel = selectors.DefaultSelector()
    conns = {}  # socket -> whether its first bytes went out
    last_trickle = time.monotonic()

    def open_one():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.bind((source, 0))
            s.setblocking(False)
            err = s.connect_ex((host, port))
        except OSError:
            s.close()
            return False
        if err not in (0, errno.EINPROGRESS):
            s.close()
            return False
        conns[s] = False
        sel.register(s, selectors.EVENT_WRITE)
        with opened.get_lock():
            opened.value += 1
        return True

    def drop(s):
        sel.unregister(s)
        del conns[s]
        s.close()

    while not stop.is_set():
        while len(conns) < count and open_one():
            pass
        for key, ev in sel.select(timeout=0.05):
            s = key.fileobj
            if not conns[s]:
                try:
                    s.send(first)
                except OSError:
                    drop(s)
                    continue
                conns[s] = True
                sel.modify(s, selectors.EVENT_READ)
                continue
            try:
                data = s.recv(4096)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                drop(s)
        now = time.monotonic()
        if kind == "trickle" and now - last_trickle > 2:
            last_trickle = now
            for s, sent in list(conns.items()):
                if sent:
                    try:
                        s.send(b"X-Slow: 1\r\n")
                    except OSError:
                        pass
    for s in list(conns):
        s.close()


def token_request(host, port, token, timeout, method="GET", target="/v1/health", body=None):
    """One request on a fresh connection: whether it was answered 2xx, the
    time taken, and the reply's body."""
    start = time.monotonic()
    head = "%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\nConnection: close\r\n" % (
        method, target, token)
    data = body.encode() if body is not None else b""
    if body is not None:
        head += "Content-Type: application/json\r\nContent-Length: %d\r\n" % len(data)
    req = (head + "\r\n").encode() + data
    got = b""
    try:
        with socket.create_connection((host, port), timeout=timeout) as s:
            s.settimeout(max(0.001, timeout - (time.monotonic() - start)))
            s.sendall(req)
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
        ok = got.startswith(b"HTTP/1.1 2")
    except OSError:
        ok = False
    _, _, reply = got.partition(b"\r\n\r\n")
    return ok, time.monotonic() - start, reply


class Mixed:
    """The token holder's work of --work mixed: a note saved, a shell
    started, the notes listed, in turn."""

    def __init__(self, host, port, token, timeout, cwd):
        self.args = (host, port, token, timeout)
        self.cwd = cwd
        self.n = 0
        self.sessions = []

    def next(self):
        i, self.n = self.n, self.n + 1
        step = i % 3
        if step == 0:
            body = json.dumps({"content": "# flood %d\n\nsaved during the flood\n" % i, "base_etag": ""})
            return token_request(*self.args, "PUT", "/v1/note?path=flood/n%d.md" % i, body)[:2]
        if step == 1:
            body = json.dumps({"provider": "shell", "cwd": self.cwd})
            ok, took, reply = token_request(*self.args, "POST", "/v1/sessions", body)
            if ok:
                try:
                    self.sessions.append(json.loads(reply)["id"])
                except (ValueError, KeyError):
                    pass
            return ok, took
        return token_request(*self.args, "GET", "/v1/notes")[:2]

    def end_sessions(self):
        for sid in self.sessions:
            token_request(*self.args, "DELETE", "/v1/sessions/" + sid)


def open_fds(pid):
    try:
        return len(os.listdir("/proc/%d/fd" % pid))
    except OSError:
        return 0


class FdSampler(threading.Thread):
    """The daemon's open descriptors, at most, every 10 ms until stopped."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.most = 0
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            self.most = max(self.most, open_fds(self.pid))
            time.sleep(0.01)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--addr", required=True)
    ap.add_argument("--token-file", required=True)
    ap.add_argument("--kind", choices=sorted(FIRST), required=True)
    ap.add_argument("--conns", type=int, default=24000)
    ap.add_argument("--procs", type=int, default=2)
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--timeout", type=float, default=10)
    ap.add_argument("--ramp", type=float, default=30,
                    help="at most this many seconds for the flood to open --conns before the first token request")
    ap.add_argument("--work", choices=["health", "mixed"], default="health")
    ap.add_argument("--interval", type=float, default=0.5, help="--work mixed: seconds from one request to the next")
    ap.add_argument("--cwd", default="/tmp", help="--work mixed: the shell sessions' folder")
    ap.add_argument("--pid", type=int, help="the daemon's pid, to sample its open descriptors")
    a = ap.parse_args()
    host, port = a.addr.rsplit(":", 1)
    port = int(port)
    token = open(a.token_file).read().strip()
    first = FIRST[a.kind] % token.encode() if a.kind == "tokenidle" else FIRST[a.kind]

    fds_before = open_fds(a.pid) if a.pid else None
    sampler = FdSampler(a.pid) if a.pid else None
    if sampler:
        sampler.start()
    stop = mp.Event()
    opened = mp.Value("q", 0)
    procs = [mp.Process(target=flood, args=(host, port, a.kind, first, a.conns // a.procs, "127.0.0.%d" % (10 + i),
                                            stop, opened)) for i in range(a.procs)]
    for p in procs:
        p.start()
    ramp_end = time.monotonic() + a.ramp
    while time.monotonic() < ramp_end and opened.value < a.conns:
        time.sleep(0.05)
    ramped = opened.value
    times, failed = [], 0
    mixed = Mixed(host, port, token, a.timeout, a.cwd) if a.work == "mixed" else None
    end = time.monotonic() + a.seconds
    while time.monotonic() < end:
        began = time.monotonic()
        ok, took = mixed.next() if mixed else token_request(host, port, token, a.timeout)[:2]
        if ok:
            times.append(took)
        else:
            failed += 1
        if mixed:
            time.sleep(max(0.0, began + a.interval - time.monotonic()))
    stop.set()
    for p in procs:
        p.join()
    if sampler:
        sampler.done.set()
        sampler.join()
    if mixed:
        mixed.end_sessions()
    print(json.dumps({
        "kind": a.kind,
        "work": a.work,
        "opened_before_requests": ramped,
        "opened": opened.value,
        "answered": len(times),
        "failed": failed,
        "median_ms": round(statistics.median(times) * 1000, 1) if times else None,
        "max_ms": round(max(times) * 1000, 1) if times else None,
        "fds_before": fds_before,
        "fds_max": sampler.most if sampler else None,
    }))


if __name__ == "__main__":
    main()

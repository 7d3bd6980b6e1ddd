#!/usr/bin/env python3
"""Floods a running kivd with connections that never show the token, and
times the token holder's requests meanwhile.

Kinds of flood:
  keptalive  a request without the token, its 401, then nothing
  hello      a WebSocket upgrade, its 101, then no hello
  trickle    a request header sent a line at a time, never finished

Each flood process keeps its share of --conns connections open and opens a
new one for each the daemon closes. The token holder sends GET /v1/health
with the token on a fresh connection, one request after the other, for
--seconds; each is given --timeout seconds. Prints one JSON line: requests
answered, failed, the median and the largest time of those answered, and
how many flood connections were opened.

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
import resource
import selectors
import socket
import statistics
import time

WS_UPGRADE = (b"GET /v1/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
FIRST = {
    "keptalive": b"GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
    "hello": WS_UPGRADE,
    "trickle": b"GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n",
}


def flood(host, port, kind, count, source, stop, opened):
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
                    s.send(FIRST[kind])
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


def token_request(host, port, token, timeout):
    start = time.monotonic()
    req = ("GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\n"
           "Connection: close\r\n\r\n" % token).encode()
    try:
        with socket.create_connection((host, port), timeout=timeout) as s:
            s.settimeout(max(0.001, timeout - (time.monotonic() - start)))
            s.sendall(req)
            got = b""
            while b"\r\n\r\n" not in got:
                chunk = s.recv(4096)
                if not chunk:
                    break
                got += chunk
        ok = got.startswith(b"HTTP/1.1 200")
    except OSError:
        ok = False
    return ok, time.monotonic() - start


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
    a = ap.parse_args()
    host, port = a.addr.rsplit(":", 1)
    port = int(port)
    token = open(a.token_file).read().strip()

    stop = mp.Event()
    opened = mp.Value("q", 0)
    procs = [mp.Process(target=flood, args=(host, port, a.kind, a.conns // a.procs, "127.0.0.%d" % (10 + i),
                                            stop, opened)) for i in range(a.procs)]
    for p in procs:
        p.start()
    ramp_end = time.monotonic() + a.ramp
    while time.monotonic() < ramp_end and opened.value < a.conns:
        time.sleep(0.05)
    ramped = opened.value
    times, failed = [], 0
    end = time.monotonic() + a.seconds
    while time.monotonic() < end:
        ok, took = token_request(host, port, token, a.timeout)
        if ok:
            times.append(took)
        else:
            failed += 1
    stop.set()
    for p in procs:
        p.join()
    print(json.dumps({
        "kind": a.kind,
        "opened_before_requests": ramped,
        "opened": opened.value,
        "answered": len(times),
        "failed": failed,
        "median_ms": round(statistics.median(times) * 1000, 1) if times else None,
        "max_ms": round(max(times) * 1000, 1) if times else None,
    }))


if __name__ == "__main__":
    main()

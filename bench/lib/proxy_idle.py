#!/usr/bin/env python3
"""Opens N HTTP/1.1 keep-alive connections, makes one request on each, then keeps them idle.
(HTTP/2 over TLS: proxy_idle_h2.js.)

Usage: proxy_idle.py PORT HOST N READY_FILE DONE_FILE
At most 64 requests are in flight at once, so the proxy serves them from a few upstream
connections and what stays behind is the cost of idle client connections alone. Writes
READY_FILE with "answered failed" once every connection got its answer (or 60 s passed), then
holds every connection open until DONE_FILE exists (or 60 s pass).
"""
import os
import selectors
import socket
import sys
import time

IN_FLIGHT = 64
def main():
    port, host, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    ready, done = sys.argv[4], sys.argv[5]
    request = f"GET / HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
    sel = selectors.DefaultSelector()
    held = []
    pending = {}
    opened = answered = failed = 0
    deadline = time.monotonic() + 60
    while (opened < count or pending) and time.monotonic() < deadline:
        while opened < count and len(pending) < IN_FLIGHT:
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            held.append(s)
            pending[s] = b""
            sel.register(s, selectors.EVENT_WRITE)
            opened += 1
        for key, events in sel.select(timeout=1):
            s = key.fileobj
            if events & selectors.EVENT_WRITE:
                try:
                    s.send(request)
                    sel.modify(s, selectors.EVENT_READ)
                except OSError:
                    sel.unregister(s)
                    del pending[s]
                    failed += 1
                continue
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            pending[s] += data
            got = pending[s]
            head_end = got.find(b"\r\n\r\n")
            if not data or (head_end >= 0 and got.endswith(b"ok")):
                sel.unregister(s)
                del pending[s]
                if data and got.startswith(b"HTTP/1.1 200"):
                    answered += 1
                else:
                    failed += 1
    hold(held, ready, f"{answered} {failed + len(pending) + count - opened}", done)


def hold(held, ready, result, done):
    with open(ready, "w") as f:
        f.write(result + "\n")
    end = time.monotonic() + 60
    while time.monotonic() < end and not os.path.exists(done):
        time.sleep(0.1)
    for s in held:
        s.close()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Opens N keep-alive connections, makes one request on each, then keeps them idle.

Usage: proxy_idle.py PORT HOST N READY_FILE DONE_FILE
Writes READY_FILE with the number of connections that got their answer, then holds every
connection open until DONE_FILE exists (or 60 s pass).
"""
import os
import selectors
import socket
import sys
import time


def main():
    port, host, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    ready, done = sys.argv[4], sys.argv[5]
    request = f"GET / HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
    sel = selectors.DefaultSelector()
    socks = []
    pending = {}
    for _ in range(count):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        socks.append(s)
        pending[s] = b""
        sel.register(s, selectors.EVENT_WRITE)
    answered = 0
    deadline = time.monotonic() + 60
    while pending and time.monotonic() < deadline:
        for key, events in sel.select(timeout=1):
            s = key.fileobj
            if events & selectors.EVENT_WRITE:
                try:
                    s.send(request)
                except OSError:
                    sel.unregister(s)
                    pending.pop(s, None)
                    continue
                sel.modify(s, selectors.EVENT_READ)
            elif events & selectors.EVENT_READ:
                try:
                    data = s.recv(4096)
                except OSError:
                    data = b""
                if not data:
                    sel.unregister(s)
                    pending.pop(s, None)
                    continue
                pending[s] += data
                if b"\r\n\r\n" in pending[s] and pending[s].endswith(b"ok"):
                    sel.unregister(s)
                    del pending[s]
                    answered += 1
    with open(ready, "w") as f:
        f.write(str(answered))
    end = time.monotonic() + 60
    while time.monotonic() < end and not os.path.exists(done):
        time.sleep(0.1)
    for s in socks:
        s.close()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Opens N keep-alive connections, makes one request on each, then keeps them idle.

Usage: proxy_idle.py PORT HOST N READY_FILE DONE_FILE [h1|h2]
At most 64 requests are in flight at once, so the proxy serves them from a few upstream
connections and what stays behind is the cost of idle client connections alone. Writes
READY_FILE with "answered failed" once every connection got its answer (or 60 s passed), then
holds every connection open until DONE_FILE exists (or 60 s pass). With "h2" the connections
are HTTP/2 over TLS (ALPN h2, SNI HOST); while held they go on acknowledging SETTINGS and
answering PINGs, as real clients do.
"""
import os
import selectors
import socket
import ssl
import struct
import sys
import threading
import time

IN_FLIGHT = 64
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
SETTINGS, SETTINGS_ACK = b"\0\0\0\x04\0\0\0\0\0", b"\0\0\0\x04\x01\0\0\0\0"


def h2_request(host):
    # GET https / from the static table, :authority as a literal (RFC 7541 6.2.1, index 1).
    block = b"\x82\x87\x84\x41" + bytes([len(host)]) + host.encode()
    return struct.pack(">I", len(block))[1:] + b"\x01\x05" + struct.pack(">I", 1) + block


def h2_connection(port, host, ctx, deadline):
    """One TLS connection that got its answer to one HTTP/2 request, or None."""
    s = None
    try:
        s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10),
                            server_hostname=host)
        if s.selected_alpn_protocol() != "h2":
            raise OSError("no h2")
        s.sendall(PREFACE + SETTINGS + h2_request(host))
        buf = b""
        while time.monotonic() < deadline:
            data = s.recv(65536)
            if not data:
                raise OSError("closed")
            buf += data
            while len(buf) >= 9:
                length = int.from_bytes(buf[:3], "big")
                if len(buf) < 9 + length:
                    break
                ftype, flags = buf[3], buf[4]
                stream = int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF
                buf = buf[9 + length:]
                if ftype == 4 and not flags & 1:
                    s.sendall(SETTINGS_ACK)
                elif ftype == 7:
                    raise OSError("goaway")
                elif ftype in (0, 1) and stream == 1 and flags & 1:
                    return s
        raise OSError("no answer")
    except OSError:
        if s is not None:
            s.close()
        return None


def open_h2(port, host, count, deadline):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.set_alpn_protocols(["h2"])
    held, lock, counts = [], threading.Lock(), [0, 0]
    todo = iter(range(count))

    def worker():
        while True:
            with lock:
                if next(todo, None) is None:
                    return
            s = h2_connection(port, host, ctx, deadline)
            with lock:
                counts[0 if s else 1] += 1
                if s:
                    held.append(s)

    threads = [threading.Thread(target=worker) for _ in range(IN_FLIGHT)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return held, counts[0], counts[1]


def main():
    port, host, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    ready, done = sys.argv[4], sys.argv[5]
    if sys.argv[6:] == ["h2"]:
        held, answered, failed = open_h2(port, host, count, time.monotonic() + 120)
        hold(held, ready, f"{answered} {failed}", done, h2=True)
        return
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


def hold(held, ready, result, done, h2=False):
    """Holds the connections; HTTP/2 ones keep answering what a server sends on an idle
    connection (SETTINGS are acknowledged, PINGs answered), as a real client does."""
    with open(ready, "w") as f:
        f.write(result + "\n")
    sel = selectors.DefaultSelector()
    if h2:
        for s in held:
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ, [b""])
    end = time.monotonic() + 60
    while time.monotonic() < end and not os.path.exists(done):
        if not h2:
            time.sleep(0.1)
            continue
        for key, _ in sel.select(timeout=0.1):
            serve_idle_h2(key, sel)
    for s in held:
        s.close()


def serve_idle_h2(key, sel):
    s, buf = key.fileobj, key.data
    try:
        while True:
            data = s.recv(65536)
            if not data:
                sel.unregister(s)
                return
            buf[0] += data
    except (ssl.SSLWantReadError, BlockingIOError):
        pass
    except OSError:
        sel.unregister(s)
        return
    out = b""
    while len(buf[0]) >= 9:
        length = int.from_bytes(buf[0][:3], "big")
        if len(buf[0]) < 9 + length:
            break
        ftype, flags, payload = buf[0][3], buf[0][4], buf[0][9:9 + length]
        buf[0] = buf[0][9 + length:]
        if ftype == 4 and not flags & 1:
            out += SETTINGS_ACK
        elif ftype == 6 and not flags & 1:
            out += b"\0\0\x08\x06\x01\0\0\0\0" + payload
    if out:
        try:
            s.sendall(out)
        except (ssl.SSLWantWriteError, OSError):
            pass


if __name__ == "__main__":
    main()

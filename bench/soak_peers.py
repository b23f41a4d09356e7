#!/usr/bin/env python3
"""Peers for bench/soak.sh.

  soak_peers.py upstream PORT      HTTP/1.1 keep-alive upstream; a WebSocket upgrade gets
                                   "101" and then every byte echoed back
  soak_peers.py wsclient PORT HOST SECONDS
                                   opens tunnels through the proxy in a loop, sends bytes,
                                   expects them back; prints "wserr <epoch>" for each failure
                                   and "ws ok=N errors=M" at the end
"""
import socket
import socketserver
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Upstream(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.headers.get("Upgrade", "").lower() == "websocket":
            self.send_response(101, "Switching Protocols")
            self.send_header("Upgrade", "websocket")
            self.send_header("Connection", "Upgrade")
            self.end_headers()
            self.wfile.flush()
            while True:
                data = self.connection.recv(65536)
                if not data:
                    break
                self.connection.sendall(data)
            self.close_connection = True
            return
        body = (b"soak " + self.path.encode() + b" ") * 20
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n)
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def upstream(port):
    ThreadingHTTPServer.daemon_threads = True
    ThreadingHTTPServer.allow_reuse_address = True
    ThreadingHTTPServer(("127.0.0.1", port), Upstream).serve_forever()


def ws_once(port, host):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall((f"GET /ws HTTP/1.1\r\nHost: {host}\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(4096)
            if not chunk:
                return False
            head += chunk
        if not head.startswith(b"HTTP/1.1 101"):
            return False
        rest = head.split(b"\r\n\r\n", 1)[1]
        payload = b"ping-" + str(time.monotonic_ns()).encode()
        s.sendall(payload)
        got = rest
        while len(got) < len(payload):
            chunk = s.recv(4096)
            if not chunk:
                return False
            got += chunk
        return got == payload


def wsclient(port, host, seconds):
    ok = errors = 0
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            good = ws_once(port, host)
        except OSError:
            good = False
        if good:
            ok += 1
        else:
            errors += 1
            # When, so that failures during an upstream restart can be told from the rest.
            print(f"wserr {time.time():.3f}", flush=True)
        time.sleep(0.2)
    print(f"ws ok={ok} errors={errors}")


if __name__ == "__main__":
    if sys.argv[1] == "upstream":
        upstream(int(sys.argv[2]))
    else:
        wsclient(int(sys.argv[2]), sys.argv[3], float(sys.argv[4]))

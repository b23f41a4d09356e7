#!/usr/bin/env bash
# HTTP/3 on UDP 443 with ngtcp2's client: proxied GET and POST, static files (a large one,
# byte-exact, also across a change of the client's address), an unknown name refused at the
# handshake, stateless resets, Alt-Svc on TCP answers, the access line's protocol, the TCP
# listeners serving on when UDP 443 cannot be bound, a stopping server refusing new
# connections, and TC_HTTP3=off.
. "$(dirname "$0")/lib.sh"
e2e_enter "$@"

e2e_site shop 'server_name shop.test
location /files/ {
    static '"$E2E_ROOT"'/static
}
location / {
    proxy http://127.0.0.1:8099
}'
e2e_cert shop.test
# The client sends the host it connects to as the TLS server name.
printf '127.0.0.1 shop.test other.test\n' >> /etc/hosts
mkdir -p "$E2E_ROOT/static" "$E2E_ROOT/dl"
echo "static page" > "$E2E_ROOT/static/page.txt"
head -c $((5 * 1024 * 1024 + 123)) /dev/urandom > "$E2E_ROOT/static/big.bin"
head -c 300000 /dev/urandom > "$E2E_ROOT/post.bin"
# An upstream that answers GET with a page and POST with what it was sent.
python3 -c '
import http.server
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def answer(self, body):
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        if self.path == "/slow":
            import time; time.sleep(2)
        self.answer(b"upstream page\n")
    def do_POST(self):
        n = int(self.headers.get("Content-Length", 0))
        body = self.rfile.read(n) if n else b""
        if not n:
            while True:
                size = int(self.rfile.readline().strip() or b"0", 16)
                if size == 0:
                    self.rfile.readline()
                    break
                body += self.rfile.read(size)
                self.rfile.readline()
        self.answer(body)
    def log_message(self, *a): pass
http.server.ThreadingHTTPServer(("127.0.0.1", 8099), H).serve_forever()' &
E2E_EXTRA_PIDS=$!
e2e_wait_port 8099
TC_ACME_BACKGROUND=off TC_ACCESS_LOG_FORMAT=json e2e_start_server
# The store's certificate is served once a TCP handshake asked for it.
curl -sS -k --resolve shop.test:443:127.0.0.1 -o /dev/null https://shop.test/

# h3 URL [client options...]: the client's output (response dump), status 0 when it ended well.
h3() {
  local url=$1; shift
  (cd "$E2E_ROOT/dl" && timeout 20 gtlsclient --exit-on-all-streams-close --no-quic-dump \
    "$@" "$(sed -E 's#https://([^/]+)/.*#\1#' <<<"$url")" 443 "$url" 2>&1)
}

check "GET through the proxy over HTTP/3" \
  bash -c "$(declare -f h3); E2E_ROOT=$E2E_ROOT; h3 https://shop.test/ | grep -q 'upstream page'"

post_echo() {
  rm -f "$E2E_ROOT/dl/post"
  h3 https://shop.test/post -m POST -d "$E2E_ROOT/post.bin" --no-http-dump --download="$E2E_ROOT/dl" \
    >/dev/null &&
    cmp -s "$E2E_ROOT/post.bin" "$E2E_ROOT/dl/post"
}
check "POST body reaches the upstream and comes back whole" post_echo

check "a static file over HTTP/3" \
  bash -c "$(declare -f h3); E2E_ROOT=$E2E_ROOT; h3 https://shop.test/files/page.txt | grep -q 'static page'"

big_download() {
  rm -f "$E2E_ROOT/dl/big.bin"
  h3 https://shop.test/files/big.bin --no-http-dump --download="$E2E_ROOT/dl" "$@" >/dev/null &&
    cmp -s "$E2E_ROOT/static/big.bin" "$E2E_ROOT/dl/big.bin"
}
check "a 5 MiB static file arrives byte-exact" big_download
# The new address may reach another loop's socket: the datagrams find their owner by the
# connection ID, and the answer follows the client to its new path.
check "a client that moves to a new address mid-download keeps its connection" \
  big_download --change-local-addr=30ms

unknown_name() {
  local out; out=$(h3 https://other.test/)
  ! grep -q ':status' <<<"$out" && curl -sS -k --resolve shop.test:443:127.0.0.1 https://shop.test/ | grep -q 'upstream page'
}
check "an unknown name is refused at the handshake" unknown_name

# A short-header packet for a connection nobody has: a stateless reset, shorter than the packet
# that caused it; a packet too short to be answered safely gets nothing.
stateless_reset() {
  python3 -c '
import os, socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(2)
def probe(size):
    s.sendto(bytes([0x40]) + bytes([0, 0]) + os.urandom(size - 3), ("127.0.0.1", 443))
    try:
        return len(s.recv(2000)), s
    except socket.timeout:
        return None, s
n, _ = probe(80)
if n is None or not 21 <= n < 80: sys.exit("no reset for 80 bytes: %r" % n)
n, _ = probe(30)
if n is not None: sys.exit("answered 30 bytes: %r" % n)'
}
check "an unknown connection ID gets a stateless reset" stateless_reset

alt_svc() {
  local tls plain
  tls=$(curl -sS -k --resolve shop.test:443:127.0.0.1 -D - -o /dev/null https://shop.test/)
  plain=$(curl -sS -D - -o /dev/null -H 'Host: shop.test' http://127.0.0.1/)
  grep -qi '^alt-svc: h3=":443"; ma=86400' <<<"$tls" && ! grep -qi '^alt-svc' <<<"$plain"
}
check "Alt-Svc on TLS answers, not on port 80" alt_svc

check "the access line names HTTP/3" \
  grep -q '"method":"GET","path":"/files/page.txt".*"protocol":"HTTP/3"\|"protocol":"HTTP/3".*"path":"/files/page.txt"' \
  /var/log/tallowcrest-proxy/shop.test.log

# A stopping server finishes what it has and refuses new QUIC connections (the client goes
# back to TCP, which after an upgrade is the successor's).
stop_refuses_new() {
  curl -sS -k --resolve shop.test:443:127.0.0.1 https://shop.test/slow > "$E2E_ROOT/slow.out" &
  local slow=$! out
  sleep 0.5
  kill -TERM "$E2E_SERVER_PID"
  sleep 0.3
  out=$(h3 https://shop.test/)
  wait $slow
  e2e_stop_server
  grep -q 'CONNECTION_REFUSED' <<<"$out" && ! grep -q ':status' <<<"$out" &&
    grep -q 'upstream page' "$E2E_ROOT/slow.out"
}
check "a stopping server refuses new HTTP/3 connections and finishes its requests" stop_refuses_new

udp_taken() {
  e2e_stop_server
  # A UDP socket on 443 without SO_REUSEPORT: the server cannot join it. The holder retries
  # until the stopped server's sockets are gone.
  python3 -c 'import socket,time
s=socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
for _ in range(100):
    try:
        s.bind(("::",443)); break
    except OSError:
        time.sleep(0.1)
print("bound", flush=True); time.sleep(30)' > "$E2E_ROOT/holder.out" &
  local holder=$!
  for _ in $(seq 1 100); do grep -q bound "$E2E_ROOT/holder.out" && break; sleep 0.1; done
  TC_ACME_BACKGROUND=off e2e_start_server
  local out
  out=$(curl -sS -k --resolve shop.test:443:127.0.0.1 -D - https://shop.test/)
  kill $holder
  e2e_wait_log 'HTTP/3 off: listen udp :443: bind: Address already in use' &&
    [ "$(grep -c 'HTTP/3 off' "$E2E_LOG")" = 1 ] &&
    grep -q 'upstream page' <<<"$out" && ! grep -qi '^alt-svc' <<<"$out"
}
check "UDP 443 taken: one line, TCP serves on without Alt-Svc" udp_taken

http3_off() {
  e2e_stop_server
  TC_HTTP3=off TC_ACME_BACKGROUND=off e2e_start_server
  local out
  out=$(curl -sS -k --resolve shop.test:443:127.0.0.1 -D - https://shop.test/)
  grep -q 'upstream page' <<<"$out" && ! grep -qi '^alt-svc' <<<"$out" &&
    ! ss -ulnH | grep -q ':443 ' && ! grep -q 'HTTP/3' "$E2E_LOG"
}
check "TC_HTTP3=off: no UDP socket and no Alt-Svc" http3_off

e2e_summary

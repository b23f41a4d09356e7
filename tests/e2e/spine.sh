#!/usr/bin/env bash
# The real binary on ports 80 and 443: start-up lines, pid file, HTTP/1.1 and HTTP/2 over TLS,
# TLS version floor, unknown names, malformed requests, SIGHUP reload, a taken port.
. "$(dirname "$0")/lib.sh"
e2e_enter "$@"

e2e_site shop 'server_name shop.test Shop-Alt.test
location / {
    proxy http://127.0.0.1:8099
}'
e2e_cert shop.test
mkdir -p "$E2E_ROOT/www" && echo "upstream page" > "$E2E_ROOT/www/index.html"
head -c $((3 * 1024 * 1024 + 17)) /dev/urandom > "$E2E_ROOT/www/big.bin"
python3 -m http.server 8099 --bind 127.0.0.1 --directory "$E2E_ROOT/www" >/dev/null 2>&1 &
E2E_EXTRA_PIDS=$!
e2e_wait_port 8099
e2e_start_server

startup_lines() {
  e2e_wait_log "Listening on :80 and :443" &&
  grep -q '^[0-9]\{4\}/[0-9][0-9]/[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] \[TallowCrest Proxy\] v4.0.0 starting...$' "$E2E_LOG" &&
  grep -q '\[Proxy\] Loaded: shop.test$' "$E2E_LOG" &&
  grep -q '\[Proxy\] Loaded: shop-alt.test$' "$E2E_LOG" &&
  grep -q '\[Proxy\] Loaded 2 vhosts — Listening on :80 and :443$' "$E2E_LOG"
}
check "banner, loaded names and start-up line" startup_lines
check "pid file holds the pid without line end" \
  test "$(cat /var/run/tallowcrest-proxy.pid)" = "$E2E_SERVER_PID"

unknown_host() {
  local out; out=$(curl -sS -i -H 'Host: nowhere.test' http://127.0.0.1/)
  grep -q '^HTTP/1.1 404' <<<"$out" && grep -q 'This domain is not configured on this server.' <<<"$out"
}
check "unknown host gets the 404 page" unknown_host
check "known host is proxied over plain HTTP" \
  bash -c "curl -sS -H 'Host: shop.test' http://127.0.0.1/ | grep -q 'upstream page'"

tls() { curl -sS -o /dev/null -w '%{http_version}' --cacert /etc/tallowcrest-proxy/certs/shop.test.crt \
          --resolve "$1:443:127.0.0.1" "${@:2}" "https://$1/"; }
check "curl --http2 gets HTTP/2 over TLS" test "$(tls shop.test --http2)" = 2
check "curl --http1.1 gets HTTP/1.1 over TLS" test "$(tls shop.test --http1.1)" = 1.1
check "nghttp gets the page over HTTP/2" \
  bash -c "nghttp -v https://127.0.0.1/ -H ':authority: shop.test' 2>/dev/null | grep -q 'upstream page' || \
           nghttp https://shop.test/ --no-verify-peer 2>/dev/null | grep -q 'upstream page'"
# Large answers cross many TLS records, HTTP/2 frames and flow-control windows, several
# streams at once on one connection.
big_answers() {
  local crt=/etc/tallowcrest-proxy/certs/shop.test.crt out=$E2E_ROOT/got i
  curl -sS --cacert "$crt" --resolve shop.test:443:127.0.0.1 --http2 --parallel --parallel-immediate \
    -o "$out.1" -o "$out.2" -o "$out.3" https://shop.test/big.bin https://shop.test/big.bin https://shop.test/big.bin &&
    curl -sS --cacert "$crt" --resolve shop.test:443:127.0.0.1 --http1.1 -o "$out.4" https://shop.test/big.bin || return 1
  for i in 1 2 3 4; do cmp -s "$out.$i" "$E2E_ROOT/www/big.bin" || return 1; done
}
check "large answers arrive byte for byte over HTTP/2 and HTTP/1.1 over TLS" big_answers
# A keep-alive TLS connection that idles gives back its buffers; its next request still works.
idle_then_request() {
  python3 - <<'PY'
import socket, ssl, time
ctx = ssl.create_default_context(cafile="/etc/tallowcrest-proxy/certs/shop.test.crt")
ctx.set_alpn_protocols(["http/1.1"])
s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", 443)), server_hostname="shop.test")
s.settimeout(5)
for pause in (0, 1.5):
    time.sleep(pause)
    s.sendall(b"GET / HTTP/1.1\r\nHost: shop.test\r\n\r\n")
    got = b""
    while b"upstream page" not in got:
        chunk = s.recv(65536)
        assert chunk, got
        got += chunk
    assert got.startswith(b"HTTP/1.1 200"), got
PY
}
check "a TLS keep-alive connection answers again after idling" idle_then_request
check "a TLS 1.1 client fails the handshake" \
  bash -c "! curl -sS -k --tls-max 1.1 --resolve shop.test:443:127.0.0.1 https://shop.test/ 2>/dev/null"
check "a handshake for an unknown name fails" \
  bash -c "! curl -sS -k --resolve other.test:443:127.0.0.1 https://other.test/ 2>/dev/null"
check "a handshake without server name fails" \
  bash -c "! curl -sS -k https://127.0.0.1/ 2>/dev/null"

malformed() {
  local port=$1 out
  if [ "$port" = 443 ]; then
    out=$(printf 'GET / HTTP/1.1\r\nHost: shop.test\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n' |
          timeout 5 openssl s_client -quiet -connect 127.0.0.1:443 -servername shop.test -alpn http/1.1 2>/dev/null)
  else
    out=$(printf 'GET / HTTP/1.1\r\nHost: shop.test\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n' |
          timeout 5 bash -c 'exec 3<>/dev/tcp/127.0.0.1/80; cat >&3; cat <&3')
  fi
  grep -q '^HTTP/1.1 400' <<<"$out" &&
    curl -sS -k --resolve shop.test:443:127.0.0.1 -o /dev/null -w '%{http_code}' https://shop.test/ | grep -q 200
}
check "malformed request on port 80 gets 400, serving goes on" malformed 80
check "malformed request on port 443 gets 400, serving goes on" malformed 443

reload() {
  e2e_site blog 'server_name blog.test
location / {
    static /nowhere
}'
  local before; before=$(wc -l < "$E2E_LOG")
  kill -HUP "$E2E_SERVER_PID"
  e2e_wait_log "Reloaded 3 vhosts" || return 1
  tail -n +"$((before + 1))" "$E2E_LOG" | sed 's/^[0-9/]* [0-9:]* //' > "$E2E_ROOT/reload.txt"
  # The site file's problem comes right after its name, once per version of the file.
  printf '%s\n' "[Proxy] Reloading..." "[Proxy] Loaded: blog.test" \
    '[Proxy] /etc/tallowcrest-proxy/sites-enabled/blog.conf:3: warning: static directory "/nowhere" does not exist' \
    "[Proxy] Loaded: shop.test" "[Proxy] Loaded: shop-alt.test" "[Proxy] Reloaded 3 vhosts" |
    diff - "$E2E_ROOT/reload.txt"
}
check "SIGHUP reloads with the documented lines" reload
check "access log line written for the proxied request" \
  grep -q '\[127.0.0.1\] "GET /" 200 ' /var/log/tallowcrest-proxy/shop.test.log

port_taken() {
  e2e_stop_server
  # The holder retries until the stopped server's sockets are gone.
  python3 -c 'import socket,time
s=socket.socket(socket.AF_INET6); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
for _ in range(100):
    try:
        s.bind(("::",443)); break
    except OSError:
        time.sleep(0.1)
s.listen(); time.sleep(30)' &
  local holder=$!
  e2e_wait_port 443
  timeout 20 "$TC_BIN" 2>"$E2E_ROOT/taken.log"
  local rc=$?
  kill $holder
  [ $rc -eq 1 ] && grep -q '\[Proxy\] HTTPS: listen tcp :443: bind: Address already in use' "$E2E_ROOT/taken.log"
}
check "port 443 taken: fatal line and exit status 1" port_taken

e2e_summary

#!/usr/bin/env bash
# Automatic certificates with the real binary against a real ACME CA (pebble) validating on
# ports 80 and 443 of the namespace: first handshake gets a certificate that verifies against
# pebble's root, an undeclared name gets no order, a restart reuses the stored certificate,
# and an unreachable CA fails only that handshake.
. "$(dirname "$0")/lib.sh"
e2e_enter "$@"

echo "127.0.0.1 shop.test www.shop.test other.test" >> /etc/hosts
P="$E2E_ROOT/pebble"
mkdir -p "$P"
# pebble's own listener certificate, made here; the server trusts it through SSL_CERT_FILE.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=pebble-ca \
  -keyout "$P/ca.key" -out "$P/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost \
  -keyout "$P/key.pem" -out "$P/req.csr" 2>/dev/null
openssl x509 -req -in "$P/req.csr" -CA "$P/ca.pem" -CAkey "$P/ca.key" -CAcreateserial -days 2 \
  -extfile <(printf 'subjectAltName=DNS:localhost,IP:127.0.0.1') -out "$P/cert.pem" 2>/dev/null
cat > "$P/config.json" <<JSON
{"pebble": {"listenAddress": "127.0.0.1:14000", "managementListenAddress": "127.0.0.1:15000",
  "certificate": "$P/cert.pem", "privateKey": "$P/key.pem", "httpPort": 80, "tlsPort": 443,
  "ocspResponderURL": "", "externalAccountBindingRequired": false}}
JSON
PEBBLE_VA_NOSLEEP=1 PEBBLE_WFE_NONCEREJECT=0 pebble -config "$P/config.json" > "$P/pebble.log" 2>&1 &
E2E_EXTRA_PIDS=$!
e2e_wait_port 14000
curl -sS --cacert "$P/ca.pem" https://127.0.0.1:15000/roots/0 > "$P/root.pem"

e2e_site shop 'server_name shop.test www.shop.test
location / {
    static /nowhere
}'
export TC_ACME_DIRECTORY=https://127.0.0.1:14000/dir SSL_CERT_FILE="$P/ca.pem"
e2e_start_server

fetch() {  # NAME -> http code, verifying against pebble's root
  curl -sS -o /dev/null -w '%{http_code}' --max-time 60 --cacert "$P/root.pem" \
    --resolve "$1:443:127.0.0.1" "https://$1/"
}
check "first handshake obtains a certificate that verifies" test "$(fetch shop.test)" = 404
check "certificate and key stored, key mode 0600" \
  bash -c 'test -s /etc/tallowcrest-proxy/certs/shop.test.crt &&
           test "$(stat -c %a /etc/tallowcrest-proxy/certs/shop.test.key)" = 600'
check "a second name of the site gets its own certificate" test "$(fetch www.shop.test)" = 404
# Both names are obtained in the background after start; each success is logged once, and
# the certs command shows them valid.
certs_in_sight() {
  e2e_wait_log "Certificate for www.shop.test obtained (valid until 20" 60 &&
    [ "$(grep -c 'Certificate for shop.test obtained (valid until 20' "$E2E_LOG")" = 1 ] &&
    "$TC_BIN" certs | grep -q '^  www.shop.test  valid until 20'
}
check "obtained certificates are logged and listed by certs" certs_in_sight
orders_before=$(grep -c 'POST /order-plz\|new-order\|newOrder' "$P/pebble.log")
check "a name no site declares fails the handshake" bash -c "! curl -sS --max-time 20 --cacert $P/root.pem --resolve other.test:443:127.0.0.1 https://other.test/ 2>/dev/null"
check "... and makes no order" test "$(grep -c 'POST /order-plz\|new-order\|newOrder' "$P/pebble.log")" = "$orders_before"

restart_reuses() {
  e2e_stop_server
  local before; before=$(grep -c 'POST /order-plz\|new-order\|newOrder' "$P/pebble.log")
  e2e_start_server
  [ "$(fetch shop.test)" = 404 ] &&
    [ "$(grep -c 'POST /order-plz\|new-order\|newOrder' "$P/pebble.log")" = "$before" ]
}
check "after a restart the stored certificate is served without a new order" restart_reuses

ca_down() {
  kill $E2E_EXTRA_PIDS; wait $E2E_EXTRA_PIDS 2>/dev/null
  e2e_site blog 'server_name blog.test
location / {
    static /nowhere
}'
  echo "127.0.0.1 blog.test" >> /etc/hosts
  kill -HUP "$E2E_SERVER_PID"; e2e_wait_log "Reloaded 3 vhosts"
  ! curl -sS --max-time 30 --cacert "$P/root.pem" --resolve blog.test:443:127.0.0.1 https://blog.test/ 2>/dev/null &&
    [ "$(grep -c 'blog.test' "$E2E_LOG" | tr -d ' ')" -ge 1 ] &&
    [ "$(fetch shop.test)" = 404 ]
}
check "CA unreachable: that handshake fails, one log line, other names still served" ca_down
check "... and a second attempt does not log again (backoff)" bash -c "
  curl -sS --max-time 10 -k --resolve blog.test:443:127.0.0.1 https://blog.test/ >/dev/null 2>&1
  test \$(grep 'blog.test' $E2E_LOG | grep -vc 'Loaded') -eq 1"
e2e_summary

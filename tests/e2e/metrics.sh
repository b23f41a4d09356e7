#!/usr/bin/env bash
# Metrics and the JSON access log on the real server: /metrics read by Debian's Prometheus
# client parser counts plain and TLS requests, does not go back at a reload, shows the stored
# certificate's end date; each access-log line is a JSON object with the protocol and TLS version.
. "$(dirname "$0")/lib.sh"
e2e_enter "$@"

TOKEN=metrics-e2e-token
mkdir -p "$E2E_ROOT/www" && echo page > "$E2E_ROOT/www/index.html"
chmod -R a+rX "$E2E_ROOT/www"
e2e_site shop 'server_name shop.test
location / {
    static '"$E2E_ROOT/www"'
}'
e2e_cert shop.test
echo "127.0.0.1 shop.test" >> /etc/hosts
TC_PROXY_TOKEN=$TOKEN TC_ACME_BACKGROUND=off TC_ACCESS_LOG_FORMAT=json e2e_start_server
e2e_wait_port 9090

# sample 'NAME{label=value,...}': a sample's value as the parser reads it (labels sorted).
sample() {
  curl -sS -H "Authorization: Bearer $TOKEN" http://127.0.0.1:9090/metrics |
    /usr/bin/python3 -c '
import sys
from prometheus_client.parser import text_string_to_metric_families
want = sys.argv[1]
for f in text_string_to_metric_families(sys.stdin.read()):
    for s in f.samples:
        key = s.name + "{" + ",".join(k + "=" + v for k, v in sorted(s.labels.items())) + "}"
        if key == want:
            print(int(s.value))
' "$1"
}

parser_present() {
  /usr/bin/python3 -c 'import prometheus_client' 2>/dev/null ||
    { echo "     python3-prometheus-client is missing: scripts/install-deps.sh --tests"; return 1; }
}
check "Debian's Prometheus client parser is installed" parser_present

OK_2XX='tc_http_requests_total{code=2xx,site=shop.test}'
counted() {
  curl -sS -o /dev/null http://shop.test/ && curl -sS -o /dev/null http://shop.test/a &&
    curl -sSk -o /dev/null --http2 https://shop.test/ && curl -sSk -o /dev/null --http1.1 https://shop.test/ &&
    curl -sS -o /dev/null -H 'Host: nowhere.test' http://127.0.0.1/ || return 1
  [ "$(sample "$OK_2XX")" = 4 ] &&
    [ "$(sample 'tc_http_requests_total{code=4xx,site=_unknown}')" = 1 ] &&
    [ "$(sample 'tc_tls_handshakes_total{}')" -ge 2 ] &&
    [ "$(sample 'tc_certificate_expiry_timestamp_seconds{name=shop.test}')" -gt "$(date +%s)" ]
}
check "/metrics counts plain and TLS requests by site and shows the certificate's end" counted

refused() {
  [ "$(curl -sS -o /dev/null -w '%{http_code}' http://127.0.0.1:9090/metrics)" = 401 ] &&
    [ "$(curl -sS -o /dev/null -w '%{http_code}' -H "X-Proxy-Token: $TOKEN" http://127.0.0.1:9090/metrics)" = 200 ]
}
check "/metrics wants the token (header or bearer)" refused

kept() {
  kill -HUP "$E2E_SERVER_PID" && e2e_wait_log 'Reloaded' || return 1
  curl -sS -o /dev/null http://shop.test/b || return 1
  [ "$(sample "$OK_2XX")" = 5 ]
}
check "a reload sets no counter back" kept

json_lines() {
  local log=/var/log/tallowcrest-proxy/shop.test.log
  /usr/bin/python3 -c '
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1])]
assert len(lines) == 5, lines
h2 = [l for l in lines if l["protocol"] == "HTTP/2"]
assert len(h2) == 1 and h2[0]["tls"].startswith("TLSv1."), h2
assert all(l["status"] == 200 and l["client"] == "127.0.0.1" for l in lines), lines
assert lines[0]["tls"] is None and lines[0]["user_agent"].startswith("curl/"), lines[0]
' "$log"
}
check "the access log holds one JSON object per request" json_lines

e2e_summary

#!/usr/bin/env bash
# The server's life cycle on the real binary: one instance only, SIGHUP bursts, a graceful stop
# that lets a slow answer finish, and an upgrade (SIGUSR2) under load that loses no request.
. "$(dirname "$0")/lib.sh"
e2e_enter "$@"

UP=8097
e2e_site life "server_name life.test
location / {
    proxy http://127.0.0.1:$UP
}"
# An upstream whose /slow answers after two seconds.
python3 - "$UP" >/dev/null 2>&1 <<'PY' &
import http.server, sys, time
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        if self.path == "/slow":
            time.sleep(2)
        body = b"answer " + self.path.encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
PY
E2E_EXTRA_PIDS=$!
e2e_wait_port $UP
PIDFILE=/var/run/tallowcrest-proxy.pid

# Whoever reads the pid file may signal at once, while the server is still starting: a reload,
# a log reopen and a stop are each handled, none ends the process by the signal's default.
signals_at_start() {
  local log="$E2E_ROOT/early.log" pid rc
  "$TC_BIN" 2>"$log" &
  pid=$!
  for _ in $(seq 1 500); do [ "$(cat $PIDFILE 2>/dev/null)" = "$pid" ] && break; sleep 0.01; done
  kill -HUP "$pid" && kill -USR1 "$pid" || return 1
  for _ in $(seq 1 50); do
    grep -q "Reloaded 1 vhosts" "$log" && grep -q "Reopened" "$log" && break
    sleep 0.1
  done
  kill -TERM "$pid"
  wait "$pid"
  rc=$?
  grep -q "Reloaded 1 vhosts" "$log" && grep -q "Reopened" "$log" && [ $rc -eq 0 ] &&
    [ ! -e $PIDFILE ] || { sed 's/^/     | /' "$log"; return 1; }
}
check "signals sent as soon as the pid file names the server are handled" signals_at_start

e2e_start_server
get() { curl -sS --max-time 10 -H 'Host: life.test' "http://127.0.0.1$1"; }

second_instance() {
  local before; before=$(cat $PIDFILE)
  timeout 20 "$TC_BIN" 2>"$E2E_ROOT/second.log"
  local rc=$?
  [ $rc -eq 1 ] &&
    grep -q '\[Proxy\] HTTP: listen tcp :80: bind: Address already in use' "$E2E_ROOT/second.log" &&
    [ "$(cat $PIDFILE)" = "$before" ] && [ "$(get /)" = "answer /" ]
}
check "a second server exits 1 as for a busy port; the first serves on" second_instance

# SIGHUPs that arrive while a reload runs ask for one more reload, not one each. Many site
# files make the reload long enough for the rest of the burst to land inside the first one.
hangup_burst() {
  local i before n
  for i in $(seq 1 4000); do
    e2e_site "bulk$i" "server_name bulk$i.test
location / {
    proxy http://127.0.0.1:$UP
}"
  done
  before=$(grep -c 'Reloading\.\.\.' "$E2E_LOG")
  kill -HUP "$E2E_SERVER_PID"
  for _ in $(seq 1 100); do
    [ "$(grep -c 'Reloading\.\.\.' "$E2E_LOG")" -gt "$before" ] && break
    sleep 0.01
  done
  # Apart enough that the kernel does not merge them into one pending signal.
  for i in 1 2 3 4 5 6 7; do kill -HUP "$E2E_SERVER_PID"; sleep 0.002; done
  sleep 4
  n=$(( $(grep -c 'Reloading\.\.\.' "$E2E_LOG") - before ))
  rm -f /etc/tallowcrest-proxy/sites-enabled/bulk*.conf /etc/tallowcrest-proxy/sites-available/bulk*.conf
  echo "reloads after a burst of 8 SIGHUPs: $n"
  [ "$n" -ge 2 ] && [ "$n" -le 3 ] && [ "$(get /)" = "answer /" ]
}
check "a burst of SIGHUPs during a reload collapses into one more reload" hangup_burst

upgrade_under_load() {
  local old=$E2E_SERVER_PID
  # Requests back to back on fresh connections and on one keep-alive connection.
  ( for _ in $(seq 1 400); do get /n || echo FAILED; echo; done ) >"$E2E_ROOT/load1.txt" 2>&1 &
  local l1=$!
  ( curl -sS --max-time 30 -H 'Host: life.test' $(for i in $(seq 1 300); do echo "http://127.0.0.1/k$i"; done) \
      || echo FAILED ) >"$E2E_ROOT/load2.txt" 2>&1 &
  local l2=$!
  sleep 0.5
  kill -USR2 "$old"
  e2e_wait_log "Upgrade: server [0-9]* serves" 15 || return 1
  wait $l1 $l2
  local new; new=$(cat $PIDFILE)
  # The old server drains and goes; the new one serves and owns the pid file.
  for _ in $(seq 1 50); do kill -0 "$old" 2>/dev/null || break; sleep 0.2; done
  ! kill -0 "$old" 2>/dev/null && [ "$new" != "$old" ] && kill -0 "$new" &&
    ! grep -q FAILED "$E2E_ROOT/load1.txt" "$E2E_ROOT/load2.txt" &&
    [ "$(grep -c 'answer /n' "$E2E_ROOT/load1.txt")" -eq 400 ] &&
    [ "$(grep -o 'answer /k[0-9]*' "$E2E_ROOT/load2.txt" | wc -l)" -eq 300 ] &&
    [ "$(get /)" = "answer /" ]
}
check "SIGUSR2 under load hands over without losing a request" upgrade_under_load
# The successor is no child of this script: stop it, and start one whose exit status we see.
successor=$(cat $PIDFILE)
kill -TERM "$successor"
for _ in $(seq 1 100); do kill -0 "$successor" 2>/dev/null || break; sleep 0.1; done
: >>"$E2E_LOG"
cat "$E2E_LOG" >"$E2E_ROOT/upgrade.log"
e2e_start_server

graceful_stop() {
  local pid=$E2E_SERVER_PID
  get /slow >"$E2E_ROOT/slow.txt" 2>&1 &
  local client=$!
  sleep 0.5
  kill -TERM "$pid"
  wait $client
  wait "$pid"
  local rc=$?
  E2E_SERVER_PID=
  [ $rc -eq 0 ] && [ "$(cat "$E2E_ROOT/slow.txt")" = "answer /slow" ] && [ ! -e $PIDFILE ] &&
    grep -q "Stopped: every connection finished" "$E2E_LOG" &&
    ! (exec 3<>/dev/tcp/127.0.0.1/80) 2>/dev/null
}
check "SIGTERM lets a slow answer finish, then exits and removes the pid file" graceful_stop

e2e_summary

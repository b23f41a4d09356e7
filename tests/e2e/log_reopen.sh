#!/usr/bin/env bash
# Log rotation without loss: SIGUSR1 makes the real server reopen its access logs, so a log
# moved away keeps its lines and the next line starts a new file at the old path; the shipped
# logrotate rules rotate under load without losing a line.
. "$(dirname "$0")/lib.sh"
e2e_enter "$@"

LOGS=/var/log/tallowcrest-proxy
mkdir -p "$E2E_ROOT/www" && echo page > "$E2E_ROOT/www/index.html"
chmod -R a+rX "$E2E_ROOT/www"
e2e_site shop 'server_name shop.test www.shop.test
location / {
    static '"$E2E_ROOT/www"'
}'
e2e_start_server

# get PATH [HOST]
get() { curl -sS -o /dev/null -H "Host: ${2:-shop.test}" "http://127.0.0.1$1"; }
# reopened N: waits until the server has logged its N-th reopen of the access logs.
reopened() {
  for _ in $(seq 1 50); do
    [ "$(grep -c '\[Proxy\] Reopened [0-9]* access logs$' "$E2E_LOG")" -ge "$1" ] && return 0
    sleep 0.1
  done
  return 1
}

# has_lines N FILE...: waits until the files hold N lines together (the server writes a line
# just after its answer, so the client may see the answer first).
has_lines() {
  local n=$1; shift
  for _ in $(seq 1 50); do
    [ "$(cat "$@" 2>/dev/null | wc -l)" -ge "$n" ] && return 0
    sleep 0.1
  done
  return 1
}

moved_log() {
  get /before-1 && get /before-2 && has_lines 2 "$LOGS/shop.test.log" || return 1
  mv "$LOGS/shop.test.log" "$LOGS/shop.test.log.1"
  kill -USR1 "$E2E_SERVER_PID" && reopened 1 || return 1
  get /after && has_lines 1 "$LOGS/shop.test.log" || return 1
  [ "$(grep -c '"GET /before-[12]" 200 ' "$LOGS/shop.test.log.1")" = 2 ] &&
    [ "$(wc -l < "$LOGS/shop.test.log.1")" = 2 ] &&
    [ "$(wc -l < "$LOGS/shop.test.log")" = 1 ] &&
    grep -q '"GET /after" 200 ' "$LOGS/shop.test.log" &&
    kill -0 "$E2E_SERVER_PID"
}
check "SIGUSR1: the moved log keeps its lines, the next line starts a new file" moved_log

logrotate_under_load() {
  command -v logrotate >/dev/null || { echo "     (logrotate not installed)"; return 1; }
  # The shipped rules as they are: paths and pid file are those of this namespace.
  install -m 0644 "$(dirname "$0")/../../packaging/tc-proxy.logrotate" "$E2E_ROOT/logrotate.conf"
  # A host name of its own, whose log the first check has not touched.
  local log=$LOGS/www.shop.test.log
  # 3 x 400 requests on keep-alive connections while logrotate moves the file and signals.
  local pids=() c
  for c in 1 2 3; do
    curl -sS -H 'Host: www.shop.test' "http://127.0.0.1/load-$c-[1-400]" >/dev/null & pids+=($!)
  done
  sleep 0.3
  logrotate -f -s "$E2E_ROOT/logrotate.state" "$E2E_ROOT/logrotate.conf" || return 1
  wait "${pids[@]}" || return 1
  # One signal for all the logs rotated together.
  reopened 2 && sleep 0.5 && [ "$(grep -c 'Reopened' "$E2E_LOG")" = 2 ] || return 1
  get /after-rotation www.shop.test && has_lines 1201 "$log.1" "$log" || return 1
  # Every request in exactly one of the two files, each line whole, the newest in the new one.
  [ "$(cat "$log.1" "$log" |
       grep -c '^[0-9-]* [0-9:]* \[127.0.0.1\] "GET /load-[123]-[0-9]*" 200 [0-9]* [0-9.]*ms$')" = 1200 ] &&
    [ "$(cat "$log.1" "$log" | wc -l)" = 1201 ] &&
    tail -n 1 "$log" | grep -q '"GET /after-rotation" 200 '
}
check "logrotate with the shipped rules under load: no line lost, none torn" logrotate_under_load

e2e_summary

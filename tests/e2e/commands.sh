#!/usr/bin/env bash
# The management commands of the real binary against the real paths, and their effect on a
# running server (reload, dashboard announcement).
. "$(dirname "$0")/lib.sh"
e2e_enter "$@"

run() { "$TC_BIN" "$@"; }

check "create writes the site and says how to enable it" bash -c "
  test \"\$('$TC_BIN' create shop.test http://127.0.0.1:8099)\" = \$'✓ Created: shop.test.conf\n  Run: tc-proxy enable shop.test' &&
  head -1 /etc/tallowcrest-proxy/sites-available/shop.test.conf | grep -qx 'server_name shop.test www.shop.test'"
check "list shows it available, not enabled" bash -c "
  test \"\$('$TC_BIN' list)\" = \$'Sites (1 available, 0 enabled):\n  ○ shop.test.conf'"
check "enable links it" bash -c "
  test \"\$('$TC_BIN' enable shop.test)\" = '✓ Enabled: shop.test' &&
  test \"\$(readlink /etc/tallowcrest-proxy/sites-enabled/shop.test.conf)\" = /etc/tallowcrest-proxy/sites-available/shop.test.conf"
check "status names the enabled site" bash -c "
  test \"\$('$TC_BIN' status)\" = \$'TallowCrest Proxy v4.0.0 — 1 sites\n  🌐 shop.test, www.shop.test'"
check "test summarises the file" bash -c "
  test \"\$('$TC_BIN' test shop.test)\" = '✓ Valid — shop.test, www.shop.test | SSL: true | Locations: 1'"
AV=/etc/tallowcrest-proxy/sites-available
RATE_PROBLEM="$AV/broken.test.conf:4: error: rate_limit: \"120/m\" is not a number and reads as 0 (no rate limit)"
check_exit_codes() {
  printf 'server_name warn.test\nlocation / {\n    static /srv/none\n}\n' >"$AV/warn.test.conf"
  printf 'server_name broken.test\nlocation / {\n    proxy http://127.0.0.1:8099\n    rate_limit 120/m\n}\n' \
    >"$AV/broken.test.conf"
  local out status
  out=$(run check shop.test) && [ "$out" = '✓ Checked 1 site: no problems' ] || return 1
  out=$(run check warn.test) && [ "$(tail -1 <<<"$out")" = '✓ Checked 1 site: 0 errors, 1 warning' ] ||
    return 1
  out=$(run check broken.test); status=$?
  [ "$status" = 1 ] && [ "$out" = "$RATE_PROBLEM"$'\n❌ Checked 1 site: 1 error, 0 warnings' ] || return 1
  run check ../escape >/dev/null; [ $? = 1 ] || return 1
  run check missing.test >/dev/null; [ $? = 1 ] || return 1
  # No name: the enabled sites, shop.test alone so far.
  out=$(run check) && [ "$out" = '✓ Checked 1 site: no problems' ]
}
check "check exits 1 on errors, 0 on warnings only or none" check_exit_codes
check "reload without a server tells what to run" bash -c "
  test \"\$('$TC_BIN' reload)\" = 'Run: pkill -HUP -f tc-proxy'"
refused_names() {
  [ "$(run enable ../../tmp/x)" = '❌ Invalid site name: ../../tmp/x' ] &&
    [ "$(run create ../escape http://127.0.0.1:1)" = '❌ Invalid domain: ../escape' ] &&
    [ ! -e /etc/tallowcrest-proxy/escape.conf ] &&
    [ "$(run logs ../../../etc/hostname)" = '❌ Invalid domain: ../../../etc/hostname' ] &&
    [ "$(run create x.test $'http://a\nlocation /b {')" = '❌ Invalid target: http://a\x0Alocation /b {' ] &&
    [ ! -e /etc/tallowcrest-proxy/sites-available/x.test.conf ]
}
check "names that are paths are refused and touch nothing" refused_names
check "dashboard writes its file with mode 0600" bash -c "
  test \"\$('$TC_BIN' dashboard http://127.0.0.1:1 key-123 node-1)\" = '✓ Dashboard sync configured: http://127.0.0.1:1' &&
  test \"\$(stat -c %a /etc/tallowcrest-proxy/dashboard.json)\" = 600"

e2e_cert shop.test
e2e_start_server
check "a server started after dashboard announces the sync, never the key" bash -c "
  grep -q '\[Proxy\] Dashboard sync enabled: http://127.0.0.1:1' '$E2E_LOG' && ! grep -q key-123 '$E2E_LOG'"
reload_signal() {
  local out; out=$(run reload)
  [ "$out" = "✓ Sent SIGHUP to PID $E2E_SERVER_PID" ] && e2e_wait_log "\[Proxy\] Reloading..." &&
    e2e_wait_log "Reloaded 2 vhosts"
}
check "reload makes the running server reload" reload_signal
problems_logged_once() {
  local logged='\[Proxy\] /etc/tallowcrest-proxy/sites-enabled/broken.test.conf:4: error: rate_limit'
  [ "$(run enable broken.test)" = "✓ Enabled: broken.test"$'\n'"$RATE_PROBLEM" ] || return 1
  run reload >/dev/null && e2e_wait_log "$logged" || return 1
  # A second reload of the unchanged file logs its names again, the problem not.
  local reloads; reloads=$(grep -c 'Reloaded' "$E2E_LOG")
  run reload >/dev/null
  for _ in $(seq 1 50); do
    [ "$(grep -c 'Reloaded' "$E2E_LOG")" -gt "$reloads" ] && break
    sleep 0.1
  done
  [ "$(grep -c "$logged" "$E2E_LOG")" = 1 ] && run disable broken.test >/dev/null
}
check "enable prints a site's problems; the server logs them once per file version" problems_logged_once
logs_tail() {
  # The site redirects plain HTTP, so the logged requests go over TLS (nothing on :8099: 502).
  curl -sk -o /dev/null --resolve shop.test:443:127.0.0.1 https://shop.test/a
  curl -sk -o /dev/null --resolve shop.test:443:127.0.0.1 https://shop.test/b
  sleep 0.2
  [ "$(run logs shop.test 1 | grep -c '"GET /b" 502')" = 1 ] && [ "$(run logs shop.test | wc -l)" = 2 ]
}
check "logs shows the access log's last lines" logs_tail
quoted_path() {
  curl -sk -o /dev/null --resolve shop.test:443:127.0.0.1 'https://shop.test/a%22b%5Cc'
  sleep 0.2
  run logs shop.test 1 | grep -qF '"GET /a\x22b\x5Cc" 502'
}
check "a quote in the path is escaped in the access log" quoted_path
reload_refuses_other_program() {
  sleep 30 & local other=$!
  echo "$other" > /var/run/tallowcrest-proxy.pid
  local out; out=$(run reload)
  kill -0 "$other" && kill "$other"
  [ "$out" = "❌ PID $other is sleep, not tc-proxy: no signal sent" ]
}
check "reload leaves a process that is not tc-proxy alone" reload_refuses_other_program
reload_after_upgrade() {
  # A server running from a file that an upgrade has since replaced: its /proc exe link reads
  # "<path> (deleted)"; the name is not "tc-proxy", so only the executable can identify it.
  e2e_stop_server
  mkdir -p "$E2E_ROOT/bin"
  local bin="$E2E_ROOT/bin/tc-proxy-4.0.0" saved=$TC_BIN
  cp "$saved" "$bin"
  TC_BIN=$bin e2e_start_server || return 1
  cp "$saved" "$bin.new" && mv -f "$bin.new" "$bin"
  grep -q ' (deleted)$' <(readlink "/proc/$E2E_SERVER_PID/exe") || return 1
  [ "$("$bin" reload)" = "✓ Sent SIGHUP to PID $E2E_SERVER_PID" ] && e2e_wait_log "\[Proxy\] Reloading..."
}
check "reload reaches a server whose binary an upgrade replaced" reload_after_upgrade
check "disable removes the link" bash -c "
  test \"\$('$TC_BIN' disable shop.test)\" = '✓ Disabled: shop.test' &&
  test ! -e /etc/tallowcrest-proxy/sites-enabled/shop.test.conf"
check "unknown words print the usage text, exit 0" bash -c "
  '$TC_BIN' LIST | head -1 | grep -qx 'TallowCrest Proxy v4.0.0'"
e2e_summary

#!/usr/bin/env bash
# A fresh machine after the quick start: no site directories yet. create and enable make them
# (mode 0755) and the running server picks the site up on reload.
. "$(dirname "$0")/lib.sh"
e2e_enter "$@"
umask 022

ETC=/etc/tallowcrest-proxy
rmdir "$ETC/sites-available" "$ETC/sites-enabled"
e2e_start_server

check "create makes the missing sites-available directory" bash -c "
  test \"\$('$TC_BIN' create shop.test http://127.0.0.1:8099)\" = \$'✓ Created: shop.test.conf\n  Run: tc-proxy enable shop.test' &&
  test \"\$(stat -c %a $ETC/sites-available)\" = 755 && test -f $ETC/sites-available/shop.test.conf"
check "enable makes the missing sites-enabled directory" bash -c "
  test \"\$('$TC_BIN' enable shop.test)\" = '✓ Enabled: shop.test' &&
  test \"\$(stat -c %a $ETC/sites-enabled)\" = 755 &&
  test \"\$(readlink $ETC/sites-enabled/shop.test.conf)\" = $ETC/sites-available/shop.test.conf"
loads_on_reload() {
  [ "$("$TC_BIN" reload)" = "✓ Sent SIGHUP to PID $E2E_SERVER_PID" ] &&
    e2e_wait_log "Reloaded 2 vhosts"
}
check "the running server loads the site on reload" loads_on_reload
e2e_summary

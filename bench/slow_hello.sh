#!/usr/bin/env bash
# Slow ClientHellos: N connections to port 443 that each send the first 6 bytes of a TLS
# record and then wait. Prints the CPU the real tc-proxy spent over a window while they wait
# (it should be near zero: a pending read per connection) and how many the server closed at
# its 30 s read time-out.
#   bench/slow_hello.sh [connections] [window-seconds]     default 1000 and 10
. "$(dirname "$0")/../tests/e2e/lib.sh"
e2e_enter "$@"
set -u
conns=${1:-1000}
window=${2:-10}
e2e_site slow "server_name slow.test
location / {
    proxy http://127.0.0.1:9
}"
e2e_start_server
ulimit -n 65536 2>/dev/null || true
python3 - "$E2E_SERVER_PID" "$conns" "$window" <<'PY'
import os, selectors, socket, sys, time
pid, conns, window = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
tick = os.sysconf("SC_CLK_TCK")
def cpu():
    f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / tick
socks = []
for _ in range(conns):
    s = socket.create_connection(("127.0.0.1", 443))
    s.sendall(b"\x16\x03\x01\x02\x00\x01")
    socks.append(s)
time.sleep(1)
c0, t0 = cpu(), time.monotonic()
time.sleep(window)
used, spent = cpu() - c0, time.monotonic() - t0
print(f"{conns} half-sent ClientHellos: {used:.2f} s CPU in {spent:.1f} s "
      f"({100 * used / spent:.1f}% of one core)")
deadline = time.monotonic() + 40
sel = selectors.DefaultSelector()
for s in socks:
    sel.register(s, selectors.EVENT_READ)
open_count = len(socks)
while open_count and time.monotonic() < deadline:
    for key, _ in sel.select(1):
        sel.unregister(key.fileobj)
        open_count -= 1
open_socks = range(open_count)
print(f"closed by the server within {40 + window + 1:.0f} s of opening: {conns - len(open_socks)}/{conns}")
PY

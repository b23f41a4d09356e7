#!/usr/bin/env bash
# Zero-downtime upgrades under load: the real tc-proxy in private namespaces, wrk on a proxied
# path and long-lived WebSocket tunnels, and SIGUSR2 (start the binary on disk as successor,
# hand over the listening sockets, drain) a number of times. Prints wrk's failed requests and
# how many tunnels were cut (a tunnel lives on the server that accepted it, so one still open
# when that server's drain ends is cut; the client opens a new one).
#   bench/upgrade.sh [upgrades] [seconds-between] [tunnels]     default 5, 4 and 20
. "$(dirname "$0")/../tests/e2e/lib.sh"
e2e_enter "$@"
set -u
upgrades=${1:-5}
gap=${2:-4}
tunnels=${3:-20}
here=$(cd "$(dirname "$0")" && pwd)
UP=9002
out=$E2E_ROOT/out
mkdir -p "$out"
e2e_site up "server_name up.test
location /ws {
    proxy http://127.0.0.1:$UP
    websocket on
}
location / {
    proxy http://127.0.0.1:$UP
}"
python3 "$here/soak_peers.py" upstream $UP >/dev/null 2>&1 &
E2E_EXTRA_PIDS=$!
e2e_wait_port $UP
TC_DRAIN_SECONDS=${TC_DRAIN_SECONDS:-2} e2e_start_server
seconds=$((upgrades * gap + gap))

wrk -t1 -c32 -d"${seconds}s" --timeout 5s -H 'Host: up.test' http://127.0.0.1/api >"$out/wrk.txt" 2>&1 &
loader=$!
python3 - "$tunnels" "$seconds" >"$out/ws.txt" 2>&1 <<'PY' &
import socket, sys, threading, time
tunnels, seconds = int(sys.argv[1]), float(sys.argv[2])
end = time.monotonic() + seconds
lock = threading.Lock()
counts = {"opened": 0, "cut": 0, "refused": 0}
def bump(k):
    with lock:
        counts[k] += 1
def hold():
    while time.monotonic() < end:
        try:
            s = socket.create_connection(("127.0.0.1", 80), timeout=5)
            s.sendall(b"GET /ws HTTP/1.1\r\nHost: up.test\r\nUpgrade: websocket\r\n"
                      b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      b"Sec-WebSocket-Version: 13\r\n\r\n")
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = s.recv(4096)
                if not chunk:
                    raise OSError("closed before the answer")
                head += chunk
            if not head.startswith(b"HTTP/1.1 101"):
                raise OSError("refused")
        except OSError:
            bump("refused")
            time.sleep(0.1)
            continue
        bump("opened")
        try:
            while time.monotonic() < end:
                s.sendall(b"ping")
                got = b""
                while len(got) < 4:
                    chunk = s.recv(4 - len(got))
                    if not chunk:
                        raise OSError("cut")
                    got += chunk
                time.sleep(0.2)
        except OSError:
            bump("cut")
        s.close()
threads = [threading.Thread(target=hold) for _ in range(tunnels)]
for t in threads: t.start()
for t in threads: t.join()
print(f"tunnels opened={counts['opened']} cut={counts['cut']} refused={counts['refused']}")
PY
wsclients=$!

done_upgrades=0
for i in $(seq 1 "$upgrades"); do
  sleep "$gap"
  pid=$(cat /var/run/tallowcrest-proxy.pid)
  kill -USR2 "$pid"
  for _ in $(seq 1 200); do
    [ "$(grep -c 'Upgrade: server [0-9]* serves' "$E2E_LOG")" -ge "$i" ] && break
    sleep 0.1
  done
  if [ "$(grep -c 'Upgrade: server [0-9]* serves' "$E2E_LOG")" -ge "$i" ]; then
    done_upgrades=$((done_upgrades + 1))
  else
    echo "upgrade $i did not complete"; tail -n 5 "$E2E_LOG"
  fi
done
wait $loader $wsclients
kill "$(cat /var/run/tallowcrest-proxy.pid)" 2>/dev/null

requests=$(awk '/requests in/ { print $1 }' "$out/wrk.txt")
non2xx=$(awk '/Non-2xx/ { print $NF }' "$out/wrk.txt")
socket_errors=$(awk -F'[ ,]+' '/Socket errors/ { print $4 + $6 + $8 + $10 }' "$out/wrk.txt")
echo "upgrades completed: $done_upgrades of $upgrades"
echo "wrk requests: ${requests:-0}, failed: $(( ${non2xx:-0} + ${socket_errors:-0} )) (non-2xx ${non2xx:-0}, socket errors ${socket_errors:-0})"
cat "$out/ws.txt"

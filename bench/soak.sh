#!/usr/bin/env bash
# Soak: the real tc-proxy under mixed load for a given time, in private namespaces (root).
#   bench/soak.sh [minutes] [sample-seconds]        default 30 minutes, a sample every 15 s
# Load: wrk on a proxied path, a cached path and a static file; WebSocket tunnels opened in a
# loop; a SIGHUP reload every 3 s; the upstream killed and restarted every 45 s. Prints the
# server's resident memory and descriptor count over time, then the error counts. Memory and
# descriptors should level off after the warm-up and come back to that plateau.
. "$(dirname "$0")/../tests/e2e/lib.sh"
e2e_enter "$@"
set -u
minutes=${1:-30}
sample=${2:-15}
seconds=$((minutes * 60))
here=$(cd "$(dirname "$0")" && pwd)
UP=9001

mkdir -p "$E2E_ROOT/www"
head -c 20000 /dev/urandom | base64 > "$E2E_ROOT/www/index.html"
e2e_site soak "server_name soak.test
location /api {
    proxy http://127.0.0.1:$UP
}
location /cached {
    proxy http://127.0.0.1:$UP
    cache 5
}
location /ws {
    proxy http://127.0.0.1:$UP
    websocket on
}
location / {
    static $E2E_ROOT/www
}"

start_upstream() {
  python3 "$here/soak_peers.py" upstream $UP >/dev/null 2>&1 &
  UP_PID=$!
  e2e_wait_port $UP
}
start_upstream
e2e_start_server
pid=$E2E_SERVER_PID
echo "tc-proxy pid $pid, $minutes min, sample every ${sample}s"

out=$E2E_ROOT/out
mkdir -p "$out"
wrk_run() {  # name path connections
  wrk -t1 -c"$3" -d"${seconds}s" --timeout 10s -H 'Host: soak.test' "http://127.0.0.1$2" \
    >"$out/$1.txt" 2>&1 &
  echo $!
}
loaders="$(wrk_run proxy /api/item 8) $(wrk_run cached /cached/page 8) $(wrk_run static /index.html 8)"
python3 "$here/soak_peers.py" wsclient 80 soak.test "$seconds" >"$out/ws.txt" 2>&1 &
loaders="$loaders $!"

reloads=0 restarts=0
next_reload=3 next_restart=45
printf '%8s %10s %6s %8s %9s\n' seconds rss_kb fds reloads restarts
start=$(date +%s)
while :; do
  now=$(( $(date +%s) - start ))
  [ "$now" -ge "$seconds" ] && break
  if [ "$now" -ge "$next_reload" ]; then
    kill -HUP "$pid" && reloads=$((reloads + 1))
    next_reload=$((now + 3))
  fi
  if [ "$now" -ge "$next_restart" ]; then
    kill "$UP_PID"; wait "$UP_PID" 2>/dev/null
    sleep 0.5
    start_upstream
    restarts=$((restarts + 1))
    next_restart=$((now + 45))
  fi
  if [ $((now % sample)) -eq 0 ] && [ "${last_sample:-x}" != "$now" ]; then
    last_sample=$now
    rss=$(awk '/^VmRSS/ {print $2}' /proc/"$pid"/status)
    fds=$(ls /proc/"$pid"/fd | wc -l)
    printf '%8d %10s %6s %8d %9d\n' "$now" "$rss" "$fds" "$reloads" "$restarts" | tee -a "$out/samples.txt"
  fi
  kill -0 "$pid" 2>/dev/null || { echo "tc-proxy died"; tail -n 30 "$E2E_LOG"; exit 1; }
  sleep 1
done
wait $loaders 2>/dev/null

# Quiet for a moment: idle upstream and client connections close, memory settles.
sleep 5
rss=$(awk '/^VmRSS/ {print $2}' /proc/"$pid"/status)
fds=$(ls /proc/"$pid"/fd | wc -l)
printf '%8s %10s %6s   (after the load stopped)\n' end "$rss" "$fds"

echo
errors=0
for name in proxy cached static; do
  f=$out/$name.txt
  reqs=$(awk '/requests in/ {print $1}' "$f")
  non2xx=$(awk '/Non-2xx/ {print $NF}' "$f")
  sock=$(awk '/Socket errors/ {gsub(",", ""); print $4 + $6 + $8 + $10}' "$f")
  printf '%-7s requests=%s non2xx=%s socket_errors=%s\n' "$name" "${reqs:-0}" "${non2xx:-0}" "${sock:-0}"
  errors=$((errors + ${non2xx:-0} + ${sock:-0}))
done
cat "$out/ws.txt"
ws_errors=$(sed -n 's/.*errors=\([0-9]*\).*/\1/p' "$out/ws.txt")
errors=$((errors + ${ws_errors:-0}))
echo "reloads=$reloads upstream_restarts=$restarts errors=$errors (errors include requests that met a restarting upstream)"
grep -c 'UNREACHABLE\|panic\|fatal' "$E2E_LOG" | sed 's/^/process log alarms: /'

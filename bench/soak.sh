#!/usr/bin/env bash
# Soak: the real tc-proxy under mixed load for a given time, in private namespaces (root).
#   bench/soak.sh [minutes] [sample-seconds]        default 30 minutes, a sample every 15 s
# Load: wrk on a proxied path, a cached path and a static file; WebSocket tunnels opened in a
# loop; a SIGHUP reload every 3 s; the upstream killed and restarted every 45 s. Prints the
# server's resident memory and descriptor count over time, then the answers by status and the
# errors. A failure while the upstream is down for its restart is the documented answer (502,
# a closed tunnel); any other failure counts as an error. Memory and descriptors should level
# off after the warm-up and come back to that plateau.
. "$(dirname "$0")/../tests/e2e/lib.sh"
e2e_enter "$@"
set -u
minutes=${1:-30}
sample=${2:-15}
seconds=$((minutes * 60))
here=$(cd "$(dirname "$0")" && pwd)
UP=9001
out=$E2E_ROOT/out
mkdir -p "$out"
: >"$out/restarts.txt"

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
restart_upstream() {  # records "down up" in epoch seconds
  local down
  down=$(date +%s)
  kill "$UP_PID"; wait "$UP_PID" 2>/dev/null
  sleep 0.5
  start_upstream
  echo "$down $(date +%s)" >>"$out/restarts.txt"
}
start_upstream
e2e_start_server
pid=$E2E_SERVER_PID
echo "tc-proxy pid $pid, $minutes min, sample every ${sample}s"

wrk_run() {  # name path connections
  wrk -t1 -c"$3" -d"${seconds}s" --timeout 10s -H 'Host: soak.test' "http://127.0.0.1$2" \
    >"$out/$1.txt" 2>&1 &
  echo $!
}
loaders="$(wrk_run proxy /api/item 8) $(wrk_run cached /cached/page 8) $(wrk_run static / 8)"
python3 "$here/soak_peers.py" wsclient 80 soak.test "$seconds" >"$out/ws.txt" 2>&1 &
loaders="$loaders $!"

reloads=0 restarts=0
next_reload=3 next_restart=45 next_sample=0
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
    restart_upstream
    restarts=$((restarts + 1))
    next_restart=$((now + 45))
  fi
  if [ "$now" -ge "$next_sample" ]; then
    next_sample=$((now + sample))
    rss=$(awk '/^VmRSS/ {print $2}' /proc/"$pid"/status)
    fds=$(ls /proc/"$pid"/fd | wc -l)
    printf '%8d %10s %6s %8d %9d\n' "$now" "$rss" "$fds" "$reloads" "$restarts" | tee -a "$out/samples.txt"
  fi
  kill -0 "$pid" 2>/dev/null || { echo "tc-proxy died"; tail -n 30 "$E2E_LOG"; exit 1; }
  sleep 1
done
wait $loaders 2>/dev/null

# Quiet: client connections are gone at once, idle upstream connections after their 90 s.
for wait_s in 5 95; do
  sleep $((wait_s - ${slept:-0}))
  slept=$wait_s
  rss=$(awk '/^VmRSS/ {print $2}' /proc/"$pid"/status)
  fds=$(ls /proc/"$pid"/fd | wc -l)
  printf '%8s %10s %6s   (%d s after the load stopped)\n' idle "$rss" "$fds" "$wait_s"
done

echo
sock_errors=0
for name in proxy cached static; do
  f=$out/$name.txt
  reqs=$(awk '/requests in/ {print $1}' "$f")
  non2xx=$(awk '/Non-2xx/ {print $NF}' "$f")
  sock=$(awk '/Socket errors/ {gsub(",", ""); print $4 + $6 + $8 + $10}' "$f")
  kinds=$(awk '/Socket errors/ {gsub(",", ""); printf " (connect %s, read %s, write %s, timeout %s)", $4, $6, $8, $10}' "$f")
  printf '%-7s requests=%s non2xx=%s socket_errors=%s%s\n' "$name" "${reqs:-0}" "${non2xx:-0}" "${sock:-0}" "$kinds"
  sock_errors=$((sock_errors + ${sock:-0}))
done

# A window runs from the kill to 2 s after the upstream listens again (answers in flight).
windows=$(awk '{printf "%s%d-%d", (NR > 1 ? "," : ""), $1, $2 + 2}' "$out/restarts.txt")
# Every answer the server logged, by status; failures outside the restart windows are errors.
awk -v windows="$windows" '
  BEGIN { n = split(windows, w, ","); for (i = 1; i <= n; i++) { split(w[i], p, "-"); lo[i] = p[1]; hi[i] = p[2] } }
  function inWindow(t,  i) { for (i = 1; i <= n; i++) if (t >= lo[i] && t <= hi[i]) return 1; return 0 }
  {
    status = $(NF - 2)
    count[status]++
    if (status >= 200 && status < 400) next
    split($1, d, "-"); split($2, c, ":")
    t = mktime(d[1] " " d[2] " " d[3] " " c[1] " " c[2] " " c[3])
    if (inWindow(t)) during[status]++; else outside[status]++
  }
  END {
    for (s in count) printf "status %s: %d answers%s\n", s, count[s],
      (s in during || s in outside) ? sprintf(" (%d while the upstream restarted, %d otherwise)", during[s], outside[s]) : ""
    bad = 0; for (s in outside) bad += outside[s]
    print bad > "/dev/stderr"
  }' "$E2E_ROOT"/log/soak.test.log 2>"$out/bad_answers.txt" | sort
bad_answers=$(cat "$out/bad_answers.txt")

tail -n 1 "$out/ws.txt"
ws_bad=$(awk -v windows="$windows" '
  BEGIN { n = split(windows, w, ","); for (i = 1; i <= n; i++) { split(w[i], p, "-"); lo[i] = p[1]; hi[i] = p[2] } }
  $1 == "wserr" { t = int($2); ok = 0; for (i = 1; i <= n; i++) if (t >= lo[i] && t <= hi[i]) ok = 1; if (!ok) bad++ }
  END { print bad + 0 }' "$out/ws.txt")
echo "tunnel failures outside the restart windows: $ws_bad"
echo "reloads=$reloads upstream_restarts=$restarts"
errors=$((bad_answers + ws_bad + sock_errors))
echo "errors=$errors (failed answers outside restart windows + tunnel failures outside them + client socket errors)"
grep -c 'panic\|fatal\|Segmentation' "$E2E_LOG" | sed 's/^/process log alarms: /'

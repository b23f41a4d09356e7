# Per-request costs of a benchmarked server, printed beside its req/s.
#
# CPU: user + system time of the server's processes (from /proc) across the measured run, and
# the user-space part alone.
# Syscalls and heap allocations: counted by perf (the raw_syscalls tracepoint; uprobes on
# libc's malloc, calloc and realloc) in short runs of their own, since counting slows the server.
# Without perf, or without uprobes, those columns show "-".

# stat_ticks AWK_EXPR PID...: the sum over the processes of clock ticks from /proc/PID/stat.
stat_ticks() {
  local expr=$1 sum=0 pid t
  shift
  for pid in "$@"; do
    t=$(awk "{print $expr}" "/proc/$pid/stat" 2>/dev/null)
    sum=$((sum + ${t:-0}))
  done
  echo "$sum"
}
# cpu_ticks PID...: user + system clock ticks the processes have used so far.
cpu_ticks() { stat_ticks '$14 + $15' "$@"; }
# user_ticks PID...: the user-space part of them (the rest is the kernel working for them).
user_ticks() { stat_ticks '$14' "$@"; }

# cpu_us_per_request TICKS_BEFORE TICKS_AFTER REQUESTS
cpu_us_per_request() {
  awk -v a="$1" -v b="$2" -v n="$3" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { if (n > 0) printf "%.1f", (b - a) * 1e6 / hz / n; else print "-" }'
}

COST_EVENTS=""
# cost_probes: sets COST_EVENTS to what this machine can count.
cost_probes() {
  command -v perf >/dev/null || return 0
  perf stat -e raw_syscalls:sys_enter -- true >/dev/null 2>&1 || return 0
  COST_EVENTS=raw_syscalls:sys_enter
  local libc fn
  libc=$(ldd /bin/true | awk '/libc\.so/ {print $3}')
  for fn in malloc calloc realloc; do
    perf probe -l 2>/dev/null | grep -q "probe_libc:$fn " || perf probe -q -x "$libc" "$fn" >/dev/null 2>&1
  done
  if perf stat -e probe_libc:malloc,probe_libc:calloc,probe_libc:realloc -- true >/dev/null 2>&1; then
    COST_EVENTS=$COST_EVENTS,probe_libc:malloc,probe_libc:calloc,probe_libc:realloc
  fi
}

# load_requests OUTPUT: the number of requests a wrk or h2load run reports as done.
load_requests() {
  awk '/ requests in / {print $1} /^requests:/ {print $8}' <<<"$1" | head -1
}

# cost_counts PIDS -- LOAD...: runs the load command twice while counting on the processes
# (PIDS comma-separated) and prints "syscalls/req allocs/req" ("- -" when nothing can be
# counted). Syscalls and allocations are counted in separate runs: a uprobe hit costs
# microseconds, and a server slowed by its allocation count finds more data waiting at each
# read, which would understate its syscalls.
cost_counts() {
  local pids=$1
  shift 2
  if [[ -z $COST_EVENTS ]]; then echo "- -"; return; fi
  local sc al
  sc=$(count_per_request "$pids" raw_syscalls:sys_enter "%.2f" "$@")
  al=-
  [[ $COST_EVENTS == *probe_libc* ]] &&
    al=$(count_per_request "$pids" probe_libc:malloc,probe_libc:calloc,probe_libc:realloc "%.1f" "$@")
  echo "$sc $al"
}

# count_per_request PIDS EVENTS FORMAT LOAD...: the events' total per request of the load run.
count_per_request() {
  local pids=$1 events=$2 format=$3 file out n
  shift 3
  file=$(mktemp)
  out=$(perf stat -x, -e "$events" -p "$pids" -o "$file" -- "$@" 2>/dev/null)
  n=$(load_requests "$out")
  awk -F, -v n="${n:-0}" -v f="$format" '
    $3 ~ /^(raw_syscalls|probe_libc):/ { sum += $1 }
    END { if (n > 0) printf f "\n", sum / n; else print "-" }' "$file"
  rm -f "$file"
}

# cpu_list LIST: the cores of a taskset list ("0-1,4" -> "0 1 4"); every core where it is empty.
cpu_list() {
  local part core out=()
  [[ -n ${1:-} ]] || { seq -s ' ' 0 $(($(nproc --all) - 1)); return; }
  for part in ${1//,/ }; do
    for ((core = ${part%-*}; core <= ${part#*-}; core++)); do out+=("$core"); done
  done
  echo "${out[*]}"
}

# steal_ticks [CPUS]: "steal total" clock ticks so far of the cores in the taskset list CPUS
# (default: the server cores, SERVER_CPUS; else all): the time the hypervisor gave those
# virtual cores to someone else. A quiet run has next to none.
steal_ticks() {
  local list=${1-${SERVER_CPUS:-}} cores=""
  [[ -n $list ]] && cores=$(cpu_list "$list")
  awk -v cores="$cores" '
    BEGIN { n = split(cores, c, " "); for (i = 1; i <= n; i++) want["cpu" c[i]] = 1 }
    (n == 0 && $1 == "cpu") || ($1 in want) {
      for (i = 2; i <= 9; i++) total += $i  # guest time is already in user and nice
      steal += $9 }
    END { print steal + 0, total + 0 }' /proc/stat
}
# steal_percent "STEAL TOTAL" "STEAL TOTAL": the stolen share between the two readings.
steal_percent() {
  awk -v a="$1" -v b="$2" 'BEGIN { split(a, x, " "); split(b, y, " ")
    d = y[2] - x[2]; if (d > 0) printf "%.1f", 100 * (y[1] - x[1]) / d; else print "-" }'
}

# wake_cores [A B]: "A B", the first core of each CPU list; by default of the server cores and
# of the load cores (0 and 1 where unset).
wake_cores() {
  local a=${1:-${SERVER_CPUS:-0}} b=${2:-${LOAD_CPUS:-1}}
  echo "${a%%[-,]*} ${b%%[-,]*}"
}

# wake_round_trip [A B]: µs of one round trip between two processes pinned to cores A and B
# (default: the first server core and the first load core), a byte each way over pipes. It is
# the price of waking a thread on another core, which every proxied exchange pays several
# times, and it rises when the host is busy with others even while steal reads near zero; so
# a run's figures are read beside the value before and after it.
wake_round_trip() {
  local cores
  read -ra cores <<<"$(wake_cores "$@")"
  # "-" where it cannot be measured (a core that is not there): a gauge never stops a run.
  python3 - "${cores[@]}" 2>/dev/null <<'PY' || echo "-"
import os, sys, time
a, b = int(sys.argv[1]), int(sys.argv[2])
ping_r, ping_w = os.pipe()
pong_r, pong_w = os.pipe()
if os.fork() == 0:
    os.close(ping_w); os.close(pong_r)
    try:
        os.sched_setaffinity(0, {b})
        while os.read(ping_r, 1):
            os.write(pong_w, b"x")
    finally:
        os._exit(0)
os.close(ping_r); os.close(pong_w)
os.sched_setaffinity(0, {a})
def trips(k):
    t = time.perf_counter()
    for _ in range(k):
        os.write(ping_w, b"x")
        if not os.read(pong_r, 1):
            sys.exit(1)  # the other end is gone
    return (time.perf_counter() - t) / k * 1e6
trips(200)
batches = sorted(trips(1000) for _ in range(5))
os.close(ping_w); os.wait()
print(f"{batches[2]:.0f}")
PY
}
# quiet_gate: with QUIET_WAIT (seconds) set, holds a round back until the host is quiet: under
# QUIET_STEAL percent steal (default 0.5) on the server cores while every core of the run
# (SERVER_CPUS and LOAD_CPUS) spins for three seconds, and a wake round trip under QUIET_WAKE µs
# (default 100). Past QUIET_WAIT seconds the round runs anyway. Either way it says on stderr what
# it found; unset, it does nothing. Idle cores show no steal whatever the host is doing (a vCPU
# that asks for no time is denied none), so the cores are kept busy while it is read.
quiet_gate() {
  [[ -n ${QUIET_WAIT:-} ]] || return 0
  local deadline=$((SECONDS + QUIET_WAIT)) a b steal wake core cores spinners
  # The cores the run uses: the two lists where both are set, else every core.
  cores=$(cpu_list "")
  [[ -n ${SERVER_CPUS:-} && -n ${LOAD_CPUS:-} ]] && cores="$(cpu_list "$SERVER_CPUS") $(cpu_list "$LOAD_CPUS")"
  while true; do
    a=$(steal_ticks)
    spinners=()
    for core in $cores; do
      taskset -c "$core" timeout 3 sh -c 'while :; do :; done' &
      spinners+=($!)
    done
    wait "${spinners[@]}" 2>/dev/null || true  # not a bare wait: the servers are children too
    b=$(steal_ticks)
    steal=$(steal_percent "$a" "$b")
    wake=$(wake_round_trip)
    if awk -v s="$steal" -v w="$wake" -v ms="${QUIET_STEAL:-0.5}" -v mw="${QUIET_WAKE:-100}" \
        'BEGIN { exit !(s != "-" && s + 0 < ms && (w == "-" || w + 0 < mw)) }'; then
      echo "quiet: steal $steal% under a busy load, wake round trip $wake µs" >&2
      return 0
    fi
    if ((SECONDS >= deadline)); then
      echo "not quiet after ${QUIET_WAIT}s (steal $steal% under a busy load, wake round trip $wake µs): running anyway" >&2
      return 0
    fi
    sleep 5
  done
}

# wake_note BEFORE AFTER: the footer line for wake_round_trip readings taken around the runs.
wake_note() {
  local cores
  read -ra cores <<<"$(wake_cores)"
  echo "wake round trip between cores ${cores[0]} and ${cores[1]} (a byte each way over pipes), before / after" \
    "the runs: $1 / $2 µs; it rises when the host is busy, even while steal reads near zero."
}

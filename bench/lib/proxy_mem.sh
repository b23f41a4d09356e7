# Memory figures of benchmarked processes, from /proc.

# proc_status_kb FIELD PID...: the sum of a /proc/PID/status field (VmHWM, VmRSS) in KiB.
proc_status_kb() {
  local field=$1 pid sum=0 v
  shift
  for pid in "$@"; do
    v=$(awk -v f="$field:" '$1 == f {print $2}' "/proc/$pid/status" 2>/dev/null)
    sum=$((sum + ${v:-0}))
  done
  echo "$sum"
}

# proc_tree PID: the process and its children (an nginx master and its workers).
proc_tree() {
  echo "$1" $(pgrep -P "$1")
}

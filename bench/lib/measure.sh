# Load generators and the result table shared by the benchmark scripts.

# wrk_rps URL [wrk options...]: requests per second of one wrk run (HTTP/1.1 keep-alive).
wrk_rps() {
  local url=$1; shift
  wrk "$@" "$url" 2>/dev/null | awk '/^Requests\/sec:/ {print $2}'
}

# h2load_rps URL [h2load options...]: requests per second of one h2load run (HTTP/2).
h2load_rps() {
  local url=$1; shift
  h2load "$@" "$url" 2>/dev/null | awk '/^finished in/ {for (i = 1; i <= NF; i++) if ($(i) == "req/s,") print $(i - 1)}'
}

# median N...: the median of the numbers (of the middle two for an even count), "" for none.
median() {
  printf '%s\n' "$@" | awk 'NF' | sort -g |
    awk '{ v[NR] = $1 } END { if (NR) print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# round_ratios "A1 A2 ..." "B1 B2 ...": A/B of each pair, two decimals, on one line.
round_ratios() {
  paste <(tr -s ' ' '\n' <<<"$1" | awk 'NF') <(tr -s ' ' '\n' <<<"$2" | awk 'NF') |
    awk 'NF == 2 { printf "%s%.2f", (n++ ? " " : ""), ($2 > 0 ? $1 / $2 : 0) }'
}

# ratio A B: A/B with two decimals, "-" when either is missing.
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b + 0 == 0) print "-"; else printf "%.2f\n", a / b }'
}

# table_row CASE A B: one line of the table of two peers.
table_header() {
  printf '%-24s %14s %14s %8s\n' "case" "$1 req/s" "$2 req/s" "ratio"
}
table_row() {
  printf '%-24s %14s %14s %8s\n' "$1" "${2:--}" "${3:--}" "$(ratio "$2" "$3")"
}

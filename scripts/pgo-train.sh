#!/usr/bin/env bash
# The training run of the profile-guided build: the instrumented binary given as $1 serves
# the requests a front end mostly serves (proxied small answers, static files small and large,
# over HTTP/1.1 and HTTP/2 over TLS, one and several streams at a time), then stops cleanly,
# which writes its counts beside the build's objects. Runs as root in private namespaces
# (bench/lib/netns.sh), with h2load as the client and scripts/pgo_upstream.py as the upstream.
set -euo pipefail
SCRIPTS=$(cd "$(dirname "$0")" && pwd)
source "$SCRIPTS/../bench/lib/netns.sh"
[[ $# -eq 1 ]] || { echo "usage: $0 INSTRUMENTED_TC_PROXY" >&2; exit 2; }
TC_BIN=$(realpath "$1")
bench_needs "$TC_BIN" h2load python3 openssl
netns_enter "$@"

NAME=train.test
netns_host "$NAME"
WORK=$NETNS_ROOT/work
mkdir -p "$WORK/www"
netns_cert "$NAME"
head -c 1024 /dev/urandom > "$WORK/www/small.bin"
head -c $((1024 * 1024)) /dev/urandom > "$WORK/www/large.bin"
echo '<!doctype html><title>train</title>' > "$WORK/www/index.html"
netns_spawn python3 "$SCRIPTS/pgo_upstream.py" 8081
netns_wait_port 8081
netns_site train "server_name $NAME
location /files/ {
    static $WORK/www
}
location / {
    proxy http://127.0.0.1:8081
}"

# Spawned like the upstream, so that a failed run stops it too.
netns_spawn "$TC_BIN" >"$WORK/tc.out" 2>&1
tc=$!
netns_wait_port 80
netns_wait_port 443

# load ARGS...: one h2load run; a request that fails spoils nothing but is worth a note.
load() {
  h2load "$@" | awk '/^requests:/ { if ($8 + 0 != $2 + 0) print "pgo-train: h2load " $0 > "/dev/stderr" }'
}
load --h1 -c16 -n30000 "http://$NAME/"
load -c16 -n30000 "https://$NAME/"
load -c8 -m8 -n20000 "https://$NAME/"
load --h1 -c16 -n20000 "http://$NAME/files/small.bin"
load -c16 -n20000 "https://$NAME/files/small.bin"
load --h1 -c4 -n2000 "http://$NAME/files/index.html"
load --h1 -c4 -n400 "http://$NAME/files/large.bin"
load -c4 -n400 "https://$NAME/files/large.bin"

kill -TERM "$tc"
wait "$tc" || { echo "pgo-train: tc-proxy did not stop cleanly" >&2; exit 1; }
# The namespace clean-up waits for the upstream, whose exit status is not ours.
set +e

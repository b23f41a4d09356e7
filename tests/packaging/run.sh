#!/usr/bin/env bash
# Checks what an operator gets: the Debian package and its contents, a source install under a
# prefix, the systemd unit, the manual page, the bash completion and the logrotate rules.
#
# Usage: tests/packaging/run.sh BUILD_DIR     (tc-proxy must already be built in BUILD_DIR)
# Prints one line per check and "N passed, M failed"; exits non-zero on any failure.
set -uo pipefail

if [[ $# -ne 1 || ! -f $1/CMakeCache.txt ]]; then
    echo "usage: $0 BUILD_DIR (a configured build tree with tc-proxy built)" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "ok   - $1"; }
fail() {
    failed=$((failed + 1))
    echo "FAIL - $1"
    [[ -n ${2:-} ]] && printf '%s\n' "$2" | sed 's/^/       /'
}
skip() { echo "skip - $1"; }
# check DESCRIPTION COMMAND...: passes when the command succeeds; shows its output otherwise.
check() {
    local desc=$1 out
    shift
    if out=$("$@" 2>&1); then pass "$desc"; else fail "$desc" "$out"; fi
}
# expect_eq DESCRIPTION EXPECTED ACTUAL
expect_eq() {
    if [[ $2 == "$3" ]]; then pass "$1"; else fail "$1" "expected: [$2]"$'\n'"actual:   [$3]"; fi
}
finish() {
    echo "$passed passed, $failed failed"
    ((failed == 0))
    exit
}

# --- package ---------------------------------------------------------------------------------

if ! out=$(cpack -G DEB -B "$work/pkg" --config "$build/CPackConfig.cmake" 2>&1); then
    fail "cpack builds the package" "$out"
    finish
fi
debs=("$work"/pkg/tc-proxy_*.deb)
if [[ ! -f ${debs[0]} ]]; then
    fail "cpack writes tc-proxy_<version>_<arch>.deb" "$(ls "$work/pkg")"
    finish
fi
deb=${debs[0]}
pass "cpack builds ${deb##*/}"

listing=$(dpkg-deb -c "$deb")
show_listing=0
# mode and path of each file the package must ship ("-" = any mode)
while read -r mode path; do
    line=$(awk -v p="./$path" '$NF == p' <<<"$listing")
    if [[ -z $line ]]; then
        fail "package holds /$path"
        show_listing=1
    elif [[ $mode != - && ${line%% *} != "$mode" ]]; then
        fail "package holds /$path with mode $mode" "$line"
    else
        pass "package holds /$path"
    fi
done <<'EOF'
-rwxr-xr-x usr/sbin/tc-proxy
-rw-r--r-- usr/lib/systemd/system/tc-proxy.service
-rw-r--r-- etc/logrotate.d/tc-proxy
-rw-r--r-- etc/default/tc-proxy
-rw-r--r-- usr/share/man/man8/tc-proxy.8.gz
-rw-r--r-- usr/share/bash-completion/completions/tc-proxy
-rw-r--r-- etc/tallowcrest-proxy/sites-available/example.test.conf
EOF
((show_listing)) && printf '%s\n' "$listing" | sed 's/^/       /'
if grep -q 'sites-enabled/.' <<<"$listing"; then
    fail "package enables no site" "$(grep sites-enabled <<<"$listing")"
else
    pass "package enables no site"
fi
expect_eq "package installs only under /etc and /usr" "" \
    "$(awk '{ print $6 }' <<<"$listing" | grep -v -E '^\./$|^\./(etc|usr)/' || true)"

expect_eq "package name" "tc-proxy" "$(dpkg-deb -f "$deb" Package)"
depends=$(dpkg-deb -f "$deb" Depends)
missing=""
for lib in libssl3 libnghttp2-14 libsystemd0 zlib1g libzstd1 libbrotli1 libhiredis0.14 libboost-url1.81.0 libboost-json1.81.0 media-types; do
    grep -qw -- "$lib" <<<"$depends" || missing+=" $lib"
done
expect_eq "package depends on the runtime libraries" "" "$missing"
# Every dependency name must exist and be installable beside the system's packages.
if command -v apt-get >/dev/null; then
    out=$(apt-get -s -o Debug::NoLocking=1 install "$deb" 2>&1)
    if grep -q '^Inst tc-proxy ' <<<"$out"; then
        pass "apt resolves the dependencies"
    else
        fail "apt resolves the dependencies" "$out"
    fi
else
    skip "apt dependency resolution (apt-get not installed)"
fi
# Every library the binary links directly must come from a declared dependency (what those
# libraries need in turn, their own packages declare).
# owner_of LIB: the package owning LIB, tried under the names merged /usr gives it.
owner_of() {
    local real candidate
    real=$(realpath "$1")
    for candidate in "$1" "$real" "${1#/usr}" "/usr${1#/usr}" "${real#/usr}" "/usr${real#/usr}"; do
        dpkg -S "$candidate" 2>/dev/null | head -1 | cut -d: -f1 && return 0
    done
    return 1
}
mkdir -p "$work/root"
dpkg-deb -x "$deb" "$work/root"
binary="$work/root/usr/sbin/tc-proxy"
if [[ -x $binary ]]; then
    unowned=""
    # Only the libraries the binary names itself: theirs are their packages' business.
    needed=$(objdump -p "$binary" | awk '$1 == "NEEDED" { print $2 }')
    [[ -n $needed ]] || unowned="(objdump found no NEEDED entries)"
    while read -r so; do
        pkg=$(owner_of "$so") || { unowned+=" (no package)$so"; continue; }
        grep -qw -- "$pkg" <<<"$depends" || unowned+=" $pkg($so)"
    done < <(ldd "$binary" | awk -v needed="$needed" '
        BEGIN { n = split(needed, list, "\n"); for (i = 1; i <= n; i++) direct[list[i]] = 1 }
        $3 ~ /^\// && ($1 in direct) { print $3 }')
    expect_eq "every linked library's package is a dependency" "" "$unowned"
fi

mkdir -p "$work/control"
dpkg-deb -e "$deb" "$work/control"
expect_eq "conffiles" $'/etc/default/tc-proxy\n/etc/logrotate.d/tc-proxy\n/etc/tallowcrest-proxy/sites-available/example.test.conf' \
    "$(sort "$work/control/conffiles")"
for script in postinst prerm postrm; do
    check "$script is an executable, valid shell script" \
        bash -c "test -x '$work/control/$script' && sh -n '$work/control/$script'"
done

# postinst, run for real inside a private mount namespace with empty /etc, /var/log and /run.
if [[ $(id -u) -eq 0 ]] && unshare --mount true 2>/dev/null; then
    # shellcheck disable=SC2016  # the inner script expands its own variables
    out=$(unshare --mount bash -c '
        set -e
        for d in /etc /var/log /run; do mount -t tmpfs tmpfs "$d"; done
        sh "$1" configure "" >/dev/null 2>&1
        stat -c "%a %n" /etc/tallowcrest-proxy /etc/tallowcrest-proxy/sites-available \
            /etc/tallowcrest-proxy/sites-enabled /etc/tallowcrest-proxy/certs \
            /var/log/tallowcrest-proxy
    ' _ "$work/control/postinst" 2>&1)
    expect_eq "postinst creates the directories" \
        "755 /etc/tallowcrest-proxy
755 /etc/tallowcrest-proxy/sites-available
755 /etc/tallowcrest-proxy/sites-enabled
700 /etc/tallowcrest-proxy/certs
755 /var/log/tallowcrest-proxy" "$out"
else
    skip "postinst run (needs root and unshare)"
fi

# --- source install under a prefix -------------------------------------------------------------

prefix="$work/prefix"
if out=$(cmake --install "$build" --prefix "$prefix" 2>&1); then
    pass "cmake --install into a prefix"
    outside=$(grep -v -- "^$prefix/" "$build/install_manifest.txt" || true)
    expect_eq "source install writes only under the prefix" "" "$outside"
    for path in sbin/tc-proxy lib/systemd/system/tc-proxy.service etc/logrotate.d/tc-proxy \
        etc/default/tc-proxy share/man/man8/tc-proxy.8.gz \
        share/bash-completion/completions/tc-proxy; do
        check "source install holds $path" test -f "$prefix/$path"
    done
    check "example site is left to the package" \
        test ! -e "$prefix/etc/tallowcrest-proxy/sites-available/example.test.conf"
    expect_eq "source install: unit starts the installed binary" \
        "ExecStart=$prefix/sbin/tc-proxy start" \
        "$(grep '^ExecStart=' "$prefix/lib/systemd/system/tc-proxy.service")"
    expect_eq "source install: unit reads the installed environment file" \
        "EnvironmentFile=-$prefix/etc/default/tc-proxy" \
        "$(grep '^EnvironmentFile=' "$prefix/lib/systemd/system/tc-proxy.service")"
else
    fail "cmake --install into a prefix" "$out"
fi

# --- systemd unit ------------------------------------------------------------------------------

unit="$work/root/usr/lib/systemd/system/tc-proxy.service"
exec_start=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
check "unit starts the packaged binary ($exec_start)" test -x "$work/root$exec_start"
# Settings an operator relies on, one "key=value" a line, each expected verbatim in the unit.
missing=""
while read -r setting; do
    grep -qxF -- "$setting" "$unit" || missing+=" $setting"
done <<'EOF'
Type=notify
NotifyAccess=all
ExecReload=/bin/kill -HUP $MAINPID
Restart=on-failure
LimitNOFILE=1048576
CapabilityBoundingSet=CAP_NET_BIND_SERVICE
ProtectSystem=strict
ReadWritePaths=/etc/tallowcrest-proxy /var/log/tallowcrest-proxy /run
NoNewPrivileges=yes
WantedBy=multi-user.target
EOF
expect_eq "unit has the service settings" "" "$missing"
if command -v systemd-analyze >/dev/null; then
    # A copy whose ExecStart points into the unpacked package; MANPATH lets the check of
    # Documentation= find the packaged manual page. Any output (a warning) counts as failure.
    mkdir -p "$work/unit"
    sed "s|^ExecStart=|ExecStart=$work/root|" "$unit" >"$work/unit/tc-proxy.service"
    if out=$(MANPATH="$work/root/usr/share/man" \
        systemd-analyze verify "$work/unit/tc-proxy.service" 2>&1) && [[ -z $out ]]; then
        pass "systemd-analyze verify"
    else
        fail "systemd-analyze verify" "$out"
    fi
else
    skip "systemd-analyze verify (systemd-analyze not installed)"
fi

# --- manual page -------------------------------------------------------------------------------

manpage="$work/root/usr/share/man/man8/tc-proxy.8.gz"
if out=$(MANWIDTH=80 man --warnings -l "$manpage" 2>&1 >"$work/man.txt") && [[ -z $out ]]; then
    pass "man renders the page without warnings"
else
    fail "man renders the page without warnings" "$out"
fi
missing=""
for word in NAME SYNOPSIS DESCRIPTION COMMANDS "SITE FILES" ENVIRONMENT FILES SIGNALS EXAMPLES \
    list enable disable create test check status certs reload logs dashboard \
    server_name redirect_http error_page allow deny redirect location proxy upstream static \
    index rate_limit max_body cache add_header websocket spa \
    TC_SSL_EMAIL TC_PROXY_TOKEN TC_STATS_PORT TC_ACME_DIRECTORY TC_ACME_BACKGROUND \
    TC_ACCESS_LOG_FORMAT TC_METRICS TC_HTTP3 TC_UPSTREAM_IDLE_PER_HOST TC_UPSTREAM_IDLE_TOTAL SIGHUP; do
    grep -qw -- "$word" "$work/man.txt" || missing+=" $word"
done
expect_eq "man page covers sections, commands, directives and variables" "" "$missing"

# --- bash completion ---------------------------------------------------------------------------

completion="$work/root/usr/share/bash-completion/completions/tc-proxy"
sites="$work/comp/available" enabled="$work/comp/enabled" logs="$work/comp/logs"
mkdir -p "$sites" "$enabled" "$logs"
touch "$sites/shop.test.conf" "$sites/api.test.conf" "$sites/notes.txt" "$logs/shop.test.log" \
    "$logs/blog.test.log" "$logs/blog.test.log.1"
ln -s "$sites/shop.test.conf" "$enabled/shop.test.conf"
ln -s "$sites/gone.conf" "$sites/dangling.conf"

# complete LINE: the sorted candidates for the last word of LINE (a trailing blank starts a
# new, empty word), as bash would offer them after the script's own "complete" line.
complete_line() {
    TC_COMPLETION_SITES_DIR=$sites TC_COMPLETION_ENABLED_DIR=$enabled \
        TC_COMPLETION_LOG_DIR=$logs bash --norc -c '
        source "$1" || exit 1
        func=$(complete -p tc-proxy | sed -n "s/.*-F \([^ ]*\) tc-proxy$/\1/p")
        [[ -n $func ]] || { echo "no completion registered for tc-proxy"; exit 1; }
        read -ra COMP_WORDS <<<"$2"
        [[ $2 == *" " ]] && COMP_WORDS+=("")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMP_LINE=$2 COMP_POINT=${#2}
        "$func" tc-proxy "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
        printf "%s\n" "${COMPREPLY[@]}" | sort | paste -sd" "
    ' _ "$completion" "$1" 2>&1
}
while IFS='|' read -r line expected; do
    expect_eq "completion of '$line'" "$expected" "$(complete_line "$line")"
done <<'EOF'
tc-proxy |certs check create dashboard disable enable list logs reload start status test
tc-proxy d|dashboard disable
tc-proxy st|start status
tc-proxy x|
tc-proxy enable |api.test dangling shop.test
tc-proxy enable s|shop.test
tc-proxy test a|api.test
tc-proxy check |api.test dangling shop.test
tc-proxy disable |shop.test
tc-proxy logs |blog.test shop.test
tc-proxy logs shop.test |
tc-proxy enable shop.test |
tc-proxy create |
tc-proxy list |
EOF
rm -rf "$work/comp"
expect_eq "completion with the directories missing" "" "$(complete_line "tc-proxy enable ")"

# --- logrotate ---------------------------------------------------------------------------------

rotate="$work/root/etc/logrotate.d/tc-proxy"
if command -v logrotate >/dev/null; then
    check "logrotate -d accepts the configuration" logrotate -d -s "$work/lr-state" "$rotate"

    expect_eq "logrotate rules move logs, never copy and truncate" "" \
        "$(grep copytruncate "$rotate" || true)"

    # The rules with this run's directory and pid file, against a stand-in for the server: a
    # process named tc-proxy that keeps its log open in append mode and, on SIGUSR1, opens the
    # path again, writes one line there and notes the signal.
    logdir="$work/lr-logs" pidfile="$work/lr.pid" signals="$work/lr-signals"
    mkdir -m 0755 "$logdir"
    sed -e "s|/var/log/tallowcrest-proxy|$logdir|" -e "s|/var/run/tallowcrest-proxy.pid|$pidfile|" \
        "$rotate" >"$work/lr.conf"
    chmod 0644 "$work/lr.conf"
    lr() { logrotate -v -f -s "$work/lr-state" "$work/lr.conf" 2>&1; }
    ln -s "$(command -v bash)" "$work/tc-proxy"
    # shellcheck disable=SC2016  # the stand-in expands its own variables
    "$work/tc-proxy" -c '
        exec 3>>"$1"
        trap '\''exec 3>>"$1"; echo "after rotation" >&3; echo USR1 >>"$2"'\'' USR1
        echo "before rotation" >&3
        : >"$2"
        while :; do sleep 0.05; done' _ "$logdir/shop.test.log" "$signals" &
    server=$!
    echo "blog" >"$logdir/blog.test.log"
    for _ in $(seq 50); do [[ -e $signals ]] && break; sleep 0.1; done
    printf %s "$server" >"$pidfile"
    if out=$(lr); then
        for _ in $(seq 50); do [[ -s $signals ]] && break; sleep 0.1; done
        sleep 0.3
        expect_eq "rotation keeps the lines in shop.test.log.1" "before rotation" \
            "$(cat "$logdir/shop.test.log.1" 2>&1)"
        expect_eq "after SIGUSR1 the server's next line starts a new shop.test.log" "after rotation" \
            "$(cat "$logdir/shop.test.log" 2>&1)"
        expect_eq "the server got SIGUSR1" "USR1" "$(cat "$signals")"
        expect_eq "one signal for all the logs rotated together" 1 \
            "$(grep -c 'running postrotate script' <<<"$out")"
    else
        fail "logrotate rotates the logs of a running server" "$out"
    fi
    kill "$server"
    wait "$server" 2>/dev/null

    # A pid file that names another program (left behind, its pid reused), holds no number, or
    # is missing: rotation succeeds and signals nobody.
    sleep 30 &
    other=$!
    for pid in "$other" "12x" ""; do
        echo "line" >>"$logdir/shop.test.log"
        if [[ -n $pid ]]; then printf %s "$pid" >"$pidfile"; else rm -f "$pidfile"; fi
        if out=$(lr) && kill -0 "$other"; then
            pass "rotation with pid file '${pid:-(none)}' signals nobody"
        else
            fail "rotation with pid file '${pid:-(none)}' signals nobody" "$out"
        fi
    done
    kill "$other"
else
    skip "logrotate checks (logrotate not installed)"
fi

finish

#!/usr/bin/env bash
# Filtering-proxy load: wrk against a local nginx directly and through vetreld (direct mode) with
# its filters on, for HTML pages of 10 KB and 200 KB of ordinary English text, with 16 connections
# and with 1. vetreld runs twice side by side: "filter" scores every text piece against the phrase
# set of bench/make_phrase_lists.py (10 categories, 7 000 phrases) and inserts etc/popup.js into
# every page; "filter+scan" does the same and also has every body scanned by a private clamd (a
# tiny signature database written here) before it is delivered. Prints one table of requests/s,
# MB/s (10^6 bytes, headers included), median and 99th-percentile latency, the ratios to nginx
# served directly in the same run, and for every run the requests that vetreld blocked. Prints
# figures only; asserts nothing.
#
#   bash bench/filter_load.sh [VETRELD] [SECONDS]
#
# VETRELD defaults to build/native/host/vetreld in the tree, SECONDS (each wrk run) to 10, or to
# FILTER_LOAD_SECONDS when set. vetreld logs at debug_level 1 (VETRELD_DEBUG_LEVEL overrides it);
# with FILTER_LOAD_LOGS set to a directory, the daemons' logs and the output of every wrk run are
# copied there at the end. Requests carry the header fields Chromium sends to a proxy
# (BENCH_HEADERS=keep-alive sends only "Connection: keep-alive" instead, as earlier versions did).
# wrk cannot use a proxy: for vetreld a small Lua script sends the absolute URL in the request line
# and points wrk at the proxy's port. Every other process and file the script starts or writes is
# removed at the end, also on Ctrl-C.
#
# Apart from the filters, vetreld runs its default configuration: the verdict cache is on and
# maxchild is 64 (FILTER_LOAD_CACHE=0 turns the cache off). FILTER_LOAD_PAGES, FILTER_LOAD_CONNECTIONS
# and FILTER_LOAD_TARGETS (defaults "10k 200k", "16 1", "direct filter filter+scan") run a part of
# the table; direct must come first for the ratios. FILTER_LOAD_FIRST_BYTE fetches of each page
# (default 50, 0: none) measure the time to its first and its last byte one fetch at a time. With the cache, nginx's Last-Modified
# lets a request after the first be answered from a clean verdict and relayed unexamined (and
# without the pop-up blocker); the examined column counts the responses that went on to the body
# relay, where they are scored (the level-1 "CONTENT TYPE:" record that routing writes for each),
# as a share of the run's responses. allowedweight is set far above what the pages score, so that scoring runs over
# the whole page and nothing is blocked; the blocked column counts the level-1 BLOCKED records of
# each run, and B/resp (wrk's bytes per response) shows that whole pages arrived.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
vetreld=${1:-$root/build/native/host/vetreld}
seconds=${2:-${FILTER_LOAD_SECONDS:-10}}
debug_level=${VETRELD_DEBUG_LEVEL:-1}
export PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin

bench_name=filter_load
# shellcheck source=bench/proxy_common.sh
. "$root/bench/proxy_common.sh"
require "$vetreld" nginx clamd wrk curl python3 cmp

# The scan file's path (VIRFILE_DIR, "scanfile.", the process id) must fit in 49 characters.
scan_dir=$work/scan/
if [ "${#scan_dir}" -gt 33 ]; then
    echo "the scan directory $scan_dir is longer than 33 characters; set TMPDIR to a shorter one" >&2
    exit 1
fi
# clamd opens the scan files by name under its own user. vetreld makes them readable by their
# owner and group only, so when clamd runs as clamav (run as root, it drops to that user: see
# start_clamd) the directory gives the files clamd's group, as an installation's does.
mkdir -p "$scan_dir"
chmod 0755 "$scan_dir"
if [ "$(id -u)" = 0 ] && getent group clamav >/dev/null; then
    chgrp clamav "$scan_dir"
    chmod 2750 "$scan_dir"
fi
umask 022

echo "generating the phrase set" >&2
python3 "$root/bench/make_phrase_lists.py" "$work/phrases" >&2

# Pages of the English text of make_phrase_lists.py.
write_filter_pages "${FILTER_LOAD_PAGES:-10k 200k}"

# The anti-virus test string, written in two halves so that this file is not itself a sample.
# shellcheck disable=SC2016
eicar='X5O!P%@AP[4\PZX54(P^)7CC)7}$EI''CAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'
printf '%s' "$eicar" >"$work/www/infected.bin"

nginx_http_extra='types { text/html html; }'
start_nginx

# One state root per vetreld: the sample templates and the phrase files.
setup_root() {
    local dir=$1
    mkdir -p "$dir/opt/Korvane/etc/vetrel" "$dir/opt/Korvane/var/run"
    cp "$root"/etc/vetrel/* "$dir/opt/Korvane/etc/vetrel/"
    cp "$work"/phrases/opt/Korvane/etc/vetrel/*.phrase "$dir/opt/Korvane/etc/vetrel/"
}

# Writes the configuration of one vetreld: content checking and pop-up blocking on, then the
# lines given.
write_config() {
    local name=$1 port=$2
    shift 2
    {
        echo "listen_address = 127.0.0.1"
        echo "listen_port = $port"
        echo "vetrel_root = $work/root-$name"
        echo "debug_log = $work/vetreld-$name.log"
        echo "debug_level = $debug_level"
        echo "popup_script = $root/etc/popup.js"
        echo "blockpopup = 1"
        echo "contentcheck = 1"
        while read -r category; do
            echo "phrase_category = $category $category"
        done <"$work/phrases/categories.txt"
        echo "allowedweight = 1000000000"
        [ "${FILTER_LOAD_CACHE:-1}" = 1 ] || echo "disableCache = 1"
        printf '%s\n' "$@"
    } >"$work/vetreld-$name.conf"
}

# A private clamd on the root's TOVAC socket, with a database of one signature (the test string).
# Run as root it drops to the clamav user, as the packaged daemon does, so its files must be that
# user's to read.
start_clamd() {
    local dir=$1 socket=$2 user=""
    mkdir -p "$work/clamd-db"
    printf 'FilterLoad.Eicar:0:*:%s\n' "$(printf '%s' "$eicar" | od -An -tx1 | tr -d ' \n')" \
        >"$work/clamd-db/filter-load.ndb"
    : >"$work/clamd.log"
    if [ "$(id -u)" = 0 ] && id clamav >/dev/null 2>&1; then
        user=clamav
        chown clamav "$work/clamd.log" "$dir"
    fi
    cat >"$work/clamd.conf" <<EOF
Foreground yes
LocalSocket $socket
DatabaseDirectory $work/clamd-db
LogFile $work/clamd.log
EOF
    [ -z "$user" ] || echo "User $user" >>"$work/clamd.conf"
    start clamd clamd --config-file="$work/clamd.conf"
    clamd_pid=$last_pid
    for _ in $(seq 600); do
        if python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])' \
            "$socket" 2>/dev/null; then
            clamd_user=${user:-$(id -un)}
            return 0
        fi
        if ! kill -0 "$clamd_pid" 2>/dev/null; then
            echo "clamd ended before it listened:" >&2
            cat "$work/clamd.out" "$work/clamd.log" >&2 || true
            exit 1
        fi
        sleep 0.1
    done
    echo "clamd did not listen on $socket in time" >&2
    exit 1
}

read -r -a targets <<<"${FILTER_LOAD_TARGETS:-direct filter filter+scan}"
declare -A target_port=([direct]=$nginx_port)
for target in filter filter+scan; do
    setup_root "$work/root-$target"
    target_port[$target]=$(free_port)
done
write_config filter "${target_port[filter]}"
write_config filter+scan "${target_port[filter+scan]}" "virusscan = 1" "DoClamScan = 1" \
    "VIRFILE_DIR = $scan_dir"
run_dir=$work/root-filter+scan/opt/Korvane/var/run
start_clamd "$run_dir" "$run_dir/tovacd.sock"
for target in filter filter+scan; do
    start "vetreld-$target" "$vetreld" -f -c "$work/vetreld-$target.conf"
    wait_port "vetreld-$target" "${target_port[$target]}" "$last_pid"
done

# Every page must arrive through each vetreld whole, with the pop-up blocker inserted, before it is
# measured.
for target in filter filter+scan; do
    for page in "${pages[@]}"; do
        curl -sS --noproxy '' --max-time 30 -x "http://127.0.0.1:${target_port[$target]}" \
            -o "$work/$page-$target.got" "http://127.0.0.1:$nginx_port/$page.html"
        if ! cmp -s "$work/$page-$target.got" "$work/$page.expected"; then
            echo "$target did not deliver $page.html with the pop-up blocker inserted:" >&2
            cmp "$work/$page-$target.got" "$work/$page.expected" >&2 || true
            tail -n 20 "$work/vetreld-$target.log" >&2
            exit 1
        fi
    done
done
# clamd must really be asked: a download of the test string is answered with the block page.
curl -sS --noproxy '' --max-time 30 -x "http://127.0.0.1:${target_port[filter+scan]}" \
    -o "$work/infected.got" "http://127.0.0.1:$nginx_port/infected.bin"
if ! grep -q 'Content is infected' "$work/infected.got"; then
    echo "filter+scan did not block the download of the test string:" >&2
    tail -n 20 "$work/vetreld-filter+scan.log" "$work/clamd.log" >&2
    exit 1
fi

blocked_records() {
    grep -c 'STATUS:BLOCKED' "$1" 2>/dev/null || true
}
scored_records() {
    grep -c ',CONTENT TYPE:' "$1" 2>/dev/null || true
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
rows=()
total_blocked=0
declare -A direct_rps direct_mbs
for page in "${pages[@]}"; do
    for connections in ${FILTER_LOAD_CONNECTIONS:-16 1}; do
        threads=$((connections < 2 ? 1 : 2))
        for target in "${targets[@]}"; do
            write_wrk_script "$page" "$target" "$page.html"
            blocked_before=0
            scored_before=0
            if [ "$target" != direct ]; then
                blocked_before=$(blocked_records "$work/vetreld-$target.log")
                scored_before=$(scored_records "$work/vetreld-$target.log")
            fi
            wrk_out=$work/wrk-$page-$connections-$target.out
            wrk -t "$threads" -c "$connections" -d "${seconds}s" --timeout 10s \
                -s "$work/$page-$target.lua" "http://127.0.0.1:${target_port[$target]}/" \
                >"$wrk_out" 2>&1 &
            wrk_pid=$!
            pids+=("$wrk_pid")
            wait "$wrk_pid" || true
            result=$(grep '^RESULT ' "$wrk_out" || true)
            if [ -z "$result" ]; then
                echo "wrk failed for $page, $connections connections, $target:" >&2
                cat "$wrk_out" >&2
                exit 1
            fi
            read -r _ requests bytes micros p50 p99 read_errors errors <<<"$result"
            blocked=-
            examined=-
            if [ "$target" != direct ]; then
                blocked=$(( $(blocked_records "$work/vetreld-$target.log") - blocked_before ))
                total_blocked=$((total_blocked + blocked))
                scored=$(( $(scored_records "$work/vetreld-$target.log") - scored_before ))
                examined=$(awk -v s="$scored" -v r="$requests" 'BEGIN { printf "%.0f%%", (r > 0 ? 100 * s / r : 0) }')
            fi
            rps=$(awk -v r="$requests" -v us="$micros" 'BEGIN { printf "%.1f", r / (us / 1e6) }')
            mbs=$(awk -v b="$bytes" -v us="$micros" 'BEGIN { printf "%.2f", b / 1e6 / (us / 1e6) }')
            per_response=$(awk -v b="$bytes" -v r="$requests" 'BEGIN { printf "%.0f", (r > 0 ? b / r : 0) }')
            if [ "$target" = direct ]; then
                direct_rps[$page-$connections]=$rps
                direct_mbs[$page-$connections]=$mbs
            fi
            ratio_rps=$(awk -v a="$rps" -v d="${direct_rps[$page-$connections]}" \
                'BEGIN { printf "%.1f%%", (d > 0 ? 100 * a / d : 0) }')
            ratio_mbs=$(awk -v a="$mbs" -v d="${direct_mbs[$page-$connections]}" \
                'BEGIN { printf "%.1f%%", (d > 0 ? 100 * a / d : 0) }')
            rows+=("$(printf '%-5s %5s  %-11s %10s %9s %9.2f %9.2f %8s %8s %7s %8s %7s %7s %7s' "$page" \
                "$connections" "$target" "$rps" "$mbs" "$(awk -v u="$p50" 'BEGIN { print u / 1000 }')" \
                "$(awk -v u="$p99" 'BEGIN { print u / 1000 }')" "$ratio_rps" "$ratio_mbs" \
                "$per_response" "$examined" "$blocked" "$read_errors" "$errors")")
            echo "measured: $page, $connections connections, $target" >&2
        done
    done
done
# Time to the first byte and to the last, one fetch after another on a new connection each: a
# judged page is held until it is judged, so its first byte waits for the scoring of the page.
fetches=${FILTER_LOAD_FIRST_BYTE:-50}
first_byte_rows=()
quantile() {
    sort -n | awk -v q="$1" '{ v[NR] = $1 } END { i = int(q * NR + 0.999); if (i < 1) i = 1; printf "%.2f", v[i] * 1000 }'
}
if [ "$fetches" -gt 0 ]; then
    for page in "${pages[@]}"; do
        for target in "${targets[@]}"; do
            proxy=()
            [ "$target" = direct ] || proxy=(-x "http://127.0.0.1:${target_port[$target]}")
            : >"$work/first-byte.txt"
            for _ in $(seq "$fetches"); do
                curl -sS --noproxy '' --max-time 30 "${proxy[@]}" -o /dev/null \
                    -w '%{time_starttransfer} %{time_total}\n' \
                    "http://127.0.0.1:$nginx_port/$page.html" >>"$work/first-byte.txt"
            done
            first_byte_rows+=("$(printf '%-5s %-11s %9s %9s %9s %9s' "$page" "$target" \
                "$(cut -d' ' -f1 "$work/first-byte.txt" | quantile 0.5)" \
                "$(cut -d' ' -f1 "$work/first-byte.txt" | quantile 0.9)" \
                "$(cut -d' ' -f2 "$work/first-byte.txt" | quantile 0.5)" \
                "$(cut -d' ' -f2 "$work/first-byte.txt" | quantile 0.9)")")
        done
    done
fi
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
if [ -n "${FILTER_LOAD_LOGS:-}" ]; then
    mkdir -p "$FILTER_LOAD_LOGS"
    cp "$work"/vetreld-*.log "$work"/vetreld-*.out "$work/clamd.log" "$work"/wrk-*.out \
        "$FILTER_LOAD_LOGS/"
fi

echo "filter_load: wrk ${seconds}s per run on $(nproc) cores; $(nginx -v 2>&1 | sed 's/.*version: //'), $(clamd --version | cut -d/ -f1), $(wrk --version 2>&1 | head -n 1 | cut -d' ' -f1-2)"
echo "vetreld: $vetreld (direct mode, debug_level $debug_level, default configuration: maxchild 64, verdict cache $([ "${FILTER_LOAD_CACHE:-1}" = 1 ] && echo on || echo off))"
echo "request header: $(headers_label)"
echo "filter: contentcheck 1 with $(wc -l <"$work/phrases/categories.txt") categories and" \
    "$(cat "$work"/phrases/opt/Korvane/etc/vetrel/*.phrase | wc -l) phrases, allowedweight 1000000000," \
    "blockpopup 1 (etc/popup.js, $(wc -c <"$root/etc/popup.js") bytes)"
echo "filter+scan: the same with virusscan 1, DoClamScan 1, startScanSize 0, VIRFILE_DIR $scan_dir;" \
    "clamd as $clamd_user on the root's tovacd.sock, one-signature database"
echo "pages: text/html of exactly 10240 and 204800 bytes of English text; each arrived through both" \
    "vetrelds byte for byte with the pop-up blocker after its html tag (checked with curl first)"
if [ "$total_blocked" = 0 ]; then
    echo "blocked: no request was blocked in any run"
else
    echo "blocked: $total_blocked requests were blocked (see the blocked column)"
fi
echo "load average before: $load_before, after: $load_after"
echo "reproduce: BENCH_HEADERS=${BENCH_HEADERS:-browser} FILTER_LOAD_CACHE=${FILTER_LOAD_CACHE:-1} VETRELD_DEBUG_LEVEL=$debug_level bash bench/filter_load.sh $vetreld $seconds"
echo
printf '%-5s %5s  %-11s %10s %9s %9s %9s %8s %8s %7s %8s %7s %7s %7s\n' page conns target 'req/s' 'MB/s' \
    'p50 ms' 'p99 ms' 'req/s %' 'MB/s %' 'B/resp' examined blocked closed errors
printf '%s\n' "${rows[@]}"
echo
echo "req/s % and MB/s %: the target's figure as a share of nginx served directly with the same page and connections."
echo "B/resp: bytes received per response, headers included: the page, plus $(wc -c <"$root/etc/popup.js") bytes of pop-up blocker"
echo "  through vetreld (with 16 connections a little more: wrk also counts the responses still arriving"
echo "  when the run ends)."
echo "examined: responses that went on to the body relay and its scoring (level-1 CONTENT TYPE records) per response."
echo "blocked: the run's level-1 STATUS:BLOCKED records in the daemon's debug log."
echo "closed: wrk's read errors, which count a connection that the proxy closed while wrk waited for"
echo "  the next response on it."
echo "errors: wrk's connect, write, time-out and non-2xx counts added up."
if [ "${#first_byte_rows[@]}" -gt 0 ]; then
    echo
    echo "first byte and last byte, ms, over $fetches fetches one after another, each on a new connection (curl):"
    printf '%-5s %-11s %9s %9s %9s %9s\n' page target 'first p50' 'first p90' 'last p50' 'last p90'
    printf '%s\n' "${first_byte_rows[@]}"
fi

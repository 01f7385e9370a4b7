#!/usr/bin/env bash
# Whole-proxy load: wrk against a local nginx directly and through vetreld (direct mode), tinyproxy
# and Squid (caching off), for pages of 10 KB, 200 KB and 5 MB, with 16 connections and with 1.
# Prints one table of requests/s, MB/s (10^6 bytes, headers included), median and 99th-percentile
# latency and the ratios to nginx served directly. Prints figures only; asserts nothing.
#
#   bash bench/proxy_load.sh [VETRELD] [SECONDS]
#
# VETRELD defaults to build/native/host/vetreld in the tree, SECONDS (each wrk run) to 10, or to
# PROXY_LOAD_SECONDS when set. vetreld logs at debug_level 1 (VETRELD_DEBUG_LEVEL overrides it):
# one record per request. PROXY_LOAD_PAGES picks pages (default "10k 200k 5m"). Requests carry the
# header fields Chromium sends to a proxy (BENCH_HEADERS=keep-alive sends only "Connection:
# keep-alive" instead, as earlier versions did). wrk cannot use a proxy: for the proxies a small
# Lua script sends the absolute URL in the request line and points wrk at the proxy's port. Every
# process and file the script starts or writes is removed at the end, also on Ctrl-C.
#
# vetreld runs as a pass-through proxy, like the others (no list, content or virus checks), with
# the rest of its default configuration: the verdict cache is on and maxchild is 64.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
vetreld=${1:-$root/build/native/host/vetreld}
seconds=${2:-${PROXY_LOAD_SECONDS:-10}}
debug_level=${VETRELD_DEBUG_LEVEL:-1}
export PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin

bench_name=proxy_load
# shellcheck source=bench/proxy_common.sh
. "$root/bench/proxy_common.sh"
require "$vetreld" nginx squid tinyproxy wrk curl python3

read -r -a pages <<<"${PROXY_LOAD_PAGES:-10k 200k 5m}"
declare -A page_bytes=([10k]=10240 [200k]=204800 [5m]=5242880)
mkdir -p "$work/www" "$work/vetrel-root/opt/Korvane/etc/vetrel"
for page in "${pages[@]}"; do
    head -c "${page_bytes[$page]}" /dev/urandom >"$work/www/$page.bin"
done

start_nginx

vetreld_port=$(free_port)
cp "$root"/etc/vetrel/* "$work/vetrel-root/opt/Korvane/etc/vetrel/"
cat >"$work/vetreld.conf" <<EOF
listen_address = 127.0.0.1
listen_port = $vetreld_port
vetrel_root = $work/vetrel-root
debug_log = $work/vetreld.log
debug_level = $debug_level
EOF
start vetreld "$vetreld" -f -c "$work/vetreld.conf"
wait_port vetreld "$vetreld_port" "$last_pid"

tinyproxy_port=$(free_port)
cat >"$work/tinyproxy.conf" <<EOF
Port $tinyproxy_port
Listen 127.0.0.1
Timeout 60
MaxClients 256
Allow 127.0.0.1
LogLevel Warning
LogFile "$work/tinyproxy.log"
PidFile "$work/tinyproxy.pid"
EOF
start tinyproxy tinyproxy -d -c "$work/tinyproxy.conf"
wait_port tinyproxy "$tinyproxy_port" "$last_pid"

squid_port=$(free_port)
{
    echo "http_port 127.0.0.1:$squid_port"
    squid_common_config proxy-load
} >"$work/squid.conf"
start squid squid -N -f "$work/squid.conf"
wait_port squid "$squid_port" "$last_pid"

targets=(direct vetreld tinyproxy squid)
declare -A target_port=([direct]=$nginx_port [vetreld]=$vetreld_port [tinyproxy]=$tinyproxy_port
                        [squid]=$squid_port)

# Every proxy must deliver a page whole before it is measured.
check_page=${pages[0]}
for target in vetreld tinyproxy squid; do
    got=$(curl -sS --noproxy '' --max-time 30 -x "http://127.0.0.1:${target_port[$target]}" \
        -o /dev/null -w '%{size_download}' "http://127.0.0.1:$nginx_port/$check_page.bin")
    if [ "$got" != "${page_bytes[$check_page]}" ]; then
        echo "$target delivered $got bytes of ${page_bytes[$check_page]}" >&2
        exit 1
    fi
done

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
rows=()
declare -A direct_rps direct_mbs
for page in "${pages[@]}"; do
    for connections in 16 1; do
        threads=$((connections < 2 ? 1 : 2))
        for target in "${targets[@]}"; do
            write_wrk_script "$page" "$target" "$page.bin"
            wrk -t "$threads" -c "$connections" -d "${seconds}s" --timeout 10s \
                -s "$work/$page-$target.lua" "http://127.0.0.1:${target_port[$target]}/" \
                >"$work/wrk.out" 2>&1 &
            wrk_pid=$!
            pids+=("$wrk_pid")
            wait "$wrk_pid" || true
            result=$(grep '^RESULT ' "$work/wrk.out" || true)
            if [ -z "$result" ]; then
                echo "wrk failed for $page, $connections connections, $target:" >&2
                cat "$work/wrk.out" >&2
                exit 1
            fi
            read -r _ requests bytes micros p50 p99 read_errors errors <<<"$result"
            rps=$(awk -v r="$requests" -v us="$micros" 'BEGIN { printf "%.1f", r / (us / 1e6) }')
            mbs=$(awk -v b="$bytes" -v us="$micros" 'BEGIN { printf "%.2f", b / 1e6 / (us / 1e6) }')
            if [ "$target" = direct ]; then
                direct_rps[$page-$connections]=$rps
                direct_mbs[$page-$connections]=$mbs
            fi
            ratio_rps=$(awk -v a="$rps" -v d="${direct_rps[$page-$connections]}" \
                'BEGIN { printf "%.1f%%", (d > 0 ? 100 * a / d : 0) }')
            ratio_mbs=$(awk -v a="$mbs" -v d="${direct_mbs[$page-$connections]}" \
                'BEGIN { printf "%.1f%%", (d > 0 ? 100 * a / d : 0) }')
            rows+=("$(printf '%-5s %5s  %-9s %10s %9s %9.2f %9.2f %9s %9s %7s %7s' "$page" \
                "$connections" "$target" "$rps" "$mbs" "$(awk -v u="$p50" 'BEGIN { print u / 1000 }')" \
                "$(awk -v u="$p99" 'BEGIN { print u / 1000 }')" "$ratio_rps" "$ratio_mbs" "$read_errors" "$errors")")
            echo "measured: $page, $connections connections, $target" >&2
        done
    done
done

echo "proxy_load: wrk ${seconds}s per run on $(nproc) cores; $(nginx -v 2>&1 | sed 's/.*version: //'), $(squid -v | head -n 1 | sed 's/ Version /\//'), $(tinyproxy -v 2>&1 | head -n 1), $(wrk --version 2>&1 | head -n 1 | cut -d' ' -f1-2)"
echo "vetreld: $vetreld (direct mode, default configuration: verdict cache on, maxchild 64; debug_level $debug_level, -f: its log also goes to a file as standard error)"
echo "request header: $(headers_label)"
echo "Squid: caching off, access log on; tinyproxy: no upstream, LogLevel Warning (at Info it fsyncs several lines per request)"
echo "load average before: $load_before, after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "reproduce: BENCH_HEADERS=${BENCH_HEADERS:-browser} VETRELD_DEBUG_LEVEL=$debug_level bash bench/proxy_load.sh $vetreld $seconds"
echo
printf '%-5s %5s  %-9s %10s %9s %9s %9s %9s %9s %7s %7s\n' page conns target 'req/s' 'MB/s' \
    'p50 ms' 'p99 ms' 'req/s %' 'MB/s %' closed errors
printf '%s\n' "${rows[@]}"
echo
echo "req/s % and MB/s %: the target's figure as a share of nginx served directly with the same page and connections."
echo "closed: wrk's read errors, which count a connection that the proxy closed while wrk waited for"
echo "  the next response on it (tinyproxy closes after each response without Connection: close)."
echo "errors: wrk's connect, write, time-out and non-2xx counts added up."

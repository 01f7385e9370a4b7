#!/usr/bin/env bash
# What a connection costs vetreld when the black lists are big: vetreld loads the list set of
# bench/make_list_set.py (20 categories, 2 000 000 domains, 2 000 000 URLs, 20 000 patterns, with
# the white, ad-server and pop-up lists), then wrk with one connection fetches a 1 KB page from a
# local nginx through it, first with a new process forked for every connection
# (child_connections = 1), then with processes that serve connection after connection
# (child_connections = 100). nginx closes after each response to the proxy's HTTP/1.0 request,
# so every request is a new connection. Prints requests/s, median latency, the daemon's resident
# memory and the time per connection that forking adds. Prints figures only; asserts nothing.
#
#   bash bench/fork_cost.sh [VETRELD] [LIST_SET] [SECONDS]
#
# VETRELD defaults to build/native/host/vetreld; LIST_SET to a set generated here (a minute or
# two); SECONDS (each wrk run) to 10.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
vetreld=${1:-$root/build/native/host/vetreld}
list_set=${2:-}
seconds=${3:-10}
export PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin

bench_name=fork_cost
# shellcheck source=bench/proxy_common.sh
. "$root/bench/proxy_common.sh"
require "$vetreld" nginx wrk python3

if [ -z "$list_set" ]; then
    list_set=$work/lists
    echo "generating the list set in $list_set" >&2
    python3 "$root/bench/make_list_set.py" "$list_set" >&2
fi
config_dir=$list_set/opt/Korvane/etc/vetrel
# The block pages come from the sample templates.
cp "$root"/etc/vetrel/*template* "$config_dir/"

mkdir -p "$work/www"
head -c 1024 /dev/urandom >"$work/www/page.bin"
start_nginx

categories=()
while read -r name; do
    categories+=("blacklist_category = $name $name")
done <"$list_set/categories.txt"

cat >"$work/page.lua" <<EOF
wrk.path = "http://127.0.0.1:$nginx_port/page.bin"
wrk.headers["Host"] = "127.0.0.1:$nginx_port"
done = function(summary, latency, requests)
    io.write(string.format("RESULT %d %d %.0f\\n", summary.requests, summary.duration,
        latency:percentile(50)))
end
EOF

rows=()
declare -A per_request_us
for per_process in 1 100; do
    port=$(free_port)
    {
        echo "listen_address = 127.0.0.1"
        echo "listen_port = $port"
        echo "child_connections = $per_process"
        echo "vetrel_root = $list_set"
        echo "debug_log = $work/vetreld-$per_process.log"
        echo "debug_level = 1"
        echo "urlcheck = 1"
        printf '%s\n' "${categories[@]}"
        echo "enable_whitelist = 1"
        echo "blockad = 1"
        echo "blockpopup = 1"
        echo "popup_script = $root/etc/popup.js"
    } >"$work/vetreld-$per_process.conf"
    loading_started=$(date +%s.%N)
    start "vetreld-$per_process" "$vetreld" -f -c "$work/vetreld-$per_process.conf"
    daemon_pid=$last_pid
    wait_port "vetreld-$per_process" "$port" "$daemon_pid"
    load_seconds=$(awk -v a="$loading_started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
    rss_mib=$(awk '/^VmRSS/ { printf "%.0f", $2 / 1024 }' "/proc/$daemon_pid/status")

    wrk -t 1 -c 1 -d "${seconds}s" --timeout 10s -s "$work/page.lua" "http://127.0.0.1:$port/" \
        >"$work/wrk.out" 2>&1 || true
    result=$(grep '^RESULT ' "$work/wrk.out" || true)
    if [ -z "$result" ]; then
        echo "wrk failed against vetreld with child_connections $per_process:" >&2
        cat "$work/wrk.out" >&2
        exit 1
    fi
    read -r _ requests micros p50 <<<"$result"
    rps=$(awk -v r="$requests" -v us="$micros" 'BEGIN { printf "%.1f", r / (us / 1e6) }')
    per_request_us[$per_process]=$(awk -v r="$requests" -v us="$micros" 'BEGIN { printf "%.0f", us / r }')
    rows+=("$(printf '%17s %10s %9.2f %12s %10s' "$per_process" "$rps" \
        "$(awk -v u="$p50" 'BEGIN { print u / 1000 }')" "$rss_mib" "$load_seconds")")
    kill "$daemon_pid"
    wait "$daemon_pid" 2>/dev/null || true
    echo "measured: child_connections $per_process" >&2
done

echo "fork_cost: wrk -c 1 for ${seconds}s per run on $(nproc) cores, 1 KB page from nginx, vetreld debug_level 1"
echo "list set: $list_set ($(wc -l <"$list_set/categories.txt") categories)"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "reproduce: bash bench/fork_cost.sh $vetreld $list_set $seconds"
echo
printf '%17s %10s %9s %12s %10s\n' child_connections 'req/s' 'p50 ms' 'daemon MiB' 'start s'
printf '%s\n' "${rows[@]}"
echo
echo "a fork per connection adds $(( ${per_request_us[1]} - ${per_request_us[100]} )) us to each connection" \
    "(${per_request_us[1]} us against ${per_request_us[100]} us per request)"

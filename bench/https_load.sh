#!/usr/bin/env bash
# Inspected-HTTPS load: bench/https_load_client against a local nginx serving HTTPS directly
# ("direct"), through vetreld with tls_inspect and its filters on ("vetreld": the "filter" row of
# bench/filter_load.sh, 10 categories and 7 000 phrases, the pop-up blocker) and through Squid
# bumping every tunnel with caching off ("squid"), for HTML pages of 10 KB and 200 KB of ordinary
# English text, with 16 connections and with 1. Every connection sends CONNECT to the proxy (or
# connects to nginx), completes TLS with SNI, verifying the certificate against the proxy's CA (or
# the origin's), and then sends keep-alive GETs. A second table counts handshakes: every request on
# a new connection (new CONNECT, new handshake, closed by the client after the response), 16
# connections, first with full handshakes, then with the client offering the session of its
# previous connection. Prints requests/s, MB/s (10^6 bytes, headers included), median and
# 99th-percentile latency, the ratios to nginx served directly in the same run, and the CPU time
# that each target's own processes spent per response. Prints figures only; asserts nothing.
#
#   bash bench/https_load.sh [VETRELD] [SECONDS]
#
# VETRELD defaults to build/native/host/vetreld in the tree, SECONDS (each run) to 10, or to
# HTTPS_LOAD_SECONDS when set; the client is https_load_client beside it in the same build's
# bench/ (build with -DVETREL_BENCH=ON), or HTTPS_LOAD_CLIENT. vetreld logs at debug_level 1
# (VETRELD_DEBUG_LEVEL overrides it). The verdict cache is on as in vetreld's default
# configuration (HTTPS_LOAD_CACHE=0 turns it off, as FILTER_LOAD_CACHE does for filter_load.sh).
# HTTPS_LOAD_PAGES, HTTPS_LOAD_CONNECTIONS and HTTPS_LOAD_TARGETS (defaults "10k 200k", "16 1",
# "direct vetreld squid") run a part of the table, direct first for the ratios;
# HTTPS_LOAD_HANDSHAKES=0 leaves out the handshake table. With HTTPS_LOAD_LOGS set to a directory, the daemons' logs and the
# output of every client run are copied there at the end. Requests carry the header fields Chromium
# sends to a site (BENCH_HEADERS=keep-alive sends only "Connection: keep-alive").
#
# nginx serves TLS 1.3 as well as 1.2 (Debian's 1.22 offers only up to 1.2 by default). All the
# TLS peers run with OPENSSL_CONF on an empty file, OpenSSL's built-in defaults (X25519 first),
# whatever the machine's openssl.cnf says (HTTPS_LOAD_OPENSSL_CONF names another file).
# The origin is named localhost (a certificate needs a name for SNI): the proxies find it in
# /etc/hosts, and Squid's resolver, should it ask, asks 127.0.0.1. nginx keeps a client connection
# for 100 000 requests (not its default 1 000), so that a run measures kept connections only.
# nginx runs one worker, as in the other whole-proxy benchmarks: where it is the bottleneck of
# the direct row and of the proxied one alike, the CPU column tells the targets apart.
# Squid: one process, caching off, its access log on, certificates minted by its
# security_file_certgen helper (a database of its own in the work directory), the origin verified
# against the origin's CA (tls_outgoing_options cafile). Every process and file the script starts
# or writes is removed at the end, also on Ctrl-C.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
vetreld=${1:-$root/build/native/host/vetreld}
seconds=${2:-${HTTPS_LOAD_SECONDS:-10}}
client=${HTTPS_LOAD_CLIENT:-$(dirname "$(dirname "$vetreld")")/bench/https_load_client}
debug_level=${VETRELD_DEBUG_LEVEL:-1}
cache=${HTTPS_LOAD_CACHE:-1}
export PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin
certgen=/usr/lib/squid/security_file_certgen

bench_name=https_load
# shellcheck source=bench/proxy_common.sh
. "$root/bench/proxy_common.sh"
require "$vetreld" nginx squid openssl curl python3 cmp
headers_label >/dev/null
if [ ! -x "$client" ]; then
    echo "no https_load_client at $client (configure with -DVETREL_BENCH=ON and build it, or set HTTPS_LOAD_CLIENT)" >&2
    exit 1
fi
if ! squid -v | grep -q -- '--with-openssl'; then
    echo "this Squid has no OpenSSL and cannot bump TLS (Debian's squid-openssl has; scripts/setup installs it)" >&2
    exit 1
fi
if [ ! -x "$certgen" ]; then
    echo "no $certgen (Debian's squid-openssl has it)" >&2
    exit 1
fi
umask 022
# Every TLS peer here (nginx, vetreld, Squid, its helper, the client, curl) runs on OpenSSL's own
# defaults, not on what a machine's openssl.cnf prefers: one that puts P-384 first, say, makes each
# side's key exchange cost more than the rest of its handshake, which no browser would ask for.
if [ -n "${HTTPS_LOAD_OPENSSL_CONF:-}" ]; then
    export OPENSSL_CONF=$HTTPS_LOAD_OPENSSL_CONF
else
    : >"$work/openssl.cnf"
    export OPENSSL_CONF=$work/openssl.cnf
fi

echo "generating the phrase set" >&2
python3 "$root/bench/make_phrase_lists.py" "$work/phrases" >&2

write_filter_pages "${HTTPS_LOAD_PAGES:-10k 200k}"

# The origin's CA and its leaf for localhost, as a site's would be (EC P-256, as the proxies'
# leaves are, so that no side pays for RSA); Squid's CA the same way.
make_ca() {
    local name=$1 subject=$2
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$subject" \
        -days 2 -keyout "$work/$name.key" -out "$work/$name.crt" \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
        2>/dev/null
}
make_ca origin-ca "Bench origin CA"
printf 'subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    >"$work/origin.ext"
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost \
    -keyout "$work/origin.key" -out "$work/origin.csr" 2>/dev/null
openssl x509 -req -in "$work/origin.csr" -days 1 -extfile "$work/origin.ext" -CA "$work/origin-ca.crt" \
    -CAkey "$work/origin-ca.key" -CAcreateserial -out "$work/origin.crt" 2>/dev/null
make_ca squid-ca "Bench Squid CA"
# Squid reads its CA key after it has dropped to its own user.
chmod 0644 "$work/squid-ca.key"

tls_port=$(free_port)
nginx_http_extra="types { text/html html; }
    keepalive_requests 100000;
    server {
        listen 127.0.0.1:$tls_port ssl;
        ssl_certificate $work/origin.crt;
        ssl_certificate_key $work/origin.key;
        ssl_protocols TLSv1.2 TLSv1.3;
        root $work/www;
    }"
start_nginx
wait_port nginx "$tls_port" "$last_pid"
declare -A target_pid=([direct]=$last_pid)

# vetreld: the filter row of filter_load.sh, inspecting every tunnel with a CA of --make-ca.
vetreld_port=$(free_port)
mkdir -p "$work/root/opt/Korvane/etc/vetrel" "$work/root/opt/Korvane/var/run"
cp "$root"/etc/vetrel/* "$work/root/opt/Korvane/etc/vetrel/"
cp "$work"/phrases/opt/Korvane/etc/vetrel/*.phrase "$work/root/opt/Korvane/etc/vetrel/"
: >"$work/empty.conf"
"$vetreld" -c "$work/empty.conf" --make-ca "$work/vetrel-ca" >/dev/null
{
    echo "listen_address = 127.0.0.1"
    echo "listen_port = $vetreld_port"
    echo "vetrel_root = $work/root"
    echo "debug_log = $work/vetreld.log"
    echo "debug_level = $debug_level"
    echo "popup_script = $root/etc/popup.js"
    echo "blockpopup = 1"
    echo "contentcheck = 1"
    while read -r category; do
        echo "phrase_category = $category $category"
    done <"$work/phrases/categories.txt"
    echo "allowedweight = 1000000000"
    [ "$cache" = 1 ] || echo "disableCache = 1"
    echo "tls_inspect = 1"
    echo "tls_ca_cert = $work/vetrel-ca/vetrel-ca.crt"
    echo "tls_ca_key = $work/vetrel-ca/vetrel-ca.key"
    echo "tls_trust_file = $work/origin-ca.crt"
    echo "connect_ports = $tls_port"
} >"$work/vetreld.conf"
start vetreld "$vetreld" -f -c "$work/vetreld.conf"
wait_port vetreld "$vetreld_port" "$last_pid"
target_pid[vetreld]=$last_pid

# Squid bumping every tunnel, a plain forwarder otherwise.
squid_port=$(free_port)
"$certgen" -c -s "$work/squid-ssl-db" -M 4MB >/dev/null
squid_user=$(id -un)
if [ "$(id -u)" = 0 ] && id proxy >/dev/null 2>&1; then
    squid_user=proxy
    chown -R proxy "$work/squid-ssl-db"
fi
cat >"$work/squid.conf" <<EOF
http_port 127.0.0.1:$squid_port ssl-bump tls-cert=$work/squid-ca.crt tls-key=$work/squid-ca.key generate-host-certificates=on dynamic_cert_mem_cache_size=4MB
sslcrtd_program $certgen -s $work/squid-ssl-db -M 4MB
ssl_bump bump all
tls_outgoing_options cafile=$work/origin-ca.crt
cache_effective_user $squid_user
EOF
squid_common_config https-load >>"$work/squid.conf"
start squid squid -N -f "$work/squid.conf"
wait_port squid "$squid_port" "$last_pid"
target_pid[squid]=$last_pid

declare -A target_port=([direct]=$tls_port [vetreld]=$vetreld_port [squid]=$squid_port)
declare -A target_ca=([direct]=$work/origin-ca.crt [vetreld]=$work/vetrel-ca/vetrel-ca.crt
                      [squid]=$work/squid-ca.crt)

# Every page must arrive through each proxy whole (through vetreld with the pop-up blocker
# inserted), over TLS that curl verified against the proxy's CA, before it is measured.
for target in vetreld squid; do
    for page in "${pages[@]}"; do
        expected=$work/www/$page.html
        [ "$target" = vetreld ] && expected=$work/$page.expected
        if ! curl -sS --noproxy '' --max-time 30 --cacert "${target_ca[$target]}" \
            -x "http://127.0.0.1:${target_port[$target]}" -o "$work/$page-$target.got" \
            "https://localhost:$tls_port/$page.html" 2>"$work/curl.err" ||
            ! cmp -s "$work/$page-$target.got" "$expected"; then
            echo "$target did not deliver $page.html over inspected HTTPS as expected:" >&2
            cat "$work/curl.err" >&2
            tail -n 20 "$work/vetreld.log" "$work/squid-cache.log" >&2
            exit 1
        fi
    done
done

# CPU seconds (user and system) that a daemon and the processes under it have used, those that
# ended included once their parent reaped them.
tree_cpu() {
    python3 - "$1" <<'PY'
import os, sys
top = int(sys.argv[1])
stats = {}
for name in os.listdir("/proc"):
    if name.isdigit():
        try:
            text = open(f"/proc/{name}/stat").read()
        except OSError:
            continue
        fields = text[text.rindex(")") + 2:].split()
        stats[int(name)] = (int(fields[1]), [int(v) for v in fields[11:15]])
tree, grown = {top}, True
while grown:
    grown = False
    for pid, (parent, _) in stats.items():
        if parent in tree and pid not in tree:
            tree.add(pid)
            grown = True
print(sum(sum(stats[pid][1]) for pid in tree if pid in stats) / os.sysconf("SC_CLK_TCK"))
PY
}

blocked_records() {
    grep -c 'STATUS:BLOCKED' "$work/vetreld.log" 2>/dev/null || true
}
scored_records() {
    grep -c ',CONTENT TYPE:' "$work/vetreld.log" 2>/dev/null || true
}

# Runs the client once: run_client OUT TARGET PAGE CONNECTIONS [OPTION...]; sets the figures of
# its RESULT line, and blocked and examined for vetreld.
run_client() {
    local out=$1 target=$2 page=$3 connections=$4 proxy=() blocked_before scored_before result
    shift 4
    [ "$target" = direct ] || proxy=(--proxy)
    blocked_before=$(blocked_records)
    scored_before=$(scored_records)
    local cpu_before
    cpu_before=$(tree_cpu "${target_pid[$target]}")
    "$client" --server "127.0.0.1:${target_port[$target]}" --host localhost --port "$tls_port" \
        --path "/$page.html" --cafile "${target_ca[$target]}" --connections "$connections" \
        --seconds "$seconds" --headers "${BENCH_HEADERS:-browser}" "${proxy[@]}" "$@" \
        >"$out" 2>&1 &
    local client_pid=$!
    pids+=("$client_pid")
    wait "$client_pid" || true
    result=$(grep '^RESULT ' "$out" || true)
    if [ -z "$result" ]; then
        echo "the client failed for $page, $connections connections, $target:" >&2
        cat "$out" >&2
        exit 1
    fi
    read -r _ requests bytes micros p50 p99 not_ok errors closed handshakes resumed hs_p50 hs_p99 \
        <<<"$result"
    cpu_per=$(awk -v a="$cpu_before" -v b="$(tree_cpu "${target_pid[$target]}")" -v r="$requests" \
        'BEGIN { printf "%.0f", (r > 0 ? 1e6 * (b - a) / r : 0) }')
    blocked=-
    examined=-
    if [ "$target" = vetreld ]; then
        blocked=$(( $(blocked_records) - blocked_before ))
        total_blocked=$((total_blocked + blocked))
        examined=$(awk -v s="$(( $(scored_records) - scored_before ))" -v r="$requests" \
            'BEGIN { printf "%.0f%%", (r > 0 ? 100 * s / r : 0) }')
    fi
    rps=$(awk -v r="$requests" -v us="$micros" 'BEGIN { printf "%.1f", r / (us / 1e6) }')
    mbs=$(awk -v b="$bytes" -v us="$micros" 'BEGIN { printf "%.2f", b / 1e6 / (us / 1e6) }')
}

ratio() {
    awk -v a="$1" -v d="$2" 'BEGIN { printf "%.1f%%", (d > 0 ? 100 * a / d : 0) }'
}
ms() {
    awk -v u="$1" 'BEGIN { printf "%.2f", u / 1000 }'
}

read -r -a targets <<<"${HTTPS_LOAD_TARGETS:-direct vetreld squid}"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
rows=()
total_blocked=0
declare -A direct_rps direct_mbs
for page in "${pages[@]}"; do
    for connections in ${HTTPS_LOAD_CONNECTIONS:-16 1}; do
        for target in "${targets[@]}"; do
            run_client "$work/client-$page-$connections-$target.out" "$target" "$page" "$connections"
            if [ "$target" = direct ]; then
                direct_rps[$page-$connections]=$rps
                direct_mbs[$page-$connections]=$mbs
            fi
            per_response=$(awk -v b="$bytes" -v r="$requests" 'BEGIN { printf "%.0f", (r > 0 ? b / r : 0) }')
            rows+=("$(printf '%-5s %5s  %-8s %10s %9s %9s %9s %8s %8s %7s %7s %8s %7s %6s %6s %6s' "$page" \
                "$connections" "$target" "$rps" "$mbs" "$(ms "$p50")" "$(ms "$p99")" \
                "$(ratio "$rps" "${direct_rps[$page-$connections]:-0}")" \
                "$(ratio "$mbs" "${direct_mbs[$page-$connections]:-0}")" \
                "$cpu_per" "$per_response" "$examined" "$blocked" "$not_ok" "$closed" "$errors")")
            echo "measured: $page, $connections connections, $target" >&2
        done
    done
done

handshake_rows=()
if [ "${HTTPS_LOAD_HANDSHAKES:-1}" = 1 ]; then
    handshake_page=${pages[0]}
    declare -A direct_hps
    for mode in full resumed; do
        extra=(--new-connection)
        [ "$mode" = resumed ] && extra+=(--resume)
        for target in "${targets[@]}"; do
            run_client "$work/client-handshake-$mode-$target.out" "$target" "$handshake_page" 16 \
                "${extra[@]}"
            [ "$target" = direct ] && direct_hps[$mode]=$rps
            handshake_rows+=("$(printf '%-8s %-8s %12s %7s %7s %8s %8s %8s %8s %8s %7s %6s %6s' "$mode" \
                "$target" "$rps" "$(ratio "$rps" "${direct_hps[$mode]:-0}")" "$cpu_per" \
                "$(ms "$hs_p50")" "$(ms "$hs_p99")" "$(ms "$p50")" "$(ms "$p99")" \
                "$(ratio "$resumed" "$handshakes")" "$blocked" "$not_ok" "$errors")")
            echo "measured: handshakes ($mode), $target" >&2
        done
    done
fi
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
if [ -n "${HTTPS_LOAD_LOGS:-}" ]; then
    mkdir -p "$HTTPS_LOAD_LOGS"
    cp "$work"/vetreld.log "$work"/vetreld.out "$work"/squid-cache.log "$work"/squid-access.log \
        "$work"/client-*.out "$HTTPS_LOAD_LOGS/"
fi

echo "https_load: ${seconds}s per run on $(nproc) cores; $(nginx -v 2>&1 | sed 's/.*version: //') (one worker)," \
    "$(squid -v | head -n 1 | sed 's/ Version /\//') with OpenSSL, $(openssl version | cut -d' ' -f1-2)"
echo "vetreld: $vetreld (direct mode, debug_level $debug_level, maxchild 64, child_connections 100," \
    "verdict cache $([ "$cache" = 1 ] && echo on || echo off)), tls_inspect 1 with a CA of --make-ca," \
    "the origin verified against tls_trust_file"
echo "vetreld filter: contentcheck 1 with $(wc -l <"$work/phrases/categories.txt") categories and" \
    "$(cat "$work"/phrases/opt/Korvane/etc/vetrel/*.phrase | wc -l) phrases, allowedweight 1000000000," \
    "blockpopup 1 (etc/popup.js, $(wc -c <"$root/etc/popup.js") bytes)"
echo "squid: ssl_bump bump all, generate-host-certificates (security_file_certgen), cache deny all," \
    "tls_outgoing_options cafile=<origin CA>"
echo "TLS: OPENSSL_CONF=${HTTPS_LOAD_OPENSSL_CONF:-an empty file, the defaults built into OpenSSL}; EC P-256 certificates everywhere; the client offers ALPN http/1.1 and verifies against the" \
    "proxy's CA (direct: the origin's); request header: $(headers_label | sed 's/Proxy-Connection/Connection (inside the tunnel)/')"
echo "pages: text/html of exactly 10240 and 204800 bytes of English text; each arrived through both" \
    "proxies byte for byte (through vetreld with the pop-up blocker after its html tag), checked with curl first"
if [ "$total_blocked" = 0 ]; then
    echo "blocked: no request was blocked in any run"
else
    echo "blocked: $total_blocked requests were blocked (see the blocked column)"
fi
echo "load average before: $load_before, after: $load_after"
echo "reproduce: BENCH_HEADERS=${BENCH_HEADERS:-browser} HTTPS_LOAD_CACHE=$cache${HTTPS_LOAD_OPENSSL_CONF:+ HTTPS_LOAD_OPENSSL_CONF=$HTTPS_LOAD_OPENSSL_CONF} VETRELD_DEBUG_LEVEL=$debug_level bash bench/https_load.sh $vetreld $seconds"
echo
echo "kept connections (one CONNECT and handshake per connection, then keep-alive GETs):"
printf '%-5s %5s  %-8s %10s %9s %9s %9s %8s %8s %7s %7s %8s %7s %6s %6s %6s\n' page conns target 'req/s' \
    'MB/s' 'p50 ms' 'p99 ms' 'req/s %' 'MB/s %' 'us/req' 'B/resp' examined blocked non200 closed errors
printf '%s\n' "${rows[@]}"
if ((${#handshake_rows[@]})); then
    echo
    echo "new connections (16 at a time; each request a new CONNECT, handshake and GET of $handshake_page.html, which the client closes after the response):"
    printf '%-8s %-8s %12s %7s %7s %8s %8s %8s %8s %8s %7s %6s %6s\n' session target 'handshakes/s' \
        'ratio' 'us/conn' 'hs p50' 'hs p99' 'req p50' 'req p99' resumed blocked non200 errors
    printf '%s\n' "${handshake_rows[@]}"
fi
echo
echo "req/s %, MB/s % and ratio: the target's figure as a share of nginx served directly in the same run."
echo "us/req, us/conn: CPU time (user and system, microseconds) of the target's own processes per response"
echo "  (direct: nginx; vetreld: the daemon and its connection processes; squid: Squid and its helpers),"
echo "  from /proc; nginx's share of a proxied row is not in it."
echo "B/resp: bytes received per response, headers included (through vetreld the pop-up blocker adds"
echo "  $(wc -c <"$root/etc/popup.js") bytes to a page it examines)."
echo "examined: vetreld's responses that went on to the body relay and its scoring (level-1 CONTENT TYPE"
echo "  records) per response; with the verdict cache a page already judged clean is relayed unexamined."
echo "blocked: the run's level-1 STATUS:BLOCKED records in vetreld's debug log (a block page is a 200 too)."
echo "non200: responses whose status was not 200. closed: kept connections that the far end closed"
echo "  between responses (the client opens a new one). errors: failed connects, CONNECTs, handshakes and"
echo "  responses that ended early."
echo "hs p50/p99: from connect() to the end of the TLS handshake (CONNECT included); req p50/p99: the whole"
echo "  exchange, connection included. resumed: handshakes that resumed the offered session (full: none offered)."

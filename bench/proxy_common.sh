# Shared by the whole-proxy benchmarks (sourced, not run): a private work directory removed at the
# end with every process started through start(), free loopback ports, waiting for a port, and an
# nginx origin serving $work/www.
work=$(mktemp -d "${TMPDIR:-/tmp}/${bench_name:-bench}.XXXXXX")
# Squid drops to its own user and writes its logs here.
chmod 0777 "$work"
pids=()
cleanup() {
    # A second Ctrl-C (or a signal sent to the whole group) must not cut the clean-up short.
    trap '' INT TERM
    trap - EXIT
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'cleanup; exit 130' INT TERM

# Exits unless $1 is an executable vetreld and every further argument names an installed tool.
require() {
    local program=$1 tool
    shift
    if [ ! -x "$program" ]; then
        echo "no vetreld at $program (build it first, or pass its path)" >&2
        exit 1
    fi
    for tool in "$@"; do
        command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/setup installs it)" >&2; exit 1; }
    done
}

free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_port() {
    local name=$1 port=$2 pid=$3 i
    for i in $(seq 600); do
        if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            return 0
        fi
        if ! kill -0 "$pid" 2>/dev/null; then
            echo "$name ended before it listened:" >&2
            cat "$work/$name.out" >&2 || true
            exit 1
        fi
        sleep 0.1
    done
    echo "$name did not listen on $port in time" >&2
    exit 1
}

# Starts a program in the background with its output in $work/NAME.out and remembers its pid.
start() {
    local name=$1
    shift
    "$@" </dev/null >"$work/$name.out" 2>&1 &
    pids+=("$!")
    last_pid=$!
}

# Starts nginx (one process, no daemon) on a free port for the files in $work/www; sets
# nginx_port. nginx_http_extra, when set, goes into the http block (such as a types block).
start_nginx() {
    mkdir -p "$work/www" "$work/nginx-temp"
    nginx_port=$(free_port)
    cat >"$work/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
    access_log off;
    sendfile on;
    client_body_temp_path $work/nginx-temp/body;
    proxy_temp_path $work/nginx-temp/proxy;
    fastcgi_temp_path $work/nginx-temp/fastcgi;
    uwsgi_temp_path $work/nginx-temp/uwsgi;
    scgi_temp_path $work/nginx-temp/scgi;
    default_type application/octet-stream;
    ${nginx_http_extra:-}
    server { listen 127.0.0.1:$nginx_port; root $work/www; }
}
EOF
    start nginx nginx -p "$work/" -e "$work/nginx-error.log" -c "$work/nginx.conf"
    wait_port nginx "$nginx_port" "$last_pid"
}

# Writes a text/html page of exactly $2 bytes to $3: the English text of $1 (make_phrase_lists.py's
# text.txt, the license texts) cut into paragraphs, beginning with the html tag after which vetreld
# inserts the pop-up blocker.
write_text_page() {
    python3 - "$1" "$2" "$3" <<'EOF'
import sys
text_path, size, out_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
words = open(text_path, encoding="utf-8").read().split()
head = "<html>\n<head><title>Terms and conditions</title></head>\n<body>\n"
tail = "\n</body>\n</html>\n"
body, paragraph, at = [], [], 0
while len(head) + sum(map(len, body)) + len(tail) < size:
    paragraph.append(words[at % len(words)])
    at += 1
    if len(paragraph) == 90:
        body.append("<p>" + " ".join(paragraph) + "</p>\n")
        paragraph = []
page = (head + "".join(body))[: size - len(tail)] + tail
open(out_path, "w", encoding="ascii", errors="replace").write(page)
EOF
}

# Writes the pages named in $1 ("10k 200k") as $work/www/NAME.html from the text of the phrase set
# in $work/phrases, and beside each $work/NAME.expected: what a client receives through vetreld,
# the page with the pop-up blocker after "<html>". Sets the array pages.
write_filter_pages() {
    read -r -a pages <<<"$1"
    local -A sizes=([10k]=10240 [200k]=204800)
    mkdir -p "$work/www"
    local page
    for page in "${pages[@]}"; do
        write_text_page "$work/phrases/text.txt" "${sizes[$page]}" "$work/www/$page.html"
        { head -c 6 "$work/www/$page.html"; cat "$root/etc/popup.js"; tail -c +7 "$work/www/$page.html"; } \
            >"$work/$page.expected"
    done
}

# The lines of a Squid configuration that every benchmark's Squid shares after its http_port (and
# TLS) lines: every client allowed, caching off, its files in $work, named $1.
squid_common_config() {
    cat <<EOF
http_access allow all
cache deny all
cache_mem 8 MB
visible_hostname $1
pid_filename $work/squid.pid
access_log stdio:$work/squid-access.log
cache_log $work/squid-cache.log
cache_store_log none
coredump_dir $work
netdb_filename none
pinger_enable off
dns_nameservers 127.0.0.1
shutdown_lifetime 0 seconds
EOF
}

# The request header fields the benchmarks send, by BENCH_HEADERS: "browser" (the default) sends
# what Chromium sends, HTTP/1.1 with "Proxy-Connection: keep-alive" to a proxy ("Connection:
# keep-alive" to a server) and its Accept, Accept-Encoding and Accept-Language fields;
# "keep-alive" sends only "Connection: keep-alive", the header set of earlier versions of the
# benchmarks.
headers_label() {
    case ${BENCH_HEADERS:-browser} in
        browser) echo 'browser (HTTP/1.1, Proxy-Connection: keep-alive, Accept-Encoding: gzip, deflate)' ;;
        keep-alive) echo 'HTTP/1.1 with Connection: keep-alive only' ;;
        *) echo "BENCH_HEADERS must be browser or keep-alive" >&2; exit 1 ;;
    esac
}

# Writes $work/PAGE-TARGET.lua for wrk: the request line's URL (absolute for a proxy, any target but
# "direct"), the origin's Host, the header fields that BENCH_HEADERS picks, and a RESULT line that
# the tables are made from. Needs nginx_port.
write_wrk_script() {
    local page=$1 target=$2 file=$3 path fields
    path="/$file"
    [ "$target" = direct ] || path="http://127.0.0.1:$nginx_port$path"
    if [ "${BENCH_HEADERS:-browser}" = keep-alive ]; then
        fields='wrk.headers["Connection"] = "keep-alive"'
    else
        local connection_field=Proxy-Connection
        [ "$target" = direct ] && connection_field=Connection
        fields="wrk.headers[\"$connection_field\"] = \"keep-alive\"
wrk.headers[\"User-Agent\"] = \"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/156.0.0.0 Safari/537.36\"
wrk.headers[\"Accept\"] = \"text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\"
wrk.headers[\"Accept-Encoding\"] = \"gzip, deflate\"
wrk.headers[\"Accept-Language\"] = \"en-US,en;q=0.9\"
wrk.headers[\"Upgrade-Insecure-Requests\"] = \"1\""
    fi
    cat >"$work/$page-$target.lua" <<EOF
wrk.path = "$path"
wrk.headers["Host"] = "127.0.0.1:$nginx_port"
$fields
done = function(summary, latency, requests)
    local e = summary.errors
    io.write(string.format("RESULT %d %d %d %.0f %.0f %d %d\n", summary.requests, summary.bytes,
        summary.duration, latency:percentile(50), latency:percentile(99),
        e.read, e.connect + e.write + e.status + e.timeout))
end
EOF
}

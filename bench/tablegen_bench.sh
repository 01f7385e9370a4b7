#!/usr/bin/env bash
# Throughput of vt_tablegen on a generated access log, next to `cat FILE > /dev/null` on the same
# file in the same run. Prints figures only; asserts nothing.
#
#   bash bench/tablegen_bench.sh [PROGRAM] [LOG_MB]
#
# PROGRAM defaults to build/native/report/vt_tablegen in the tree, LOG_MB to 1024. The log is a mix
# of plain accesses, other content types, black-listed, offensive and rule-blocked pages, infected
# downloads and records with quoted fields, so that every table gets rows. All files are removed
# at the end.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
program=${1:-$root/build/native/report/vt_tablegen}
log_mb=${2:-1024}
if [ ! -x "$program" ]; then
    echo "no program at $program (build it first, or pass its path)" >&2
    exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tablegen_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
log=$work/access.csv
mkdir "$work/out"

now() { date +%s.%N; }
mtime() { stat -c %.9Y "$1"; }
rate() { awk -v mb="$1" -v s="$2" 'BEGIN { if (s > 0) printf "%.0f", mb / s; else print "inf" }'; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

# One block of about 8 MB of records, repeated up to the size asked for.
awk 'BEGIN {
    srand(20240501)
    n = split("adult|gambling|ads|proxy|violence|drugs", cats, "|")
    m = split("image/gif|image/png|text/css|application/javascript|text/html; charset=utf-8|application/octet-stream", others, "|")
    for (i = 0; i < 50000; i++) {
        host = sprintf("www.site%d.example.com", int(rand() * 5000))
        url = sprintf("http://%s/%s/page%d.html", host, (rand() < 0.5 ? "news/2024/05" : "static/assets/v2"), int(rand() * 100000))
        if (rand() < 0.3) url = url sprintf("?id=%d&ref=home", int(rand() * 1000000))
        stamp = sprintf("2024-05-01 %02d:%02d:%02d", int(i / 3600) % 24, int(i / 60) % 60, i % 60)
        client = sprintf("192.168.%d.%d", int(rand() * 4), 2 + int(rand() * 250))
        size = int(rand() * 200000)
        r = rand()
        ctype = "text/html"; status = "passed"; categ = ""; reason = ""
        if (r < 0.55) { }
        else if (r < 0.75) { ctype = others[1 + int(rand() * m)] }
        else if (r < 0.83) { status = "blocked"; categ = "BlackListed"; reason = cats[1 + int(rand() * n)] }
        else if (r < 0.88) { status = "blocked"; categ = "offensive"; reason = sprintf("Phrase score %d", 100 + int(rand() * 400)) }
        else if (r < 0.91) { status = "blocked"; categ = "URL blocked by rule"; reason = "\"rule \"\"" int(rand() * 50) "\"\"\"" }
        else if (r < 0.93) { status = "blocked"; categ = "Offensive Content"; reason = "adult" }
        else if (r < 0.96) { status = "blocked"; ctype = "application/zip"; categ = "infected"; reason = "Eicar-Test-Signature" }
        else if (r < 0.97) { status = "blocked"; ctype = "application/x-msdownload"; categ = "infected and blocked"; reason = "Win.Trojan.Agent-1" }
        else { url = "\"" url "?q=a,b&t=\"\"x\"\"\"" }
        printf "%d,%d,%s,%d,%s,%s,%s,%s,%s,%s,%s\n", i, 1000 + int(rand() * 30000), stamp, size, client, ctype, status, categ, reason, host, url
    }
}' > "$work/block.csv"
block_bytes=$(stat -c %s "$work/block.csv")
target=$((log_mb * 1024 * 1024))
: > "$log"
size=0
while [ "$size" -lt "$target" ]; do
    cat "$work/block.csv" >> "$log"
    size=$((size + block_bytes))
done
rm "$work/block.csv"
mb=$(awk -v b="$size" 'BEGIN { printf "%.1f", b / 1048576 }')

# Written back before the timing starts, so that the program's own output does not queue behind the
# log's dirty pages; then read once, so that cat and the program find the same page-cache state.
sync "$log"
cat "$log" > /dev/null
t0=$(now)
cat "$log" > /dev/null
t1=$(now)

start=$(now)
/usr/bin/time -f "%M %U %S" -o "$work/usage" "$program" "$log" "$work/out" > "$work/stdout"
end=$(now)

p1=$(mtime "$work/out/V_0001_violation_log.html")
p2=$(mtime "$work/out/V_0002_infection_log.html")
p3=$(mtime "$work/out/A_0001_access_log.html")

echo "command:   bash bench/tablegen_bench.sh $program $log_mb"
echo "log:       $mb MB, $(wc -l < "$log") lines"
echo "cat:       $(seconds "$t0" "$t1") s, $(rate "$mb" "$(seconds "$t0" "$t1")") MB/s"
echo "pass 1:    $(seconds "$start" "$p1") s, $(rate "$mb" "$(seconds "$start" "$p1")") MB/s (violation table, $(($(wc -l < "$work/stdout") - 5)) rows and console lines)"
echo "pass 2:    $(seconds "$p1" "$p2") s, $(rate "$mb" "$(seconds "$p1" "$p2")") MB/s (infection table)"
echo "pass 3:    $(seconds "$p2" "$p3") s, $(rate "$mb" "$(seconds "$p2" "$p3")") MB/s (access table)"
total=$(seconds "$start" "$end")
echo "whole run: $total s, $(rate "$(awk -v m="$mb" 'BEGIN { print 3 * m }')" "$total") MB/s over the three passes ($(rate "$mb" "$total") MB/s of log)"
read -r rss user sys < "$work/usage"
echo "cpu:       user $user s, system $sys s (a busy machine shows here as wall time above cpu time)"
echo "output:    $(du -sh "$work/out" | cut -f1) of tables; peak memory $rss KB"

#!/usr/bin/env bash
# The Debian package as an administrator meets it: built from this tree, installed with dpkg, its
# daemon run with the packaged configuration (only the port and scanning changed), a page, a
# black-listed page and the anti-virus test file sent through it (clamd running as its own user),
# the access log turned into reports, an edited list kept over a reinstall, and everything gone
# after dpkg --purge. The daemon and the demo origin run in a private network
# namespace, with loopback alone.
#
#   install_package.sh BUILD_DIR SOURCE_DIR
# Exit 77 (skipped) when not root, or when a vetrel package is installed already (this test would
# purge it).
set -euo pipefail

build=$1
source=$2
package=vetrel

if [ "$(id -u)" -ne 0 ] || ! command -v dpkg >/dev/null; then
    echo "skipped: installs a package, needs root and dpkg"
    exit 77
fi
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q installed; then
    echo "skipped: a $package package is installed on this machine"
    exit 77
fi

work=$(mktemp -d)
installed=0
clamd_pid=
cleanup() {
    if [ -n "$clamd_pid" ]; then
        kill "$clamd_pid" 2>/dev/null || true
        wait "$clamd_pid" 2>/dev/null || true
    fi
    if [ "$installed" -eq 1 ]; then
        dpkg --purge "$package" >/dev/null 2>&1 || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

echo "--- build and install the package"
cpack -G DEB -B "$work/package" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/package/"$package"_*.deb)
installed=1
dpkg -i "$deb" || fail "dpkg -i"

echo "--- the installed files"
for file in /usr/sbin/vetreld /usr/bin/vt_tablegen /usr/bin/vt_report /etc/vetrel/vetreld.conf \
        /etc/vetrel/template.htm /etc/vetrel/gambling.dom /etc/logrotate.d/vetreld \
        /lib/systemd/system/vetreld.service; do
    [ -e "$file" ] || fail "$file is not installed"
done
library=$(ldd /usr/sbin/vetreld | awk '$1 == "libvetrel.so" { print $3 }')
case "$library" in
    */lib/*-linux-gnu/libvetrel.so) ;;
    *) fail "vetreld loads libvetrel.so from '$library', not the multiarch directory" ;;
esac
dpkg-query -W -f='${Conffiles}\n' "$package" | grep -q ' /etc/vetrel/vetreld.conf ' ||
    fail "/etc/vetrel/vetreld.conf is not a conffile"
[ "$(readlink /var/lib/vetrel/opt/Korvane/etc/vetrel)" = /etc/vetrel ] ||
    fail "the state root does not read the lists of /etc/vetrel"
systemd-analyze verify /lib/systemd/system/vetreld.service || fail "systemd-analyze verify"
/usr/sbin/vetreld -t || fail "vetreld -t with the packaged configuration"
explained=$(/usr/sbin/vetreld --check-url http://casino.example/) && fail "--check-url passes a black-listed URL"
grep -q 'domain entry "casino.example" of /etc/vetrel/gambling.dom' <<<"$explained" ||
    fail "--check-url does not name the list file the administrator edits: $explained"

echo "--- clamd as its own user, on the socket the installed daemon uses"
# A clamd configured as Debian's (user clamav) but with the anti-virus test signature alone and a
# socket of its own, linked where the state root expects it.
chmod 0755 "$work"
mkdir -m 0755 "$work/clamd"
eicar='X5O!P%@AP[4\PZX54(P^)7CC)7}$''EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'
printf 'Vetrel.Test.Eicar:0:*:%s\n' "$(printf '%s' "$eicar" | od -An -tx1 | tr -d ' \n')" \
    >"$work/clamd/test.ndb"
cat >"$work/clamd/clamd.conf" <<CONF
Foreground yes
User clamav
LocalSocket $work/clamd/clamd.ctl
LocalSocketMode 666
DatabaseDirectory $work/clamd
CONF
chmod 0644 "$work/clamd/"*
chown clamav "$work/clamd"
clamd --config-file="$work/clamd/clamd.conf" >"$work/clamd.log" 2>&1 &
clamd_pid=$!
ln -s "$work/clamd/clamd.ctl" /var/lib/vetrel/opt/Korvane/var/run/tovacd.sock
for _ in $(seq 300); do
    [ -S "$work/clamd/clamd.ctl" ] && break
    sleep 0.1
done
[ -S "$work/clamd/clamd.ctl" ] || { cat "$work/clamd.log"; fail "clamd did not start"; }

echo "--- a page, a black-listed page and the anti-virus test file through the packaged configuration"
unshare -n bash -s "$source" <<'INNER' || fail "requests through the installed daemon"
set -euo pipefail
source=$1
ip link set lo up
python3 "$source/etc/demo-origin.py" 18080 >/dev/null 2>&1 &
origin=$!
/usr/sbin/vetreld -f -o listen_port=13128 -o virusscan=1 -o DoClamScan=1 &
daemon=$!
trap 'kill $origin 2>/dev/null || true; kill $daemon 2>/dev/null || true' EXIT
for _ in $(seq 100); do
    if curl -s -o /dev/null http://127.0.0.1:18080/ && [ -s /run/vetrel/vetreld.pid ]; then break; fi
    sleep 0.1
done
[ "$(cat /run/vetrel/vetreld.pid)" = "$daemon" ] || { echo "the pid file does not name the daemon"; exit 1; }
page=$(curl -s -x http://127.0.0.1:13128 http://127.0.0.1:18080/)
grep -q 'Hello through the proxy' <<<"$page" || { echo "the page did not arrive: $page"; exit 1; }
blocked=$(curl -s -x http://127.0.0.1:13128 http://casino.example/)
grep -q 'Black Listed URL  in category Gambling' <<<"$blocked" || { echo "not blocked: $blocked"; exit 1; }
infected=$(curl -s -x http://127.0.0.1:13128 http://127.0.0.1:18080/eicar.com)
grep -q 'Content is infected' <<<"$infected" || { echo "not found infected: $infected"; exit 1; }
kill -TERM $daemon
wait $daemon
INNER

echo "--- the access log and its reports"
log=/var/log/vetrel/access.csv
grep -q '"passed","","","127.0.0.1","http://127.0.0.1:18080/"' "$log" || fail "no record of the page in $log"
grep -q '"blocked","Black listed","Gambling","casino.example","http://casino.example/"' "$log" ||
    fail "no record of the black-listed page in $log"
grep -q '"blocked","infected","","127.0.0.1","http://127.0.0.1:18080/eicar.com"' "$log" ||
    fail "no record of the infected file in $log"
mkdir "$work/tables" "$work/report"
vt_tablegen "$log" "$work/tables" >/dev/null || fail "vt_tablegen"
grep -q 'http://casino.example/' "$work/tables/V_0001_violation_log.html" || fail "violation table"
grep -q 'http://127.0.0.1:18080/' "$work/tables/A_0001_access_log.html" || fail "access table"
vt_report "$log" "$work/report" >/dev/null || fail "vt_report"
grep -q 'http://casino.example/' "$work/report/index.html" || fail "vt_report page"

echo "--- an edited list stays over a reinstall"
echo "edited.example" >>/etc/vetrel/gambling.dom
dpkg -i --force-confold "$deb" >/dev/null || fail "reinstall"
grep -qx 'edited.example' /etc/vetrel/gambling.dom || fail "the reinstall lost an edited list"

echo "--- purge"
dpkg --purge "$package" >/dev/null || fail "dpkg --purge"
installed=0
for path in /usr/sbin/vetreld /usr/bin/vt_tablegen /etc/vetrel /var/lib/vetrel /var/log/vetrel \
        /run/vetrel /etc/logrotate.d/vetreld /lib/systemd/system/vetreld.service \
        /etc/systemd/system/multi-user.target.wants/vetreld.service; do
    [ ! -e "$path" ] && [ ! -L "$path" ] || fail "$path is left after the purge"
done
ls /usr/lib/*-linux-gnu/libvetrel.so >/dev/null 2>&1 && fail "the library is left after the purge"
echo "package test passed"

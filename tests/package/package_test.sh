#!/bin/sh
# usage: package_test.sh BUILD_DIR (runs inside the sandbox)
# The build's own output packed by CPack, installed with dpkg, used, then
# removed (dpkg -r) and purged (dpkg -P): nothing of it may stay behind.
set -eu
build=$1
# The build tree is read-only here; cpack stages into it, so give it a
# throw-away writable layer.
mkdir -p /tmp/build-upper /tmp/build-work
mount -t overlay overlay -o "lowerdir=$build,upperdir=/tmp/build-upper,workdir=/tmp/build-work" "$build"
fail() { echo "package test: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B /tmp/debs >/tmp/cpack.log 2>&1) || { cat /tmp/cpack.log >&2; fail "cpack failed"; }
set -- /tmp/debs/*.deb
[ $# -eq 3 ] || fail "expected 3 packages, got: $*"
dpkg-deb -c /tmp/debs/imacache_*.deb >/tmp/tool-contents
prefix=$(awk '$6 ~ /bin\/imacache$/ {print $6}' /tmp/tool-contents | sed 's|^\.||; s|/bin/imacache$||')
[ -n "$prefix" ] || fail "no bin/imacache in the tool package"

# Modes as built: the credentials are secrets.
grep -q '^-rw------- .* \./etc/tolva/attestation/qom_credential$' /tmp/tool-contents ||
  fail "qom_credential is not 0600 in the package"
grep -q '^-rw------- .* \./etc/tolva/qom/credential$' /tmp/tool-contents ||
  fail "the chip credential is not 0600 in the package"

# Everything a package may touch, less dpkg's own records.
snapshot() { find /etc /usr /var /opt \( -path /var/lib/dpkg -o -path /var/cache -o -path /var/log \) -prune -o -print \
               2>/dev/null | sort; }
snapshot >/tmp/before

dpkg -i /tmp/debs/*.deb >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log >&2; fail "dpkg -i failed"; }
dpkg-query -W -f='${Status}\n' libimacache1 libimacache-dev imacache | grep -vqx 'install ok installed' &&
  fail "not every package is installed"

# The tool, its manual pages and its completion.
"$prefix/bin/imacache" --help | grep -q "imacache COMMAND" || fail "imacache --help"
PATH=$prefix/bin:$PATH imacache status >/dev/null 2>&1 && fail "status without a cache"
man -w imacache | grep -q "man8/imacache.8" || fail "man -w imacache"
man -w 3 libimacache | grep -q "man3/libimacache.3" || fail "man -w libimacache"
test -f "$prefix/share/bash-completion/completions/imacache" || fail "no bash completion"
cat >/tmp/complete.bash <<'B'
. "$1"
COMP_WORDS=(imacache ve)
COMP_CWORD=1
_imacache
[ "${COMPREPLY[*]}" = verify ]
B
bash /tmp/complete.bash "$prefix/share/bash-completion/completions/imacache" ||
  fail "the bash completion does not complete a command"

# Settings are conffiles, modes kept; the crontab gives the library the drain period.
dpkg-query -W -f='${Conffiles}\n' imacache | grep -q '/etc/cron.d/attestation_ima.crontab' || fail "crontab not a conffile"
dpkg-query -W -f='${Conffiles}\n' imacache | grep -q '/etc/tolva/attestation/qom_credential' || fail "credential not a conffile"
test "$(stat -c %a /etc/tolva/attestation/qom_credential)" = 600 || fail "installed credential is not 0600"
test "$(stat -c %a /etc/tolva/qom/credential)" = 600 || fail "installed chip credential is not 0600"
head -n1 /etc/cron.d/attestation_ima.crontab |
  grep -qx "\*/5 \* \* \* \* root $prefix/bin/imacache drain --metrics-file /var/lib/prometheus/node-exporter/imacache.prom" ||
  fail "the crontab's first line is not the drain schedule"
grep -q "^ExecStart=$prefix/bin/imacache drain --metrics-file /var/lib/prometheus/node-exporter/imacache.prom$" \
  "$prefix/lib/systemd/system/imacache-drain.service" || fail "the unit does not write the metrics"
test -d /var/lib/prometheus/node-exporter || fail "no textfile collector directory"

# An agent builds against the development package alone and reads the period.
cat >/tmp/period.c <<'C'
#include <stdio.h>
#include <imacache/kernel.h>
int main(void) { printf("%u\n", get_periodicity_from_cron_file()); return 0; }
C
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
cc -std=c11 -Wall -Werror $(pkg-config --cflags imacache) /tmp/period.c $(pkg-config --libs imacache) \
   -Wl,-rpath,$prefix/lib -o /tmp/period || fail "no agent builds against libimacache-dev"
[ "$(/tmp/period)" = 5 ] || fail "get_periodicity_from_cron_file read $(/tmp/period) from the installed crontab"

# What the tool leaves at run time goes with a purge.
mkdir -p /var/lib/imacache && echo "time 1" >/var/lib/imacache/last-verify
echo "imacache_cache_present 0" >/var/lib/prometheus/node-exporter/imacache.prom

dpkg -r imacache libimacache-dev libimacache1 >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log >&2; fail "dpkg -r failed"; }
test -x "$prefix/bin/imacache" && fail "dpkg -r left the tool"
test -f /etc/cron.d/attestation_ima.crontab || fail "dpkg -r removed a conffile"
dpkg -P imacache libimacache-dev libimacache1 >/tmp/dpkg.log 2>&1 || { cat /tmp/dpkg.log >&2; fail "dpkg -P failed"; }
dpkg-query -W imacache >/dev/null 2>&1 && fail "dpkg still knows imacache"
snapshot >/tmp/after
# (dpkg may take away an empty directory it did not make, such as one under
# /usr/local: only what is new counts.)
comm -13 /tmp/before /tmp/after >/tmp/left
if [ -s /tmp/left ]; then
  cat /tmp/left >&2
  fail "the packages left files behind"
fi
echo "package ok"

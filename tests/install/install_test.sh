#!/bin/sh
# usage: install_test.sh BUILD_DIR CONSUMER_SOURCE_DIR EXAMPLES_DIR (runs inside the sandbox)
set -eu
build=$1
consumer=$2
examples=$3
prefix=/tmp/prefix
# The build tree is read-only here; cmake --install writes its manifest into
# it, so give it a throw-away writable layer.
mkdir -p /tmp/build-upper /tmp/build-work
mount -t overlay overlay -o "lowerdir=$build,upperdir=/tmp/build-upper,workdir=/tmp/build-work" "$build"
# Even under a umask that would let everybody in.
(umask 000 && cmake --install "$build" --prefix "$prefix" >/dev/null)

# The default chip credentials: secrets, readable by their owner only, and an
# operator's own setting survives the next install.
test "$(stat -c %a /etc/tolva/attestation/qom_credential)" = 600
test "$(stat -c %a /etc/tolva/qom/credential)" = 600
grep -qx Hobraln728 /etc/tolva/attestation/qom_credential
echo changed > /etc/tolva/attestation/qom_credential
cmake --install "$build" --prefix "$prefix" >/dev/null
grep -qx changed /etc/tolva/attestation/qom_credential

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
cc -std=c11 -Wall -Werror $(pkg-config --cflags imacache) "$consumer/consumer.c" \
   $(pkg-config --libs imacache) -Wl,-rpath,$prefix/lib -o /tmp/consumer-pc
/tmp/consumer-pc | grep -q "consumer ok: INIT"

cmake -S "$consumer" -B /tmp/consumer-build -DCMAKE_PREFIX_PATH=$prefix \
      -DCMAKE_BUILD_RPATH=$prefix/lib >/dev/null
cmake --build /tmp/consumer-build >/dev/null
/tmp/consumer-build/consumer | grep -q "consumer ok: INIT"
# The operator's tool, and the cron drain set up to run it every five minutes
# (or, instead, the systemd timer).
"$prefix/bin/imacache" --help | grep -q "imacache COMMAND"
# (They name the bin directory of the configured prefix.)
head -n1 /etc/cron.d/attestation_ima.crontab |
  grep -q '^\*/5 \* \* \* \* root /.*/imacache drain --metrics-file /var/lib/prometheus/node-exporter/imacache.prom$'
grep -q '^ExecStart=/.*/imacache drain --metrics-file /var/lib/prometheus/node-exporter/imacache.prom$' \
  "$prefix/lib/systemd/system/imacache-drain.service"
test -f "$prefix/lib/systemd/system/imacache-drain.timer"

# The example agent builds with pkg-config alone.
cc -std=c11 -Wall -Wextra -Werror $(pkg-config --cflags imacache) "$examples/agent/agent.c" \
   $(pkg-config --libs imacache) -Wl,-rpath,$prefix/lib -o /tmp/agent
echo "install ok"

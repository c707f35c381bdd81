#!/usr/bin/env bash
# Relay throughput and latency of the forward proxy: wrk sends absolute-form
# requests (no cache: every request is a miss relayed to the origin) through
# qelproxy and, in the same run and with the same load, through Squid set up
# as a forward proxy without a cache, both in front of the same local nginx.
#
# Settings: DURATION (seconds, default 10), THREADS (4), CONNECTIONS (256),
# SIZES (response bodies in bytes, default "1024 102400"), QEL_THREADS
# (qelproxy's MaxActiveThreads, default 128), BUILD (default build),
# PROXY_CPUS (a taskset CPU list both proxies are pinned to, e.g. "2,3",
# so that they are compared on the same cores; default unpinned) and
# WRK_CPUS (the CPU list for wrk, used when PROXY_CPUS is set).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build}
DURATION=${DURATION:-10}
THREADS=${THREADS:-4}
CONNECTIONS=${CONNECTIONS:-256}
SIZES=${SIZES:-"1024 102400"}
QEL_THREADS=${QEL_THREADS:-128}
SERVER="$BUILD/bin/qelproxy"
PROXY_CPUS=${PROXY_CPUS:-}
WRK_CPUS=${WRK_CPUS:-}
# Both are used only in a background job or a command substitution: they
# replace that subshell with the program, so $! is the program itself.
pin() { if [ -n "$PROXY_CPUS" ]; then exec taskset -c "$PROXY_CPUS" "$@"; else exec "$@"; fi; }
pin_wrk() { if [ -n "$PROXY_CPUS" ] && [ -n "$WRK_CPUS" ]; then exec taskset -c "$WRK_CPUS" "$@"; else exec "$@"; fi; }

BENCH_NAME=bench/proxy_relay.sh
. bench/lib.sh
need wrk wrk
need /usr/sbin/nginx nginx
need /usr/sbin/squid squid
[ -x "$SERVER" ] || { echo "bench/proxy_relay.sh: $SERVER is not built" >&2; exit 1; }

bench_root qelrelay

# The origin: nginx serving files of the sizes asked for.
origin_port=$(free_port)
mkdir -p "$root/www"
for size in $SIZES; do head -c "$size" /dev/zero | tr '\0' 'x' > "$root/www/$size.bin"; done
nginx_origin "$origin_port" "" ""

# qelproxy as a forward proxy for loopback clients, without access logging.
qel_port=$(free_port)
mkdir -p "$root/qel/run" "$root/qel/etc" "$root/qel/logs"
cat > "$root/qel/qelproxy.conf" <<EOF
ServerRoot $root/qel
HostName 127.0.0.1
BindSpecific on
MaxActiveThreads $QEL_THREADS
Caching off
ErrorLog logs/error
Protection loopback {
  Mask Anybody@127.*
}
Protect http://* loopback
Proxy http://* http://*
EOF
QELPROXY_RUNDIR="$root/qel/run" QELPROXY_ETC="$root/qel/etc" \
  pin "$SERVER" -nobg -r "$root/qel/qelproxy.conf" -p "$qel_port" > "$root/qel/stdout" 2> "$root/qel/stderr" &
pids+=($!)
wait_port "$qel_port"

# Squid as a forward proxy that caches nothing and logs nothing per request.
squid_port=$(free_port)
squid_config "$squid_port" "cache deny all
cache_mem 0 MB
max_filedescriptors 8192
workers 1"
pin /usr/sbin/squid -N -f "$root/squid/squid.conf" > "$root/squid/stdout" 2>&1 &
pids+=($!)
wait_port "$squid_port"

# The wrk script: absolute-form requests for the origin's file.
forward_lua "$root/proxy.lua"

run() {
  local name=$1 port=$2 size=$3 result
  result=$(TARGET="http://127.0.0.1:$origin_port/$size.bin" \
    pin_wrk wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --latency -s "$root/proxy.lua" "http://127.0.0.1:$port/")
  local rps rate avg p50 p99 errors
  wrk_figures "$result"
  printf '%-10s %8s bytes %12s req/s   latency avg %8s  p99 %8s  %s\n' "$name" "$size" "$rps" "$avg" "$p99" "${errors:-}"
}

echo "relay through a forward proxy: wrk -t$THREADS -c$CONNECTIONS -d${DURATION}s, origin nginx on 127.0.0.1${PROXY_CPUS:+, proxies on CPUs $PROXY_CPUS}"
for size in $SIZES; do
  run qelproxy "$qel_port" "$size"
  run squid "$squid_port" "$size"
done

#!/usr/bin/env bash
# Cache-hit throughput and latency of the forward proxy: wrk sends
# absolute-form requests for objects the proxy already holds (every request
# is a hit) through qelproxy and, in the same run and with the same load,
# through Squid set up as a forward caching proxy with a memory cache
# (bench/squid-cache.conf), both in front of the same local nginx. Both
# proxies are pinned to the same cores, wrk and nginx to others.
#
# Squid gets one worker per proxy core (its SMP mode, with the memory cache
# shared between the workers), so both proxies can use every core they are
# pinned to.
#
# Settings: DURATION (seconds, default 10), THREADS (wrk threads, 4),
# CONNECTIONS (256), SIZES (bodies in bytes, default "100 102400"),
# PROXY_CPUS (cores of the proxies, default "0-3"), WRK_CPUS (default
# "4-7"), ORIGIN_CPUS (default "8"), QEL_THREADS (qelproxy's
# MaxActiveThreads, default 16), SQUID_WORKERS (default: the number of
# proxy cores), BUILD (default build).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build}
DURATION=${DURATION:-10}
THREADS=${THREADS:-4}
CONNECTIONS=${CONNECTIONS:-256}
SIZES=${SIZES:-"100 102400"}
PROXY_CPUS=${PROXY_CPUS:-0-3}
WRK_CPUS=${WRK_CPUS:-4-7}
ORIGIN_CPUS=${ORIGIN_CPUS:-8}
QEL_THREADS=${QEL_THREADS:-16}
SERVER="$BUILD/bin/qelproxy"

BENCH_NAME=bench/cache_hit.sh
. bench/lib.sh
need wrk wrk
need taskset util-linux
need /usr/sbin/nginx nginx
need /usr/sbin/squid squid
[ -x "$SERVER" ] || { echo "bench/cache_hit.sh: $SERVER is not built" >&2; exit 1; }

# The number of cores in a taskset list ("0,1", "0-3", "0,2-3").
cores() {
  local n=0 part
  IFS=, read -ra parts <<< "$1"
  for part in "${parts[@]}"; do
    if [[ $part == *-* ]]; then n=$((n + ${part#*-} - ${part%-*} + 1)); else n=$((n + 1)); fi
  done
  echo "$n"
}
proxy_cores=$(cores "$PROXY_CPUS")
SQUID_WORKERS=${SQUID_WORKERS:-$proxy_cores}

bench_root qelhit

# The origin: nginx serving the objects with an hour of freshness.
origin_port=$(free_port)
mkdir -p "$root/www"
for size in $SIZES; do head -c "$size" /dev/zero | tr '\0' 'x' > "$root/www/$size.bin"; done
touch -d "30 days ago" "$root"/www/*.bin
nginx_origin "$origin_port" "" "expires 1h;" "$ORIGIN_CPUS"

# qelproxy as a caching forward proxy with a memory cache, without access
# logging.
qel_port=$(free_port)
mkdir -p "$root/qel/run" "$root/qel/etc" "$root/qel/logs"
cat > "$root/qel/qelproxy.conf" <<EOF
ServerRoot $root/qel
HostName 127.0.0.1
BindSpecific on
MaxActiveThreads $QEL_THREADS
MaxPersistRequest 100000
Caching on
CacheMemory 256 M
CacheExpiryCheck on
ErrorLog logs/error
Protection loopback {
  Mask Anybody@127.*
}
Protect http://* loopback
Proxy http://* http://*
EOF
QELPROXY_RUNDIR="$root/qel/run" QELPROXY_ETC="$root/qel/etc" \
  taskset -c "$PROXY_CPUS" "$SERVER" -nobg -r "$root/qel/qelproxy.conf" -p "$qel_port" \
  > "$root/qel/stdout" 2> "$root/qel/stderr" &
pids+=($!)
qel_pid=$!
wait_port "$qel_port"

# Squid as a forward caching proxy with a memory cache.
squid_port=$(free_port)
mkdir -p "$root/squid"
chmod 777 "$root/squid"
sed -e "s|@PORT@|$squid_port|g" -e "s|@DIR@|$root/squid|g" -e "s|@WORKERS@|$SQUID_WORKERS|g" \
  bench/squid-cache.conf > "$root/squid/squid.conf"
# -N keeps Squid to one process; with several workers its master stays in
# the foreground and starts the workers.
squid_mode=-N
[ "$SQUID_WORKERS" -gt 1 ] && squid_mode=--foreground
taskset -c "$PROXY_CPUS" /usr/sbin/squid "$squid_mode" -f "$root/squid/squid.conf" > "$root/squid/stdout" 2>&1 &
pids+=($!)
squid_pid=$!
wait_port "$squid_port"

# Each object is fetched through each proxy until the proxy answers from
# its cache (qelproxy admits a small object at its second request).
prime() {
  local name=$1 port=$2 size=$3 url="http://127.0.0.1:$origin_port/$size.bin" i
  for i in 1 2 3 4 5; do
    curl -s -o /dev/null -x "127.0.0.1:$port" "$url"
  done
  local head
  head=$(curl -s -o /dev/null -D - -x "127.0.0.1:$port" "$url")
  if ! grep -qiE '^(Age:|X-Cache: HIT)' <<< "$head"; then
    echo "bench/cache_hit.sh: $name does not serve $size.bin from its cache:" >&2
    echo "$head" >&2
    exit 1
  fi
}

cat > "$root/proxy.lua" <<'EOF'
local target = os.getenv("TARGET")
wrk.path = target
wrk.headers["Host"] = target:match("^http://([^/]+)")
EOF

# Number with a unit (wrk's "1.23k", "12.5MB", "850.00us") to a plain one.
to_number() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u)
    m = 1
    if (u == "k" || u == "K" || u == "KB") m = 1e3; else if (u == "M" || u == "MB") m = 1e6;
    else if (u == "G" || u == "GB") m = 1e9; else if (u == "us") m = 1e-3; else if (u == "s") m = 1e3;
    printf "%.3f", n * m }'
}

# CPU time (clock ticks) used so far by a process and its children (Squid's
# workers): on a shared machine the proxy's CPU time per request is the
# steadier figure.
cpu_ticks() {
  local p total=0
  for p in "$1" $(pgrep -P "$1" || true); do
    [ -r "/proc/$p/stat" ] && total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo "$total"
}

run() {
  local name=$1 port=$2 size=$3 pid=$4 result before after
  before=$(cpu_ticks "$pid")
  result=$(TARGET="http://127.0.0.1:$origin_port/$size.bin" \
    taskset -c "$WRK_CPUS" wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --latency -s "$root/proxy.lua" \
    "http://127.0.0.1:$port/")
  after=$(cpu_ticks "$pid")
  local rps rate avg p50 p99 errors
  wrk_figures "$result"
  local per_core cpu
  per_core=$(awk -v r="$rps" -v c="$proxy_cores" 'BEGIN { printf "%.0f", r / c }')
  cpu=$(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v r="$rps" -v d="$DURATION" \
    'BEGIN { if (r > 0) printf "%.1f", t / hz * 1e6 / (r * d) }')
  printf '%-9s %7s B  %10s req/s  %8s req/s/core  p50 %8s  p99 %8s  %10s/s  cpu %6s us/req  %s\n' \
    "$name" "$size" "$rps" "$per_core" "$p50" "$p99" "$rate" "$cpu" "${errors:-}"
  eval "${name}_${size}_rps=$rps"
}

for size in $SIZES; do
  prime qelproxy "$qel_port" "$size"
  prime squid "$squid_port" "$size"
done

echo "cache hits through a forward proxy: wrk -t$THREADS -c$CONNECTIONS -d${DURATION}s (cores $WRK_CPUS)," \
  "proxies on cores $PROXY_CPUS ($proxy_cores), squid workers $SQUID_WORKERS, origin nginx on 127.0.0.1"
for size in $SIZES; do
  run qelproxy "$qel_port" "$size" "$qel_pid"
  run squid "$squid_port" "$size" "$squid_pid"
  eval "q=\$qelproxy_${size}_rps s=\$squid_${size}_rps"
  awk -v q="$q" -v s="$s" -v z="$size" 'BEGIN { if (s > 0) printf "          %7s B  qelproxy / squid = %.2f\n", z, q / s }'
done

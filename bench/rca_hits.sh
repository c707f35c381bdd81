#!/usr/bin/env bash
# Cache hits in a two-member cache array: wrk sends absolute-form requests
# for objects that member B owns and holds, once through member A (each
# request costs A a Lookup round trip to B and a relay through B) and once
# through B directly, alternating rounds in one run, in front of the same
# local nginx. The ratio A / B is the array's cost per request.
#
# Settings: DURATION (seconds per round, default 5), ROUNDS (2), THREADS
# (wrk threads, 4), CONNECTIONS (256), OBJECTS (URLs tried, of which B owns
# about half; default 32), SIZE (body bytes, 1024), PROXY_CPUS (both
# engines, default "0-3"), WRK_CPUS ("4-7"), ORIGIN_CPUS ("8"), QEL_THREADS
# (MaxActiveThreads of each engine, 32), BUILD (default build).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build}
DURATION=${DURATION:-5}
ROUNDS=${ROUNDS:-2}
THREADS=${THREADS:-4}
CONNECTIONS=${CONNECTIONS:-256}
OBJECTS=${OBJECTS:-32}
SIZE=${SIZE:-1024}
PROXY_CPUS=${PROXY_CPUS:-0-3}
WRK_CPUS=${WRK_CPUS:-4-7}
ORIGIN_CPUS=${ORIGIN_CPUS:-8}
QEL_THREADS=${QEL_THREADS:-32}
SERVER="$BUILD/bin/qelproxy"

BENCH_NAME=bench/rca_hits.sh
. bench/lib.sh
need wrk wrk
need taskset util-linux
need /usr/sbin/nginx nginx
need curl curl
[ -x "$SERVER" ] || { echo "$BENCH_NAME: $SERVER is not built" >&2; exit 1; }

bench_root qelrca

origin_port=$(free_port)
mkdir -p "$root/www"
for i in $(seq 1 "$OBJECTS"); do head -c "$SIZE" /dev/zero | tr '\0' 'x' > "$root/www/o$i.bin"; done
touch -d "30 days ago" "$root"/www/*.bin
nginx_origin "$origin_port" "" "expires 1h;" "$ORIGIN_CPUS"

rca_a=$(free_port)
rca_b=$(free_port)
members="Member 127.0.0.2 {
  RCAAddr 127.0.0.2
  RCAPort $rca_a
}
Member 127.0.0.3 {
  RCAAddr 127.0.0.3
  RCAPort $rca_b
}"

# start NAME HOST PORT: an array member as a caching forward proxy.
start() {
  local name=$1 host=$2 port=$3
  mkdir -p "$root/$name/run" "$root/$name/etc" "$root/$name/logs"
  cat > "$root/$name/qelproxy.conf" <<EOF
ServerRoot $root/$name
HostName $host
BindSpecific off
MaxActiveThreads $QEL_THREADS
MaxPersistRequest 100000
Caching on
CacheMemory 256 M
CacheExpiryCheck on
ErrorLog logs/error
ArrayName bench
RCAPathConfig query
$members
Service /Usage* INTERNAL:UsageFn
Protection loopback {
  Mask Anybody@127.*
}
Protect http://* loopback
Proxy http://* http://*
EOF
  QELPROXY_RUNDIR="$root/$name/run" QELPROXY_ETC="$root/$name/etc" \
    taskset -c "$PROXY_CPUS" "$SERVER" -nobg -r "$root/$name/qelproxy.conf" -p "$port" \
    > "$root/$name/stdout" 2> "$root/$name/stderr" &
  pids+=($!)
  eval "${name}_pid=$!"
  wait_port "$port"
}
port_a=$(free_port)
port_b=$(free_port)
start a 127.0.0.2 "$port_a"
start b 127.0.0.3 "$port_b"

# Both members see each other up.
for _ in $(seq 1 100); do
  up=$(curl -s "http://127.0.0.1:$port_a/Usage/RCA" | grep -o 'ALT="UP"' | wc -l)
  [ "$up" -eq 2 ] && break
  sleep 0.2
done
[ "$up" -eq 2 ] || { echo "$BENCH_NAME: the members did not connect" >&2; exit 1; }

# Each object is asked through A (B caches the ones it owns); A's FindURL
# report says which ones B holds.
urls=()
for i in $(seq 1 "$OBJECTS"); do
  url="http://127.0.0.1:$origin_port/o$i.bin"
  for _ in 1 2 3; do curl -s -o /dev/null -x "127.0.0.1:$port_a" "$url"; done
  if curl -s "http://127.0.0.1:$port_a/Usage/FindURL?url=$url" | grep -q "<li>This is owned by peer:<b>127.0.0.3</b>"; then
    urls+=("$url")
  fi
done
[ "${#urls[@]}" -gt 0 ] || { echo "$BENCH_NAME: member B holds none of the objects" >&2; exit 1; }

{
  echo "local urls = {"
  for u in "${urls[@]}"; do echo "  \"$u\","; done
  echo "}"
  cat <<'EOF'
local n = 0
request = function()
  n = n + 1
  local u = urls[(n % #urls) + 1]
  return wrk.format("GET", u, { ["Host"] = u:match("^http://([^/]+)") })
end
EOF
} > "$root/urls.lua"

run() {
  local name=$1 port=$2 result rps rate avg p50 p99 errors
  result=$(taskset -c "$WRK_CPUS" wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --latency -s "$root/urls.lua" \
    "http://127.0.0.1:$port/")
  wrk_figures "$result"
  printf '%-22s %10s req/s  p50 %8s  p99 %8s  %s\n' "$name" "$rps" "$p50" "$p99" "${errors:-}"
  eval "${name%% *}_sum=\$(awk -v a=\"\${${name%% *}_sum:-0}\" -v b=\"$rps\" 'BEGIN { print a + b }')"
}

echo "cache hits of ${#urls[@]} objects of $SIZE B owned by B: wrk -t$THREADS -c$CONNECTIONS -d${DURATION}s" \
  "(cores $WRK_CPUS), engines on cores $PROXY_CPUS, load average $(cut -d' ' -f1-3 /proc/loadavg)"
for r in $(seq 1 "$ROUNDS"); do
  run "nonowner (through A)" "$port_a"
  run "owner (B directly)" "$port_b"
done
awk -v a="$nonowner_sum" -v b="$owner_sum" 'BEGIN { if (b > 0) printf "non-owner / owner = %.2f\n", a / b }'
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

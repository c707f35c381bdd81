#!/usr/bin/env bash
# Memory of the proxy under distinct URLs: wrk sends requests for URLs that
# never repeat through qelproxy with caching on, to a local nginx that
# answers each with "Cache-Control: no-store" (nothing is stored) and then
# with "expires 1h" (every answer is stored, and reclamation makes room).
# The proxy's resident memory after the first 100,000 URLs and after
# URLS (default 1,000,000) is printed for each: the second should be
# within a few MB of the first.
#
# Settings: URLS (default 1000000), CACHE (the cache lines, default
# "CacheMemory 64 M"), CONNECTIONS (32), BUILD (default build).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build}
URLS=${URLS:-1000000}
CACHE=${CACHE:-"CacheMemory 64 M"}
CONNECTIONS=${CONNECTIONS:-32}
SERVER="$BUILD/bin/qelproxy"

BENCH_NAME=bench/header_memory.sh
. bench/lib.sh
need wrk wrk
need /usr/sbin/nginx nginx
[ -x "$SERVER" ] || { echo "bench/header_memory.sh: $SERVER is not built" >&2; exit 1; }

bench_root qelmem

rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

# One run: the origin's answer lines, then URLs until URLS are sent.
measure() {
  local label=$1 origin_lines=$2
  local origin_port qel_port qel_pid sent=0 first=""
  origin_port=$(free_port)
  rm -rf "$root/www" "$root/nginx"
  nginx_origin "$origin_port" "" "location / { $origin_lines return 200 'hello'; }"
  local nginx_pid=${pids[-1]}
  qel_port=$(free_port)
  rm -rf "$root/qel"
  mkdir -p "$root/qel/run" "$root/qel/etc" "$root/qel/logs"
  cat > "$root/qel/qelproxy.conf" <<CONF
ServerRoot $root/qel
HostName 127.0.0.1
BindSpecific on
MaxActiveThreads 16
MaxPersistRequest 100000
Caching on
$CACHE
ErrorLog logs/error
Protection loopback {
  Mask Anybody@127.*
}
Protect http://* loopback
Proxy http://* http://*
CONF
  QELPROXY_RUNDIR="$root/qel/run" QELPROXY_ETC="$root/qel/etc" \
    "$SERVER" -nobg -r "$root/qel/qelproxy.conf" -p "$qel_port" > "$root/qel/stdout" 2> "$root/qel/stderr" &
  qel_pid=$!
  pids+=("$qel_pid")
  wait_port "$qel_port"
  local round=0
  while [ "$sent" -lt "$URLS" ]; do
    round=$((round + 1))
    # Each wrk thread numbers its own URLs; the round keeps them apart from
    # the earlier rounds'.
    cat > "$root/urls.lua" <<LUA
local n, tid = 0, 0
setup = function(thread) tid = tid + 1; thread:set("tid", tid) end
request = function()
  n = n + 1
  return wrk.format("GET", "http://127.0.0.1:$origin_port/r$round/" .. tid .. "/" .. n,
                    {Host = "127.0.0.1:$origin_port"})
end
LUA
    local want=$((URLS - sent)) seconds
    [ -z "$first" ] && want=$((100000 - sent))
    seconds=$(( want / 8000 + 1 ))
    [ "$seconds" -gt 20 ] && seconds=20
    local out
    out=$(wrk -t4 -c"$CONNECTIONS" -d"${seconds}s" -s "$root/urls.lua" "http://127.0.0.1:$qel_port/")
    sent=$((sent + $(awk '/requests in/ {print $1}' <<< "$out")))
    if [ -z "$first" ] && [ "$sent" -ge 100000 ]; then first=$(rss_kb "$qel_pid"); fi
  done
  local last
  last=$(rss_kb "$qel_pid")
  printf '%-9s %9d URLs  RSS after 100,000: %7d kB  at the end: %7d kB  growth %6d kB\n' \
    "$label" "$sent" "$first" "$last" $((last - first))
  kill -TERM "$qel_pid" "$nginx_pid" 2>/dev/null || true
  wait "$qel_pid" "$nginx_pid" 2>/dev/null || true
}

echo "distinct URLs through qelproxy ($CACHE), wrk -t4 -c$CONNECTIONS, origin nginx on 127.0.0.1"
measure no-store "add_header Cache-Control no-store;"
measure stored "expires 1h;"

#!/usr/bin/env bash
# Cache-hit throughput and latency: wrk sends requests for objects the proxy
# already holds (every request is a hit) through qelproxy, nginx
# (proxy_cache, keep-alive connections to the origin) and Squid, all in
# front of the same local nginx origin, in one run and with the same load.
#
# Two modes: forward (absolute-form requests to a caching forward proxy:
# qelproxy and Squid) and reverse (origin-form requests to an accelerator:
# qelproxy with a Proxy rule onto the origin, nginx with proxy_pass, Squid
# with an origin-server parent). Each proxy is pinned to the same cores,
# wrk and the origin to others; nginx and Squid get one worker per proxy
# core (Squid's memory cache is shared between its workers), qelproxy its
# memory cache. The proxies take turns: ROUNDS rounds, each running every
# proxy once per size, and every figure printed is the median of the
# rounds. The load average of the machine is printed with the figures:
# judge the ratios, which the alternating rounds keep fair.
#
# Figures: req/s, req/s per proxy core, p50 and p99 latency, bytes/s, and
# CPU per request (user and system CPU time of the proxy's processes over
# the requests served).
#
# Settings: DURATION (seconds per run, default 10), ROUNDS (default 3),
# MODES (default "forward reverse"), THREADS (wrk threads, 4), CONNECTIONS
# (256), SIZES (bodies in bytes, default "100 102400"), PROXY_CPUS (cores
# of the proxies, default "0-3"), WRK_CPUS (default "4-7"), ORIGIN_CPUS
# (default "8"), QEL_THREADS (qelproxy's MaxActiveThreads, default 16),
# SQUID_WORKERS and NGINX_WORKERS (default: the number of proxy cores),
# PROXIES (default "qelproxy nginx squid", with "qelbase" when BASELINE is
# set), BUILD (default build), BASELINE (the build tree of an earlier
# qelproxy: it runs as "qelbase" with the same configuration and cores,
# taking its turns with the others, so that a change is measured against
# what it changes in one run), PERF (a
# directory: the first round's runs of each proxy are recorded there with
# perf record (DWARF call graphs), one file per mode, proxy and size, with a flat report of
# each beside it).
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
[ -z "${PERF:-}" ] || need perf linux-perf
[ -x "$SERVER" ] || { echo "bench/cache_hit.sh: $SERVER is not built" >&2; exit 1; }
BASELINE=${BASELINE:-}
if [ -n "$BASELINE" ] && [ ! -x "$BASELINE/bin/qelproxy" ]; then
  echo "bench/cache_hit.sh: $BASELINE/bin/qelproxy is not built" >&2
  exit 1
fi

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
NGINX_WORKERS=${NGINX_WORKERS:-$proxy_cores}
ROUNDS=${ROUNDS:-3}
MODES=${MODES:-"forward reverse"}
PROXIES=${PROXIES:-"qelproxy ${BASELINE:+qelbase }nginx squid"}

bench_root qelhit
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)" || true
wanted() { [[ " $PROXIES " == *" $1 "* ]]; }

# The origin: nginx serving the objects with an hour of freshness.
origin_port=$(free_port)
mkdir -p "$root/www"
for size in $SIZES; do head -c "$size" /dev/zero | tr '\0' 'x' > "$root/www/$size.bin"; done
touch -d "30 days ago" "$root"/www/*.bin
nginx_origin "$origin_port" "" "expires 1h;" "$ORIGIN_CPUS"

declare -A port pid
# qelproxy with a memory cache, without access logging: a caching forward
# proxy for absolute-form requests, and a reverse proxy onto the origin for
# origin-form ones. start_qel NAME PROGRAM: one such proxy.
start_qel() {
  local name=$1 program=$2 dir="$root/$1"
  port[$name]=$(free_port)
  mkdir -p "$dir/run" "$dir/etc" "$dir/logs"
  cat > "$dir/qelproxy.conf" <<EOF
ServerRoot $dir
HostName 127.0.0.1
BindSpecific on
MaxActiveThreads $QEL_THREADS
MaxPersistRequest 1000000
Caching on
CacheMemory 256 M
CacheExpiryCheck on
ErrorLog logs/error
Protection loopback {
  Mask Anybody@127.*
}
Protect http://* loopback
Proxy http://* http://*
Proxy /* http://127.0.0.1:$origin_port/*
EOF
  QELPROXY_RUNDIR="$dir/run" QELPROXY_ETC="$dir/etc" \
    taskset -c "$PROXY_CPUS" "$program" -nobg -r "$dir/qelproxy.conf" -p "${port[$name]}" \
    > "$dir/stdout" 2> "$dir/stderr" &
  pids+=($!)
  pid[$name]=$!
  wait_port "${port[$name]}"
}
wanted qelproxy && start_qel qelproxy "$SERVER"
wanted qelbase && start_qel qelbase "$BASELINE/bin/qelproxy"

# nginx as a caching reverse proxy: proxy_cache over keep-alive connections
# to the origin, one worker per proxy core.
if wanted nginx; then
  port[nginx]=$(free_port)
  mkdir -p "$root/ngx/cache" "$root/ngx/tmp"
  chmod -R 777 "$root/ngx"
  cat > "$root/ngx/nginx.conf" <<EOF
daemon off;
worker_processes $NGINX_WORKERS;
worker_rlimit_nofile 16384;
error_log $root/ngx/error.log;
pid $root/ngx/nginx.pid;
events { worker_connections 8192; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $root/ngx/tmp;
  proxy_temp_path $root/ngx/tmp;
  fastcgi_temp_path $root/ngx/tmp;
  uwsgi_temp_path $root/ngx/tmp;
  scgi_temp_path $root/ngx/tmp;
  proxy_cache_path $root/ngx/cache levels=1:2 keys_zone=hits:16m max_size=256m;
  upstream origin {
    server 127.0.0.1:$origin_port;
    keepalive 64;
  }
  server {
    listen 127.0.0.1:${port[nginx]};
    location / {
      proxy_pass http://origin;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_cache hits;
      add_header X-Cache \$upstream_cache_status;
    }
  }
}
EOF
  taskset -c "$PROXY_CPUS" /usr/sbin/nginx -p "$root/ngx" -c "$root/ngx/nginx.conf" > "$root/ngx/stdout" 2>&1 &
  pids+=($!)
  pid[nginx]=$!
  wait_port "${port[nginx]}"
fi

# Squid with a memory cache: a forward caching proxy on one port, an
# accelerator of the origin on another.
if wanted squid; then
  port[squid]=$(free_port)
  squid_reverse=$(free_port)
  mkdir -p "$root/squid"
  chmod 777 "$root/squid"
  sed -e "s|@PORT@|${port[squid]}|g" -e "s|@RPORT@|$squid_reverse|g" -e "s|@ORIGIN@|$origin_port|g" \
    -e "s|@DIR@|$root/squid|g" -e "s|@WORKERS@|$SQUID_WORKERS|g" bench/squid-cache.conf > "$root/squid/squid.conf"
  # -N keeps Squid to one process; with several workers its master stays in
  # the foreground and starts the workers.
  squid_mode=-N
  [ "$SQUID_WORKERS" -gt 1 ] && squid_mode=--foreground
  taskset -c "$PROXY_CPUS" /usr/sbin/squid "$squid_mode" -f "$root/squid/squid.conf" > "$root/squid/stdout" 2>&1 &
  pids+=($!)
  pid[squid]=$!
  wait_port "${port[squid]}"
  wait_port "$squid_reverse"
fi

# The proxies of a mode (nginx only as a reverse proxy), and the port where
# a proxy takes the mode's requests.
proxies_of() {
  local p
  for p in $PROXIES; do
    [ "$1" = forward ] && [ "$p" = nginx ] && continue
    echo "$p"
  done
}
port_of() {
  if [ "$1" = reverse ] && [ "$2" = squid ]; then echo "$squid_reverse"; else echo "${port[$2]}"; fi
}

forward_lua "$root/forward.lua"

# fetch MODE PROXY SIZE: one request for the object through the proxy;
# prints the reply's head.
fetch() {
  local p
  p=$(port_of "$1" "$2")
  if [ "$1" = forward ]; then
    curl -s -o /dev/null -D - -x "127.0.0.1:$p" "http://127.0.0.1:$origin_port/$3.bin"
  else
    curl -s -o /dev/null -D - "http://127.0.0.1:$p/$3.bin"
  fi
}

# Each object is fetched through each proxy until the proxy answers from
# its cache (qelproxy admits a small object at its second request).
prime() {
  local head i
  for i in 1 2 3 4 5; do fetch "$@" > /dev/null; done
  head=$(fetch "$@")
  if ! grep -qiE '^(Age:|X-Cache: HIT)' <<< "$head"; then
    echo "bench/cache_hit.sh: $2 ($1) does not serve $3.bin from its cache:" >&2
    echo "$head" >&2
    exit 1
  fi
}

# Number with a unit (wrk's "1.23k", "12.5MB", "850.00us") to a plain one
# (milliseconds for times).
to_number() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u)
    m = 1
    if (u == "k" || u == "K" || u == "KB") m = 1e3; else if (u == "M" || u == "MB") m = 1e6;
    else if (u == "G" || u == "GB") m = 1e9; else if (u == "us") m = 1e-3; else if (u == "s") m = 1e3;
    printf "%.3f", n * m }'
}

# CPU time (clock ticks) used so far by a process and its children (the
# workers of nginx and Squid): on a shared machine the proxy's CPU time per
# request is the steadier figure.
cpu_ticks() {
  local p total=0
  for p in "$1" $(pgrep -P "$1" || true); do
    [ -r "/proc/$p/stat" ] && total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo "$total"
}

mkdir -p "$root/figures"
# run MODE PROXY SIZE: one wrk run; appends "req/s req/s-per-core p50 p99
# bytes/s cpu-us-per-request" to the figures of the mode, proxy and size.
run() {
  local mode=$1 name=$2 size=$3 result before after requests p
  p=$(port_of "$mode" "$name")
  before=$(cpu_ticks "${pid[$name]}")
  local recorder=""
  if [ -n "${PERF:-}" ] && [ "$round" = 1 ]; then
    mkdir -p "$PERF"
    local targets
    targets=$(pgrep -d, -P "${pid[$name]}" || true)
    perf record -q --call-graph dwarf,8192 -F 199 -o "$PERF/${mode}_${name}_${size}.data" -p "${pid[$name]}${targets:+,$targets}" \
      -- sleep "$DURATION" > /dev/null 2>&1 &
    recorder=$!
  fi
  if [ "$mode" = forward ]; then
    result=$(TARGET="http://127.0.0.1:$origin_port/$size.bin" \
      taskset -c "$WRK_CPUS" wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --latency -s "$root/forward.lua" \
      "http://127.0.0.1:$p/")
  else
    result=$(taskset -c "$WRK_CPUS" wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --latency \
      "http://127.0.0.1:$p/$size.bin")
  fi
  after=$(cpu_ticks "${pid[$name]}")
  if [ -n "$recorder" ]; then
    wait "$recorder" || true
    perf report -i "$PERF/${mode}_${name}_${size}.data" --no-children --sort dso,sym -g none --stdio 2> /dev/null |
      grep -v '^#' | grep -v '^$' | head -60 > "$PERF/${mode}_${name}_${size}.txt" || true
  fi
  local rps rate avg p50 p99 errors
  wrk_figures "$result"
  requests=$(awk '/requests in/ {print $1}' <<< "$result")
  [ -n "$errors" ] && echo "bench/cache_hit.sh: $name ($mode, $size B): $errors" >&2
  awk -v r="$rps" -v c="$proxy_cores" -v p50="$(to_number "$p50")" -v p99="$(to_number "$p99")" \
    -v rate="$(to_number "$rate")" -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v n="${requests:-0}" \
    'BEGIN { printf "%.0f %.0f %.3f %.3f %.0f %.1f\n", r, r / c, p50, p99, rate, (n > 0 ? t / hz * 1e6 / n : 0) }' \
    >> "$root/figures/${mode}_${name}_${size}"
}

# The median of each column of a figures file.
medians() {
  local col out=()
  for col in 1 2 3 4 5 6; do
    out+=("$(awk -v c="$col" '{print $c}' "$1" | sort -g | awk '{v[NR] = $1} END {
      if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }')")
  done
  echo "${out[*]}"
}

for mode in $MODES; do
  for size in $SIZES; do
    for name in $(proxies_of "$mode"); do prime "$mode" "$name" "$size"; done
  done
done

echo "cache hits: wrk -t$THREADS -c$CONNECTIONS -d${DURATION}s (cores $WRK_CPUS), proxies on cores $PROXY_CPUS" \
  "($proxy_cores), nginx workers $NGINX_WORKERS, squid workers $SQUID_WORKERS, qelproxy MaxActiveThreads $QEL_THREADS," \
  "origin nginx on core $ORIGIN_CPUS; medians of $ROUNDS alternating rounds"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for round in $(seq 1 "$ROUNDS"); do
  for size in $SIZES; do
    for mode in $MODES; do
      for name in $(proxies_of "$mode"); do run "$mode" "$name" "$size"; done
    done
  done
  echo "load average after round $round: $(cut -d' ' -f1-3 /proc/loadavg)"
done

printf '%-8s %-9s %7s %10s %10s %9s %9s %12s %8s\n' mode proxy bytes req/s req/s/core "p50 ms" "p99 ms" bytes/s "cpu us"
for mode in $MODES; do
  for size in $SIZES; do
    declare -A med=()
    for name in $(proxies_of "$mode"); do
      med[$name]=$(medians "$root/figures/${mode}_${name}_${size}")
      read -r rps per p50 p99 rate cpu <<< "${med[$name]}"
      printf '%-8s %-9s %7s %10s %10s %9s %9s %12s %8s\n' "$mode" "$name" "$size" "$rps" "$per" "$p50" "$p99" "$rate" "$cpu"
    done
    # qelproxy against each other proxy: req/s and bytes/s (higher is
    # better), p99 and CPU per request (lower is better).
    if [ -n "${med[qelproxy]:-}" ]; then
      read -r qrps _ _ qp99 qrate qcpu <<< "${med[qelproxy]}"
      for name in $(proxies_of "$mode"); do
        [ "$name" = qelproxy ] && continue
        read -r rps _ _ p99 rate cpu <<< "${med[$name]}"
        awk -v m="$mode" -v z="$size" -v o="$name" -v a="$qrps" -v b="$rps" -v c="$qp99" -v d="$p99" \
          -v e="$qrate" -v f="$rate" -v g="$qcpu" -v h="$cpu" 'function r(x, y) { return y > 0 ? x / y : 0 }
          BEGIN { printf "%-8s qelproxy/%-6s %7s B: req/s %.2f  p99 %.2f  bytes/s %.2f  cpu/req %.2f\n",
                  m, o, z, r(a, b), r(c, d), r(e, f), r(g, h) }'
      done
    fi
    unset med
  done
done

#!/usr/bin/env bash
# Cache hits per second through qelproxy with and without a rating rule:
# wrk sends absolute-form requests for one object the proxy already holds,
# through a qelproxy without rules and through one whose rule rates the
# object by a label every request finds in the label cache, and straight
# to the nginx origin serving the object, in one run, alternating rounds.
#
# Settings: DURATION (seconds per round, default 5), ROUNDS (3), THREADS
# (wrk threads, 2), CONNECTIONS (64), PROXY_CPUS (default "0-1"), WRK_CPUS
# (default "2-3"), ORIGIN_CPUS (default "4"), QEL_THREADS (16), BUILD.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build}
DURATION=${DURATION:-5}
ROUNDS=${ROUNDS:-3}
THREADS=${THREADS:-2}
CONNECTIONS=${CONNECTIONS:-64}
PROXY_CPUS=${PROXY_CPUS:-0-1}
WRK_CPUS=${WRK_CPUS:-2-3}
ORIGIN_CPUS=${ORIGIN_CPUS:-4}
QEL_THREADS=${QEL_THREADS:-16}
SERVER="$BUILD/bin/qelproxy"

BENCH_NAME=bench/filter_hits.sh
. bench/lib.sh
need wrk wrk
need taskset util-linux
need /usr/sbin/nginx nginx
[ -x "$SERVER" ] || { echo "bench/filter_hits.sh: $SERVER is not built" >&2; exit 1; }

bench_root qelfilter

origin_port=$(free_port)
url="http://127.0.0.1:$origin_port/page.html"
mkdir -p "$root/www"
head -c 2000 /dev/zero | tr '\0' 'x' > "$root/www/page.html"
touch -d "30 days ago" "$root/www/page.html"
nginx_origin "$origin_port" "" \
  "expires 1h; add_header PICS-Label '(PICS-1.1 \"http://s.example/v1\" l for \"$url\" r (v 1))';" "$ORIGIN_CPUS"

# start_qel NAME EXTRA: a caching forward proxy with a memory cache and the
# extra configuration lines.
start_qel() {
  local name=$1 extra=$2 port
  port=$(free_port)
  mkdir -p "$root/$name/run" "$root/$name/etc" "$root/$name/logs"
  cat > "$root/$name/qelproxy.conf" <<EOF
ServerRoot $root/$name
HostName 127.0.0.1
BindSpecific on
MaxActiveThreads $QEL_THREADS
MaxPersistRequest 100000
Caching on
CacheMemory 64 M
CacheExpiryCheck on
ErrorLog logs/error
Protection loopback {
  Mask Anybody@127.*
}
Protect http://* loopback
Proxy http://* http://*
$extra
EOF
  QELPROXY_RUNDIR="$root/$name/run" QELPROXY_ETC="$root/$name/etc" \
    taskset -c "$PROXY_CPUS" "$SERVER" -nobg -r "$root/$name/qelproxy.conf" -p "$port" \
    > "$root/$name/stdout" 2> "$root/$name/stderr" &
  pids+=($!)
  wait_port "$port"
  eval "${name}_port=$port"
}

start_qel plain ""
start_qel rule 'DefinePicsRule "bench" {
  (PicsRule-1.0 ( name (rulename "bench")
    serviceinfo (name "http://s.example/v1" shortname "S" unknown "FAIL")
    filter (pass "(S.v < 3)") ))
}'

# Prime both: the object is cached, and the rule's label is in the label
# cache (stored when the first response passed).
for port in "$plain_port" "$rule_port"; do
  for i in 1 2 3 4 5; do curl -s -o /dev/null -x "127.0.0.1:$port" "$url"; done
  head=$(curl -s -o /dev/null -D - -x "127.0.0.1:$port" "$url")
  grep -qi '^Age:' <<< "$head" || { echo "bench/filter_hits.sh: no cache hit on port $port" >&2; echo "$head" >&2; exit 1; }
done

cat > "$root/proxy.lua" <<'EOF'
local target = os.getenv("TARGET")
if target then
  wrk.path = target
  wrk.headers["Host"] = target:match("^http://([^/]+)")
end
EOF

run() {
  local port=$1 result
  if [ "$port" = direct ]; then
    result=$(taskset -c "$WRK_CPUS" wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" "$url")
  else
    result=$(TARGET="$url" taskset -c "$WRK_CPUS" wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" \
      -s "$root/proxy.lua" "http://127.0.0.1:$port/")
  fi
  wrk_figures "$result"
  [ -z "$errors" ] || echo "  errors: $errors" >&2
  echo "$rps"
}

echo "cache hits of a 2000-byte object: wrk -t$THREADS -c$CONNECTIONS -d${DURATION}s x $ROUNDS rounds," \
  "proxies on cores $PROXY_CPUS, load average $(cut -d' ' -f1-3 /proc/loadavg)"
sum_plain=0 sum_rule=0 sum_nginx=0
for r in $(seq "$ROUNDS"); do
  p=$(run "$plain_port"); q=$(run "$rule_port"); n=$(run direct)
  printf 'round %d: no rule %10s req/s   rule %10s req/s   nginx %10s req/s\n' "$r" "$p" "$q" "$n"
  sum_plain=$(awk -v a="$sum_plain" -v b="$p" 'BEGIN {print a + b}')
  sum_rule=$(awk -v a="$sum_rule" -v b="$q" 'BEGIN {print a + b}')
  sum_nginx=$(awk -v a="$sum_nginx" -v b="$n" 'BEGIN {print a + b}')
done
awk -v p="$sum_plain" -v q="$sum_rule" -v n="$sum_nginx" -v k="$ROUNDS" 'BEGIN {
  printf "mean:    no rule %10.0f req/s   rule %10.0f req/s   nginx %10.0f req/s\n", p / k, q / k, n / k
  if (p > 0) printf "rule / no rule = %.2f   no rule / nginx = %.2f\n", q / p, p / n }'
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

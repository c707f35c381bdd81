#!/usr/bin/env bash
# Load test of the engine without an origin server: qelproxy answers every
# request with the internal function "BoneheadProxy" (synthetic pages of
# 1 KB to 200 KB from a fixed size distribution), and wrk drives it with 1,
# 100 and 1000 connections. Prints requests per second and the latency
# percentiles of each run, and keeps wrk's own output under bench/out/.
#
# Environment: QEL_BUILD (build tree, default ../build), BENCH_SECONDS (per
# run, default 10), BENCH_THREADS (wrk threads, default the processors).
# The engine answers through a Service rule (the default), or with
# BONEHEAD_MODE=preexit through the PreExit step, which runs before
# translation for every request.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${QEL_BUILD:-$here/../build}"
seconds="${BENCH_SECONDS:-10}"
mode="${BONEHEAD_MODE:-service}"
threads="${BENCH_THREADS:-$(nproc)}"
server="$build/bin/qelproxy"
command -v wrk >/dev/null || { echo "bench/bonehead.sh: wrk is missing (Debian package wrk)" >&2; exit 1; }
[ -x "$server" ] || { echo "bench/bonehead.sh: no $server; build first" >&2; exit 1; }

work="$(mktemp -d /tmp/qelbench.XXXXXX)"
out="$here/out"
mkdir -p "$out" "$work/run"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
{
  echo "ServerRoot $work"
  echo "MaxActiveThreads 200"
  echo "Caching off"
  if [ "$mode" = service ]; then
    echo "Service /bench/* INTERNAL:BoneheadProxy"
  else
    echo "PreExit INTERNAL:BoneheadProxy"
  fi
} > "$work/qelproxy.conf"

ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)" || true
QELPROXY_RUNDIR="$work/run" "$server" -nobg -r "$work/qelproxy.conf" -p "$port" \
  >"$work/stdout.txt" 2>"$work/stderr.txt" &
pid=$!
for _ in $(seq 100); do
  if curl -s -o /dev/null "http://127.0.0.1:$port/bench/ready"; then break; fi
  sleep 0.1
done
curl -s -o /dev/null -w '' "http://127.0.0.1:$port/bench/ready" || { cat "$work/stderr.txt" >&2; exit 1; }

stamp="$(date +%Y%m%d-%H%M%S)"
printf '%-12s %12s %10s %10s %10s %10s %10s %8s\n' connections requests/s "p50" "p75" "p90" "p99" "max" errors
for c in 1 100 1000; do
  t=$(( c < threads ? c : threads ))
  log="$out/bonehead-$stamp-c$c.txt"
  wrk -t "$t" -c "$c" -d "${seconds}s" --latency --timeout 10s "http://127.0.0.1:$port/bench/page" > "$log" 2>&1 || true
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$log")
  p() { awk -v q="$1" '$1 == q {print $2}' "$log"; }
  max=$(awk '/^ +Latency/ {print $4; exit}' "$log")
  errors=$(awk '/Socket errors:/ {sub(/.*Socket errors: /, ""); print; exit} /Non-2xx/ {print "non-2xx " $NF; exit}' "$log")
  printf '%-12s %12s %10s %10s %10s %10s %10s %8s\n' "$c" "${rps:-?}" "$(p 50%)" "$(p 75%)" "$(p 90%)" "$(p 99%)" "${max:-?}" "${errors:-0}"
done
echo "wrk output: $out/bonehead-$stamp-c*.txt"

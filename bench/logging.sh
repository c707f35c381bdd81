#!/usr/bin/env bash
# The cost of logging: requests per second of the server program with the
# access, error and agent logging on, and with no access log at all, in the
# same run and with the same load (wrk on loopback, bounded in time).
#
# The writer thread takes every request's line in batches; if it were the
# bottleneck the figures with logging on would fall far below those without
# it, or the producers would wait on a full queue (the writer then prints
# "WARNING: Max Log queue limit ..." on the server's standard error, shown
# below when it happens).
#
# Settings: DURATION (seconds, default 10), THREADS (4), CONNECTIONS (64),
# BUILD (the build folder, default build).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build}
DURATION=${DURATION:-10}
THREADS=${THREADS:-4}
CONNECTIONS=${CONNECTIONS:-64}
SERVER="$BUILD/bin/qelproxy"

command -v wrk >/dev/null || { echo "bench/logging.sh: wrk is missing (Debian package wrk)" >&2; exit 1; }
[ -x "$SERVER" ] || { echo "bench/logging.sh: $SERVER is not built" >&2; exit 1; }

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# run_case <name> <extra directives>: starts a server, loads it, stops it.
run_case() {
  local name=$1 extra=$2
  local root port pid
  root=$(mktemp -d /tmp/qelbench.XXXXXX)
  port=$(free_port)
  mkdir -p "$root/run" "$root/etc"
  cat > "$root/qelproxy.conf" <<EOF
ServerRoot $root
HostName 127.0.0.1
BindSpecific on
MaxActiveThreads 64
Caching off
ErrorLog logs/error
$extra
EOF
  QELPROXY_RUNDIR="$root/run" QELPROXY_ETC="$root/etc" \
    "$SERVER" -nobg -r "$root/qelproxy.conf" -p "$port" > "$root/stdout" 2> "$root/stderr" &
  pid=$!
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && break
    sleep 0.1
  done
  local result rps
  result=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" "http://127.0.0.1:$port/bench")
  rps=$(awk '/Requests\/sec/ {print $2}' <<< "$result")
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  local lines=0
  if compgen -G "$root/logs/access.*" > /dev/null; then lines=$(cat "$root"/logs/access.* | wc -l); fi
  printf '%-28s %12s requests/s   %9s access-log lines\n' "$name" "$rps" "$lines"
  grep -h "Max Log queue limit" "$root/stderr" || true
  rm -rf "$root"
}

echo "logging cost: wrk -t$THREADS -c$CONNECTIONS -d${DURATION}s against 127.0.0.1"
run_case "access logging off" ""
run_case "access logging on" "AccessLog logs/access"
run_case "combined format, agent" "AccessLog logs/access
LogFormat combined"

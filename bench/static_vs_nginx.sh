#!/usr/bin/env bash
# Static-file serving: the same small file served by qelproxy (a Pass rule
# over a document root) and by nginx, loaded with wrk at 1, 100 and 1000
# connections in one run on this machine. Prints requests per second and the
# latency percentiles of each.
#
# Environment: QEL_BUILD (build tree, default ../build), BENCH_SECONDS (per
# run, default 10), BENCH_FILE_BYTES (default 1024), BENCH_THREADS (wrk
# threads, default 4).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${QEL_BUILD:-$here/../build}"
seconds="${BENCH_SECONDS:-10}"
bytes="${BENCH_FILE_BYTES:-1024}"
threads="${BENCH_THREADS:-4}"
qel="$build/bin/qelproxy"

for tool in wrk nginx; do
  command -v "$tool" >/dev/null || { echo "static_vs_nginx: $tool is missing (Debian package $tool; scripts/deps installs it)" >&2; exit 1; }
done
[ -x "$qel" ] || { echo "static_vs_nginx: $qel not built (cmake --build build)" >&2; exit 1; }

ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)" || true

work="$(mktemp -d /tmp/qelbench.XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

mkdir -p "$work/docs" "$work/qel/var/log" "$work/nginx"
head -c "$bytes" /dev/zero | tr '\0' 'x' > "$work/docs/static.html"
# nginx's workers run as an unprivileged user when started by root.
chmod 755 "$work" "$work/docs"
chmod 644 "$work/docs/static.html"

qport="$(free_port)"
cat > "$work/qel/qelproxy.conf" <<EOF
ServerRoot $work/qel
HostName 127.0.0.1
BindSpecific on
MaxActiveThreads 100
ConnThreads 8
Caching off
ErrorLog var/log/error.log
AccessLog var/log/access.log
Pass /* $work/docs/*
EOF
"$qel" -nobg -r "$work/qel/qelproxy.conf" -p "$qport" >"$work/qel/out.log" 2>&1 &
pids+=($!)

nport="$(free_port)"
cat > "$work/nginx/nginx.conf" <<EOF
daemon off;
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log $work/nginx/access.log;
  sendfile on;
  keepalive_requests 100000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nport;
    root $work/docs;
  }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" >"$work/nginx/out.log" 2>&1 &
pids+=($!)

wait_up() {
  for _ in $(seq 1 100); do
    curl -sf -o /dev/null "http://127.0.0.1:$1/static.html" && return 0
    sleep 0.1
  done
  echo "static_vs_nginx: the server on port $1 did not answer" >&2
  for f in "$work"/qel/out.log "$work"/nginx/out.log "$work"/nginx/error.log; do [ -f "$f" ] && tail -n 5 "$f" >&2; done
  exit 1
}
wait_up "$qport"
wait_up "$nport"

printf '%-10s %6s %12s %10s %10s %10s %10s %8s\n' server conns req/s p50 p75 p90 p99 errors
for conns in 1 100 1000; do
  t=$threads
  [ "$conns" -lt "$t" ] && t=$conns
  for name in qelproxy nginx; do
    port=$qport
    [ "$name" = nginx ] && port=$nport
    out="$(wrk -t"$t" -c"$conns" -d"${seconds}s" --latency "http://127.0.0.1:$port/static.html" 2>&1)"
    rps="$(awk '/^Requests\/sec/ {print $2}' <<<"$out")"
    p() { awk -v q="$1%" '$1 == q {print $2}' <<<"$out"; }
    errors="$(awk '/Socket errors/ {gsub(",",""); print $4+$6+$8+$10} /Non-2xx/ {n=$4} END {}' <<<"$out" | head -1)"
    non2xx="$(awk '/Non-2xx or 3xx responses/ {print $5}' <<<"$out")"
    total_errors=$(( ${errors:-0} + ${non2xx:-0} ))
    printf '%-10s %6s %12s %10s %10s %10s %10s %8s\n' "$name" "$conns" "${rps:-?}" "$(p 50)" "$(p 75)" "$(p 90)" "$(p 99)" "$total_errors"
  done
done

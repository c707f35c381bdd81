# Shared helpers of the benchmark scripts (sourced, not run). The script
# sets BENCH_NAME (its name in messages) before sourcing this file.

# need PROGRAM PACKAGE: ends the script when the program is missing.
need() {
  command -v "$1" >/dev/null || [ -x "$1" ] ||
    { echo "$BENCH_NAME: $1 is missing (Debian package $2)" >&2; exit 1; }
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# wait_port PORT: waits up to 15 s until something listens on the port.
wait_port() {
  for _ in $(seq 1 150); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "$BENCH_NAME: nothing listens on port $1" >&2
  return 1
}

# bench_root PREFIX: makes the scratch directory $root; the processes put
# in the array pids are ended and the directory removed when the script ends.
bench_root() {
  root=$(mktemp -d "/tmp/$1.XXXXXX")
  chmod 755 "$root"
  pids=()
  trap bench_cleanup EXIT
}
bench_cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$root"
}

# nginx_origin PORT "HTTP LINES" "SERVER LINES" [TASKSET CPUS]: starts nginx
# in the foreground on 127.0.0.1:PORT serving $root/www, with the extra
# lines in its http and server blocks, and waits for it. NGINX_CONNECTIONS
# sets its worker_connections (default 4096; twice as many descriptors).
nginx_origin() {
  local port=$1 http_lines=$2 server_lines=$3 cpus=${4:-}
  local connections=${NGINX_CONNECTIONS:-4096}
  mkdir -p "$root/www" "$root/nginx/tmp"
  cat > "$root/nginx/nginx.conf" <<NGINX
daemon off;
master_process off;
worker_processes 1;
worker_rlimit_nofile $((2 * connections));
error_log $root/nginx/error.log;
pid $root/nginx/nginx.pid;
events { worker_connections $connections; }
http {
  access_log off;
  keepalive_requests 100000;
  client_body_temp_path $root/nginx/tmp;
  proxy_temp_path $root/nginx/tmp;
  fastcgi_temp_path $root/nginx/tmp;
  uwsgi_temp_path $root/nginx/tmp;
  scgi_temp_path $root/nginx/tmp;
  $http_lines
  server {
    listen 127.0.0.1:$port;
    root $root/www;
    $server_lines
  }
}
NGINX
  if [ -n "$cpus" ]; then
    taskset -c "$cpus" /usr/sbin/nginx -p "$root/nginx" -c "$root/nginx/nginx.conf" &
  else
    /usr/sbin/nginx -p "$root/nginx" -c "$root/nginx/nginx.conf" &
  fi
  pids+=($!)
  wait_port "$port"
}

# forward_lua PATH: writes a wrk script that sends absolute-form requests
# for the URL in the environment variable TARGET (a forward proxy's load),
# with that URL's host as the Host header.
forward_lua() {
  cat > "$1" <<'EOF'
local target = os.getenv("TARGET")
wrk.path = target
wrk.headers["Host"] = target:match("^http://([^/]+)")
EOF
}

# wrk_figures WRK_OUTPUT: sets rps (requests/s), rate (transfer/s), avg
# (mean latency), p50 and p99 (latency percentiles, with --latency) and
# errors (wrk's non-2xx and socket-error lines joined by ";", empty when
# none) from one wrk run's output.
wrk_figures() {
  rps=$(awk '/Requests\/sec/ {print $2}' <<< "$1")
  rate=$(awk '/Transfer\/sec/ {print $2}' <<< "$1")
  avg=$(awk '/^ +Latency/ {print $2; exit}' <<< "$1")
  p50=$(awk '/^ +50%/ {print $2}' <<< "$1")
  p99=$(awk '/^ +99%/ {print $2}' <<< "$1")
  errors=$(awk '/Non-2xx|Socket errors/' <<< "$1" | tr -s ' ' | paste -sd ';' -)
}

# squid_config PORT "LINES": writes $root/squid/squid.conf, a forward proxy
# on 127.0.0.1:PORT for loopback clients that logs nothing per request and
# keeps its files in $root/squid, with the extra lines after those.
squid_config() {
  mkdir -p "$root/squid"
  chmod 777 "$root/squid"
  cat > "$root/squid/squid.conf" <<SQUID
http_port 127.0.0.1:$1
acl loopback src 127.0.0.0/8
http_access allow loopback
http_access deny all
access_log none
cache_store_log none
cache_log $root/squid/cache.log
pid_filename $root/squid/squid.pid
coredump_dir $root/squid
shutdown_lifetime 1 seconds
$2
SQUID
}

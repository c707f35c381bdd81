#!/usr/bin/env bash
# Idle and slow clients: qelproxy, nginx and Squid each hold IDLE_CONNS
# (default 10,000) idle keep-alive connections (every one asked once, then
# left open), and then 100 slowloris connections (heads dripped a byte a
# second). Prints the resident memory each server grew by per idle
# connection, and how many of the new clients asked meanwhile were served.
# qelproxy runs with MaxActiveThreads 250, so that its session pool (50 per
# worker) holds every idle connection; Squid proxies to the nginx origin.
#
# Environment: QEL_BUILD (build tree, default ../build), IDLE_CONNS,
# NEW_CLIENTS (new clients asked in each phase, default 80).
set -euo pipefail
BENCH_NAME=idle_conns
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/lib.sh"
build="${QEL_BUILD:-$here/../build}"
conns="${IDLE_CONNS:-10000}"
newclients="${NEW_CLIENTS:-80}"
qel="$build/bin/qelproxy"
[ -x "$qel" ] || { echo "$BENCH_NAME: $qel not built (cmake --build build)" >&2; exit 1; }
need /usr/sbin/nginx nginx
need /usr/sbin/squid squid
need python3 python3

ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
bench_root qelidle
mkdir -p "$root/www" "$root/qel/docs" "$root/qel/run"
echo alpha > "$root/www/a.txt"
echo alpha > "$root/qel/docs/a.txt"

nginx_port=$(free_port)
NGINX_CONNECTIONS=$((conns + 2000)) nginx_origin "$nginx_port" "keepalive_timeout 1h;" ""
nginx_pid=${pids[-1]}

qel_port=$(free_port)
cat > "$root/qel/qelproxy.conf" <<EOF
ServerRoot $root/qel
HostName 127.0.0.1
BindSpecific on
MaxActiveThreads 250
PersistTimeout 1 hour
ClientReadTimeout 1 hour
InputTimeout 2 minutes
MaxPersistRequest 1000
Caching off
Pass /docs/* $root/qel/docs/*
EOF
QELPROXY_RUNDIR="$root/qel/run" "$qel" -nobg -r "$root/qel/qelproxy.conf" -p "$qel_port" \
  > "$root/qel/stdout" 2>&1 &
qel_pid=$!
pids+=("$qel_pid")
wait_port "$qel_port"

squid_port=$(free_port)
squid_config "$squid_port" "cache_mem 16 MB
max_filedescriptors $((conns + 4000))
client_persistent_connections on
client_idle_pconn_timeout 1 hour
request_timeout 2 minutes"
/usr/sbin/squid -N -f "$root/squid/squid.conf" > "$root/squid/stdout" 2>&1 &
squid_pid=$!
pids+=("$squid_pid")
wait_port "$squid_port"

# The client side: opens the idle connections (one request each, answer
# read), measures the server's growth, asks new clients, then the same with
# slowloris connections. One line of figures per server.
cat > "$root/client.py" <<'PY'
import socket, sys, time, threading

name, port, pid, path, conns, newclients = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], int(sys.argv[5]), int(sys.argv[6])
req = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path).encode()

def rss_kb():
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0

def answer(s, timeout=10):
    s.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(4096)
        if not chunk:
            return None
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    while len(body) < length:
        chunk = s.recv(4096)
        if not chunk:
            return None
        body += chunk
    return head.split(b" ")[1]

def new_clients(n, seconds):
    served = 0
    end = time.time() + seconds
    for _ in range(n):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=max(0.1, end - time.time()))
            s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n" % path).encode())
            if answer(s, max(0.1, end - time.time())) == b"200":
                served += 1
            s.close()
        except OSError:
            pass
        if time.time() >= end:
            break
    return served

before = rss_kb()
held = []
failed = 0
for i in range(conns):
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(req)
        if answer(s) != b"200":
            failed += 1
        held.append(s)
    except OSError:
        failed += 1
time.sleep(2)
after = rss_kb()
served_idle = new_clients(newclients, 30)
alive = 0
for s in held:
    s.setblocking(False)
    try:
        alive += 0 if s.recv(1) == b"" else 1
    except BlockingIOError:
        alive += 1
    except OSError:
        pass
for s in held:
    s.close()

drips = []
for i in range(100):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n" % path).encode())
    drips.append(s)
stop = False
def drip():
    while not stop:
        for s in drips:
            try:
                s.send(b"X")
            except OSError:
                pass
        time.sleep(1)
t = threading.Thread(target=drip)
t.start()
time.sleep(2)
served_slow = new_clients(newclients, 30)
stop = True
t.join()
for s in drips:
    s.close()
per = (after - before) * 1024.0 / max(1, conns - failed)
print("%-10s %8d %6d %7d %10.0f %14s %14s" % (name, conns, failed, alive, per,
      "%d/%d" % (served_idle, newclients), "%d/%d" % (served_slow, newclients)))
PY

printf '%-10s %8s %6s %7s %10s %14s %14s\n' server idle failed alive "B/conn" "new(idle)" "new(slowloris)"
python3 "$root/client.py" qelproxy "$qel_port" "$qel_pid" /docs/a.txt "$conns" "$newclients"
python3 "$root/client.py" nginx "$nginx_port" "$nginx_pid" /a.txt "$conns" "$newclients"
python3 "$root/client.py" squid "$squid_port" "$squid_pid" "http://127.0.0.1:$nginx_port/a.txt" "$conns" "$newclients"

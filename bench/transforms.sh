#!/usr/bin/env bash
# Per-client transforms under load: wrk through qelproxy in front of a local
# nginx for an HTML page, sent as it is, gzip-compressed by the proxy, and
# cut by the proxy into a byte range (nginx with ranges off behind it); and,
# for comparison, nginx compressing and cutting the same page itself.
#
# Settings: DURATION (seconds, default 10), THREADS (4), CONNECTIONS (64),
# PAGE_KB (the page size in KiB, default 64), QEL_THREADS (qelproxy's
# MaxActiveThreads, default 64), BUILD (default build).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build}
DURATION=${DURATION:-10}
THREADS=${THREADS:-4}
CONNECTIONS=${CONNECTIONS:-64}
PAGE_KB=${PAGE_KB:-64}
QEL_THREADS=${QEL_THREADS:-64}
SERVER="$BUILD/bin/qelproxy"

BENCH_NAME=bench/transforms.sh
. bench/lib.sh
need wrk wrk
need /usr/sbin/nginx nginx
[ -x "$SERVER" ] || { echo "bench/transforms.sh: $SERVER is not built" >&2; exit 1; }

bench_root qeltransforms

# The page: HTML paragraphs up to the size asked for.
mkdir -p "$root/www/full"
python3 - "$root/www/page.html" "$PAGE_KB" <<'EOF'
import sys
out, kb = sys.argv[1], int(sys.argv[2])
text, i = "<html><body>\n", 0
while len(text) < kb * 1024:
    text += "<p>paragraph %d of the page, with some words in it</p>\n" % i
    i += 1
open(out, "w").write(text[:kb * 1024])
EOF
cp "$root/www/page.html" "$root/www/full/page.html"

origin_port=$(free_port)
nginx_origin "$origin_port" "types { text/html html; }
  gzip on;
  gzip_comp_level 6;" "location /full/ { max_ranges 0; gzip off; }"

qel_port=$(free_port)
mkdir -p "$root/qel/run" "$root/qel/etc" "$root/qel/logs"
cat > "$root/qel/qelproxy.conf" <<EOF
ServerRoot $root/qel
HostName 127.0.0.1
BindSpecific on
MaxActiveThreads $QEL_THREADS
MaxPersistRequest 100000
Caching on
ErrorLog logs/error
Protection loopback {
  Mask Anybody@127.*
}
Protect http://* loopback
Proxy http://* http://*
CompressionFilterEnable libz.so.1
CompressionFilterAddContentType text/html
EOF
QELPROXY_RUNDIR="$root/qel/run" QELPROXY_ETC="$root/qel/etc" \
  "$SERVER" -nobg -r "$root/qel/qelproxy.conf" -p "$qel_port" > "$root/qel/stdout" 2> "$root/qel/stderr" &
pids+=($!)
wait_port "$qel_port"

# The wrk script: the target (absolute form through the proxy) and headers.
cat > "$root/req.lua" <<'EOF'
local target = os.getenv("TARGET")
local absolute = os.getenv("ABSOLUTE") == "1"
wrk.path = absolute and target or target:match("^http://[^/]+(/.*)$")
wrk.headers["Host"] = target:match("^http://([^/]+)")
local encoding = os.getenv("ENCODING")
if encoding and encoding ~= "" then wrk.headers["Accept-Encoding"] = encoding end
local range = os.getenv("RANGE")
if range and range ~= "" then wrk.headers["Range"] = range end
EOF

run() {
  local name=$1 port=$2 absolute=$3 path=$4 encoding=$5 range=$6 result
  result=$(TARGET="http://127.0.0.1:$origin_port$path" ABSOLUTE=$absolute ENCODING=$encoding RANGE=$range \
    wrk -t"$THREADS" -c"$CONNECTIONS" -d"${DURATION}s" --latency -s "$root/req.lua" "http://127.0.0.1:$port/")
  local rps rate avg p50 p99 errors
  wrk_figures "$result"
  printf '%-28s %12s req/s %10s/s  latency avg %8s  p99 %8s  %s\n' "$name" "$rps" "$rate" "$avg" "$p99" "${errors:-}"
}

echo "transforms of a ${PAGE_KB} KiB page: wrk -t$THREADS -c$CONNECTIONS -d${DURATION}s, origin nginx on 127.0.0.1 (one worker process; the references run on it alone)"
run "qelproxy identity"          "$qel_port"    1 /full/page.html "" ""
run "qelproxy gzip"              "$qel_port"    1 /full/page.html gzip ""
run "nginx gzip (reference)"     "$origin_port" 0 /page.html gzip ""
run "qelproxy range 1000-1999"   "$qel_port"    1 /full/page.html "" "bytes=1000-1999"
run "nginx range (reference)"    "$origin_port" 0 /page.html "" "bytes=1000-1999"

#!/usr/bin/env bash
# Throughput of the cache store on a device file against the raw
# sequential speed of the same file system, side by side in one run: dd
# writes and reads a file of the same size with O_DIRECT (as the store
# opens its devices), then the store writes 4 MiB objects through the file
# operations, reads them back after a restart, and stores and reads small
# objects (operations per second), and last writes and reads large objects
# from several threads at once.
#
# Settings: MB (megabytes of large objects, default 256), SMALL (small
# objects, default 20000), WRITERS (threads of the last figure, default
# 4), BUILD (the build folder, default build). The
# device file lives under the build folder (the store needs a file system
# that allows O_DIRECT; tmpfs does not).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${BUILD:-build}
MB=${MB:-256}
SMALL=${SMALL:-20000}
WRITERS=${WRITERS:-4}
TESTS="$BUILD/tests/unit_cache"
FORMAT="$BUILD/bin/storeformat"
[ -x "$TESTS" ] || { echo "bench/store.sh: $TESTS is not built" >&2; exit 1; }
[ -x "$FORMAT" ] || { echo "bench/store.sh: $FORMAT is not built" >&2; exit 1; }

dir="$BUILD/bench-store.$$"
mkdir -p "$dir"
trap 'rm -rf "$dir"' EXIT

# A device of 8 KiB blocks with room for the large objects (twice: once
# from one thread, once from several), the small ones and the containers
# the writers keep aside.
blocks=$(( (2 * MB + SMALL * 10 / 1024 + 48) * 128 + 1 ))
device="$dir/device"
printf 'y\n' | "$FORMAT" -file "$device" -blocks "$blocks" >/dev/null

echo "== raw file system (dd, O_DIRECT, ${MB} MB in 1 MiB writes)"
raw="$dir/raw"
dd if=/dev/zero of="$raw" bs=1M count="$MB" oflag=direct conv=fsync 2>&1 | tail -1 | sed 's/^/dd write: /'
dd if="$raw" of=/dev/null bs=1M iflag=direct 2>&1 | tail -1 | sed 's/^/dd read:  /'
rm -f "$raw"

echo "== store (${MB} MB of 4 MiB objects, ${SMALL} small objects)"
STORE_BENCH_DEVICE="$device" STORE_BENCH_BLOCKS="$blocks" STORE_BENCH_MB="$MB" STORE_BENCH_SMALL="$SMALL" \
  STORE_BENCH_WRITERS="$WRITERS" \
  "$TESTS" --gtest_also_run_disabled_tests --gtest_filter='StoreBench.DISABLED_Throughput' 2>&1 |
  grep -E '^(store|small)'

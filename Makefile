# qelproxy: `make run` builds the server alone and starts it on its default
# configuration; `make test` builds everything and runs every test (also
# under AddressSanitizer and UndefinedBehaviorSanitizer); `make bench` runs
# the benchmarks. Each installs the Debian packages its own set needs first
# (scripts/deps run, test or bench).

BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Blocks of 8 KB of the cache device `make run` makes when it is missing.
CACHE_BLOCKS ?= 16384

.PHONY: all build build-server deps run test check test-asan bench clean

all: build

deps:
	@scripts/deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

# Everything, tests included. The configure step runs each time, so that a
# tree first configured without the test packages picks up their arrival.
build:
	@scripts/deps test
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_TESTS=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# The server alone: what running it needs.
build-server:
	@scripts/deps run
	@$(MAKE) --no-print-directory $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target server_run

run: build-server
	@if [ ! -x $(BUILD)/bin/qelproxy ]; then \
	  echo "qelproxy: the server program is not built yet; there is nothing to run." >&2; exit 1; fi
	@mkdir -p $(BUILD)/var/cache
	@if [ ! -f $(BUILD)/var/cache/cache.dev ]; then \
	  echo "qelproxy: making the cache device $(BUILD)/var/cache/cache.dev ($(CACHE_BLOCKS) blocks of 8 KB)"; \
	  echo y | $(BUILD)/bin/storeformat -file $(BUILD)/var/cache/cache.dev -blocks $(CACHE_BLOCKS) >/dev/null || exit 1; fi
	$(BUILD)/bin/qelproxy -nobg

# The quick check: the normal build's tests only.
check: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

test-asan:
	@scripts/deps test
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQEL_SANITIZE=ON -DQEL_TESTS=ON $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 600

test: check test-asan

bench:
	@scripts/deps bench
	@$(MAKE) --no-print-directory $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)
	@bench/run

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)

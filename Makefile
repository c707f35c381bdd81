# qelproxy: `make run` builds and starts the proxy on its default
# configuration; `make test` builds and runs every test (also under
# AddressSanitizer and UndefinedBehaviorSanitizer). Both install the Debian
# packages they need first.

BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# Blocks of 8 KB of the cache device `make run` makes when it is missing.
CACHE_BLOCKS ?= 16384

.PHONY: all build deps run test check test-asan bench clean

all: build

deps:
	@scripts/deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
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

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQEL_SANITIZE=ON $(CMAKE_FLAGS)

test-asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 600

test: check test-asan

bench: build
	@bench/run

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)

# Entry points for people and CI. `make test` and `make demo` work on a fresh Debian 12
# machine: each installs what it needs first (as root).
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CTEST_JOBS ?= 2
SECONDS ?= 20

ASAN_DIR ?= build-asan
TSAN_DIR ?= build-tsan

.PHONY: all deps build test test-unit test-asan test-tsan demo bench fuzz fuzz-smoke clean format format-check

all: build

deps:
	scripts/install-deps all

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DTARNWICK_WERROR=ON

build: $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Every test: unit, integration on the real binary, end-to-end against real peers; then the
# unit and integration tests again under ASan+UBSan, the threaded ones under TSan, and a
# short run of every fuzz target.
test: deps
	$(MAKE) test-unit
	$(MAKE) test-asan
	$(MAKE) test-tsan
	$(MAKE) fuzz-smoke

test-unit: build format-check
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(CTEST_JOBS)

# Sanitizer builds are Debug (-O0): they compile much faster, and the checks are the same.
test-asan:
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_SANITIZE=address -DTARNWICK_WERROR=ON
	cmake --build $(ASAN_DIR) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(CTEST_JOBS) -E '^e2e\.'

test-tsan:
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_SANITIZE=thread -DTARNWICK_WERROR=ON
	cmake --build $(TSAN_DIR) -j $(JOBS) --target threaded_tests
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --test-dir $(TSAN_DIR) --output-on-failure -j $(CTEST_JOBS) -L threaded

# The service on 127.0.0.1:8080 scraping a private Apache; Ctrl-C stops both.
demo: deps
	scripts/demo

# Every fuzz target for SECONDS seconds (libFuzzer, clang, ASan+UBSan); the smoke run in
# `make test` gives each 20 seconds.
fuzz:
	scripts/fuzz $(SECONDS)

fuzz-smoke:
	scripts/fuzz 20

# Speed and memory against nginx, real Apache and the targets; prints one table. Not in CI.
bench:
	scripts/bench

clean:
	rm -rf $(BUILD_DIR) build-*

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

format-check:
	git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

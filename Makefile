# Entry points for people and CI. `make test` and `make demo` work on a fresh Debian 12
# machine: each installs what it needs first (as root).
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CTEST_JOBS ?= 2
SECONDS ?= 20

.PHONY: all deps build test demo bench fuzz clean format format-check

all: build

deps:
	scripts/install-deps all

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DTARNWICK_WERROR=ON

build: $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Every test: unit, integration on the real binary, end-to-end against real peers.
test: deps
	$(MAKE) build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(CTEST_JOBS)

# The service on 127.0.0.1:8080 scraping a private Apache; Ctrl-C stops both.
demo: deps
	scripts/demo

clean:
	rm -rf $(BUILD_DIR) build-*

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

format-check:
	git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

# Top-level entry points.
#   make            configure and build
#   make test       install dependencies, configure, build, run every test
#   make test SANITIZE=address|thread   the same under a sanitizer
SANITIZE ?=
BUILD_TYPE ?= Release
BUILD_DIR ?= build$(if $(SANITIZE),-$(SANITIZE),)
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CTEST_ARGS ?=

.PHONY: all build configure setup test bench clean

all: build

setup:
	bash scripts/setup-deps.sh

configure:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DLUMIVEX_SANITIZE=$(SANITIZE)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: setup
	$(MAKE) build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

bench: build
	$(BUILD_DIR)/bench/lumivex_bench

clean:
	rm -rf $(BUILD_DIR)

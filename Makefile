# Top-level entry points.
#   make            configure and build
#   make test       install dependencies, configure, build, run every test
#   make check      run every test of an existing build (no setup, no build)
#   make test SANITIZE=address|thread   the same under a sanitizer
#   make test-arm64 cross-build for aarch64, run the tests under qemu: the
#                   "vector" label first, then the rest (ARM64_TEST_ALL=0 skips
#                   the rest; ARM64_CTEST_ARGS adds ctest arguments)
#   make check-arm64  run the tests of an existing cross build under qemu
#   make detect          install dependencies, build lumivex_detect, find the faces
#                        of IMAGE (default: the demo astronaut.png), writing
#                        detections.json and detections.png
#   make install PREFIX=P  build what is installed (the library and the tools, no
#                          test programs), then install the SDK into P (default /usr/local)
#   make package   build, then make the Debian package (build/lumivex_3.26.0_<arch>.deb)
#   make fuzz      build the libFuzzer targets with clang (build-fuzz/) and run each for
#                  FUZZ_SECONDS (default 60); scripts/run-fuzz.sh prints runs and coverage
#   make forge ARGS="12v50 2 out.bin"   install dependencies, build stencil_forge, run it
#   make bench     build, run the benchmarks (BENCH_ARGS, e.g. "--benchmark_filter=Engine
#                  --benchmark_repetitions=5"; BENCH_CPU=7 pins them to core 7) and print
#                  their comparison table, then the video worker soak run for SOAK_SECONDS
#                  (default 5) with SOAK_STREAMS streams (default 4)
SANITIZE ?=
# WERROR=ON: a build that prints a compiler warning fails (CI's host build).
# The output is read rather than -Werror given, so the compile commands, and
# with them the compiler cache's entries, are the same as a plain build's
# (the cache replays a cached compile's warnings).
WERROR ?= OFF
BUILD_TYPE ?= Release
BUILD_DIR ?= build$(if $(SANITIZE),-$(SANITIZE),)
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CTEST_ARGS ?=
# The video worker soak run of `make bench` (the program's own defaults: 4 streams, 30 s).
SOAK_STREAMS ?= 4
SOAK_SECONDS ?= 5
# Arguments of the benchmark program, and a core to pin it to (empty: none).
BENCH_ARGS ?=
BENCH_CPU ?=
# Targets `make build` builds (empty: all), e.g. BUILD_TARGETS="test_utils test_inference".
BUILD_TARGETS ?=

DEPS_CACHE ?= $(or $(LUMIVEX_DEPS_CACHE),/var/cache/lumivex-deps)
ARM64_BUILD_DIR ?= build-arm64
ARM64_SYSROOT ?= $(DEPS_CACHE)/arm64/sysroot
ARM64_CTEST_ARGS ?=
ARM64_TEST_ALL ?= 1
DEMO_ROOT ?= $(DEPS_CACHE)/demo
IMAGE ?= $(DEMO_ROOT)/astronaut.png
DETECT_ARGS ?=
PREFIX ?= /usr/local

ifeq ($(SANITIZE),thread)
export TSAN_OPTIONS ?= suppressions=$(CURDIR)/tests/tsan.supp second_deadlock_stack=1
endif

.PHONY: all build configure setup test check install package bench fuzz forge detect clean setup-arm64 build-arm64 test-arm64 check-arm64

all: build

setup:
	bash scripts/setup-deps.sh

configure:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DLUMIVEX_SANITIZE=$(SANITIZE)

build: configure
ifeq ($(WERROR),ON)
	bash -o pipefail -c 'cmake --build $(BUILD_DIR) -j $(JOBS) $(if $(BUILD_TARGETS),--target $(BUILD_TARGETS),) 2>&1 | tee $(BUILD_DIR)/build-output.log'
	@if grep -aE ":[0-9]+:[0-9]+: warning:" $(BUILD_DIR)/build-output.log; then echo "build: the compiler warned (WERROR=ON)"; exit 1; fi
else
	cmake --build $(BUILD_DIR) -j $(JOBS) $(if $(BUILD_TARGETS),--target $(BUILD_TARGETS),)
endif

test: setup
	$(MAKE) build
	$(MAKE) check

check:
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

# The targets the install rules install (cmake/LumivexInstall.cmake).
INSTALL_TARGETS = lumivex stencil_forge lumivex_detect

install: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target $(INSTALL_TARGETS)
	cmake --install $(BUILD_DIR) --prefix "$(PREFIX)"

package: build
	cd $(BUILD_DIR) && cpack -G DEB

forge: setup
	$(MAKE) configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target stencil_forge
	$(BUILD_DIR)/tools/stencil_forge/stencil_forge $(ARGS)

detect: setup
	$(MAKE) configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target lumivex_detect
	$(BUILD_DIR)/tools/lumivex_detect/lumivex_detect "$(IMAGE)" --data-root "$(DEMO_ROOT)" \
	  --json detections.json --draw detections.png $(DETECT_ARGS)
	@echo "wrote detections.json and detections.png"

bench: build
	$(if $(BENCH_CPU),taskset -c $(BENCH_CPU) ,)$(BUILD_DIR)/bench/lumivex_bench $(BENCH_ARGS)
	$(BUILD_DIR)/bench/video_worker_soak --streams $(SOAK_STREAMS) --seconds $(SOAK_SECONDS)

# The libFuzzer targets of tests/fuzz, built with clang in $(FUZZ_BUILD_DIR)
# and each run for FUZZ_SECONDS (findings and logs in $(FUZZ_BUILD_DIR)/fuzz).
FUZZ_SECONDS ?= 60
# FUZZ_RUNS=N: N runs per target from a fixed seed instead of FUZZ_SECONDS.
FUZZ_RUNS ?=
FUZZ_BUILD_DIR ?= build-fuzz
fuzz: setup
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DLUMIVEX_FUZZ=ON -DLUMIVEX_BUILD_BENCH=OFF -DLUMIVEX_PCH=OFF
	cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS) --target lumivex_fuzz
	FUZZ_RUNS=$(FUZZ_RUNS) bash scripts/run-fuzz.sh $(FUZZ_BUILD_DIR) $(FUZZ_SECONDS) $(JOBS)

setup-arm64:
	LUMIVEX_SETUP_ARM64=1 bash scripts/setup-deps.sh

build-arm64:
	cmake -S . -B $(ARM64_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-aarch64.cmake \
	  -DLUMIVEX_SYSROOT=$(ARM64_SYSROOT) -DLUMIVEX_BUILD_BENCH=OFF
	cmake --build $(ARM64_BUILD_DIR) -j $(JOBS)

test-arm64: setup-arm64
	$(MAKE) build-arm64
	$(MAKE) check-arm64

check-arm64:
	@cd $(ARM64_BUILD_DIR) && ctest -N -V -L vector | grep -m1 'Test command:' || true
	cd $(ARM64_BUILD_DIR) && ctest --output-on-failure -j $(JOBS) -L vector --no-tests=error $(ARM64_CTEST_ARGS)
ifeq ($(ARM64_TEST_ALL),1)
	cd $(ARM64_BUILD_DIR) && ctest --output-on-failure -j $(JOBS) -LE vector $(ARM64_CTEST_ARGS)
endif

clean:
	rm -rf $(BUILD_DIR) $(ARM64_BUILD_DIR)

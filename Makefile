# norVex: `make test` and `make run` do all set-up on a fresh Debian 12 machine.
JOBS     ?= $(shell nproc)
WERROR   ?= OFF
BUILD    ?= build
RELEASE  ?= build-release
GEN      := -G Ninja

# `make test` runs where the published vectors (../shared/testdata) and the test oracles must be
# there: a missing one fails its test. REQUIRE_ORACLES=0 lets a bare checkout skip them instead.
REQUIRE_ORACLES ?= 1
# Seconds each fuzz target runs in `make fuzz-smoke`.
FUZZ_SECONDS ?= 20

.PHONY: all deps configure build test run bench fuzz fuzz-smoke clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) $(GEN) -DCMAKE_BUILD_TYPE=Debug -DNORVEX_SANITIZE=ON \
	  -DNORVEX_WERROR=$(WERROR) -DNORVEX_BUILD_TESTS=ON >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@cd $(BUILD) && NORVEX_REQUIRE_ORACLES=$(REQUIRE_ORACLES) ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

run: deps
	@if [ -z "$$DISPLAY$$WAYLAND_DISPLAY" ]; then \
	  echo "make run: no display (DISPLAY and WAYLAND_DISPLAY are unset); norVex needs a graphical session" >&2; \
	  exit 1; fi
	@cmake -S . -B $(RELEASE) $(GEN) -DCMAKE_BUILD_TYPE=Release -DNORVEX_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(RELEASE) -j $(JOBS) --target norvex-app
	@exec $(RELEASE)/app/norvex-app

bench: deps
	@cmake -S . -B build-bench $(GEN) -DCMAKE_BUILD_TYPE=Release -DNORVEX_BUILD_TESTS=OFF \
	  -DNORVEX_BUILD_BENCH=ON >/dev/null
	@cmake --build build-bench -j $(JOBS)
	@if [ -x bench/run-all ]; then bench/run-all build-bench; fi

fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B build-fuzz $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DNORVEX_BUILD_TESTS=OFF -DNORVEX_BUILD_FUZZ=ON -DNORVEX_SANITIZE=ON >/dev/null
	@cmake --build build-fuzz -j $(JOBS)

# Every fuzz target for a short, bounded time (not part of CI).
fuzz-smoke: fuzz
	@scripts/fuzz-smoke build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(RELEASE) build-bench build-fuzz

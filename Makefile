# Set-up, build and checks. `make test` and `make demo` each do all set-up on a fresh machine.
SHELL := /bin/bash
# Build folders are the CMake presets' (CMakePresets.json), read where they are used.
BUILD = $(shell scripts/preset-dir default)
FUZZ_BUILD = $(shell scripts/preset-dir fuzz)
ARM64_BUILD = $(shell scripts/preset-dir arm64)
# The versions (X.Y) of the Python suite's interpreters and of those the wheels are built for
# and checked alone on. Empty: scripts/test-pythons' defaults (3.9 3.11 3.13 and
# 3.9 3.10 3.11 3.13), less those not installed, chosen when the recipes run (on a fresh
# machine `deps` installs Debian's python3 first); a version named here must be installed.
PYTHONS ?=
DIST_PYTHONS ?=
export PYTHONS DIST_PYTHONS
# The demo's interpreter, as scripts/find-python takes it (3.11, python3.11, a path); empty:
# python3 when it is CPython 3.9 to 3.13, otherwise the newest such one found.
PYTHON ?=
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps pythons configure build cpp-test test-arm64 py-test wheel dist-test readme-test test soak bench port-pressure demo fuzz fuzz-build fuzz-corpus ct sanitize format format-check tidy clean

all: build

# What the tests, benchmarks and checks need; `make demo` installs only what building needs.
deps:
	@scripts/install-deps --tests

# The tests' interpreters (scripts/test-pythons), with one line naming the defaults missing.
pythons: deps
	@scripts/test-pythons --notice all > /dev/null

# The default preset: Release, warnings as errors, no module (the wheels build that).
configure: deps
	cmake --preset default $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The curve suites run on the CPU's backend and on the portable one (tests/cpp), then on the
# IFMA one where the CPU has no IFMA but can emulate it (scripts/ifma-suites).
cpp-test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	@scripts/ifma-suites $(JOBS) $(CMAKE_FLAGS)

# The core and its C++ tests cross-built for aarch64 (the arm64 preset: the portable backend,
# no module or benchmarks) and run under qemu. scripts/install-arm64-deps installs the cross
# compiler, qemu and Debian's arm64 libraries first; `make test` never pulls them.
test-arm64:
	@scripts/install-arm64-deps
	cmake --preset arm64
	cmake --build $(ARM64_BUILD) -j $(JOBS)
	ctest --test-dir $(ARM64_BUILD) --output-on-failure -j $(JOBS)

# One virtual environment per interpreter (.venv/py<X.Y>) with the test tools and the
# interpreter's repaired wheel from dist/: the suite runs on what is shipped.
py-test: wheel
	@versions=$$(scripts/test-pythons suite) || exit 1; \
	for v in $$versions; do \
	  wheel=$$(scripts/dist-wheel $$v) || exit 1; \
	  venv=$$(scripts/make-venv --tests --wheel "$$wheel" $$v) || exit 1; \
	  echo "== mypy (velmora_party) and pytest on Python $$v"; \
	  $$venv/bin/python -m mypy -p velmora_party || exit 1; \
	  $$venv/bin/python -m pytest tests/python -q -p no:cacheprovider || exit 1; \
	done

# Repaired manylinux wheels in dist/ with oneTBB and libsodium inside: one each for CPython
# 3.9 and 3.10, and one abi3 wheel for 3.11 and later (of the DIST_PYTHONS versions).
wheel: pythons
	@versions=$$(scripts/test-pythons dist) && scripts/build-wheel $$versions

# Each wheel alone in a fresh environment, with the system oneTBB and libsodium hidden.
dist-test: wheel
	@versions=$$(scripts/test-pythons dist) || exit 1; \
	for v in $$versions; do tests/dist/check-wheel $$v || exit 1; done

# The README's commands, run from the checkout (tests/readme/run_commands.py): needs the wheels
# and the test environments that py-test and dist-test leave. Its commands name CPython 3.11.
readme-test: dist-test
	@versions=$$(scripts/test-pythons all) || exit 1; \
	if grep -qx 3.11 <<<"$$versions"; then \
	  "$$(scripts/find-python)" tests/readme/run_commands.py; \
	else \
	  echo "readme-test: skipped: the README's commands use CPython 3.11, which is not tested here"; \
	fi

test: pythons format-check cpp-test py-test dist-test readme-test

# The long loops of the leak, robustness and fork tests: 10^5 calls per path (10^4 where a
# call does curve work), random garbage from a fresh seed. A few minutes.
SOAK_TESTS = tests/python/test_leaks.py tests/python/test_robustness.py \
  tests/python/test_threads_fork.py
soak: deps
	@scripts/make-venv --tests 3.9 > /dev/null
	VELMORA_LONG_TESTS=1 .venv/py3.9/bin/python -m pytest $(SOAK_TESTS) -q -p no:cacheprovider

# Both benchmarks and the toolkit's store build on BENCH_STORE_ROWS Parquet rows (its peak
# memory against the store; 0 leaves it out); what they print also goes to bench/results.md
# (with date, commit and machine), the file the README's figures come from.
BENCH_STORE_ROWS ?= 10000000
bench: build
	@scripts/make-venv 3.11 > /dev/null
	BENCH_STORE_ROWS=$(BENCH_STORE_ROWS) scripts/bench-report $(BUILD)

# The AVX2 multiplication's kernels as the release build compiles them: instruction mix, the
# floor of three vector ports and llvm-mca's cycles on the CPU models without IFMA.
port-pressure: build
	python3 bench/port_pressure.py $(BUILD)

# Each libFuzzer target for FUZZ_RUNS executions (at most FUZZ_SECONDS), starting from its
# checked-in corpus and the inputs earlier runs found; what a run finds stays in the build
# folder, so the checked-in corpus changes only when `make fuzz-corpus` minimises it.
FUZZ_RUNS ?= 100000
FUZZ_SECONDS ?= 600
FUZZ_TARGETS = $(patsubst fuzz/%_fuzz.cpp,%,$(wildcard fuzz/*_fuzz.cpp))
fuzz-build: deps
	cmake --preset fuzz
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

fuzz: fuzz-build
	@set -o pipefail; for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_BUILD)/found/$$t; \
	  echo "== fuzz_$$t: $(FUZZ_RUNS) runs"; \
	  $(FUZZ_BUILD)/fuzz/fuzz_$$t $(FUZZ_BUILD)/found/$$t fuzz/corpus/$$t -runs=$(FUZZ_RUNS) -max_total_time=$(FUZZ_SECONDS) \
	    -max_len=4096 -timeout=10 -print_final_stats=1 2>&1 | grep -E 'stat::number_of_executed_units|ERROR|SUMMARY' \
	    || exit 1; \
	done

# Replaces each checked-in corpus by the smallest set of its inputs and of the runs' finds
# that keeps the coverage of both (libFuzzer's merge into an empty folder). Commit the result
# now and then, not after every run.
fuzz-corpus: fuzz-build
	@set -o pipefail; for t in $(FUZZ_TARGETS); do \
	  rm -rf $(FUZZ_BUILD)/minimised/$$t && mkdir -p $(FUZZ_BUILD)/minimised/$$t $(FUZZ_BUILD)/found/$$t; \
	  $(FUZZ_BUILD)/fuzz/fuzz_$$t -merge=1 -max_len=4096 $(FUZZ_BUILD)/minimised/$$t fuzz/corpus/$$t $(FUZZ_BUILD)/found/$$t \
	    > $(FUZZ_BUILD)/minimised/$$t.log 2>&1 || { tail -n 20 $(FUZZ_BUILD)/minimised/$$t.log; exit 1; }; \
	  echo "fuzz_$$t: $$(ls fuzz/corpus/$$t | wc -l) inputs before, $$(ls $(FUZZ_BUILD)/minimised/$$t | wc -l) after"; \
	  rm -rf fuzz/corpus/$$t && cp -r $(FUZZ_BUILD)/minimised/$$t fuzz/corpus/$$t; \
	done

sanitize: deps
	scripts/sanitize

# The constant-time check: valgrind with gcc and clang, MemorySanitizer, the branch gate on the
# installed module's objects, the timing test (scripts/ct-check). CT_STAGES="gate dudect" picks.
ct: deps
	scripts/ct-check $(CT_STAGES)

# Installs only what building and running the module needs, builds it into
# .venv/py<X.Y> with `pip install .` and runs the three parties with the environment's
# `velmora` command on generated data (examples/velmora_flow.sh, ARGS: its options).
demo:
	@scripts/install-deps $(PYTHON)
	@venv=$$(scripts/make-venv $(PYTHON)) && \
	  echo "== examples/velmora_flow.sh $(ARGS)  (with $$venv/bin first on PATH)" && \
	  PATH="$(CURDIR)/$$venv/bin:$$PATH" examples/velmora_flow.sh $(ARGS)

format: deps
	find src tests bench fuzz examples -name '*.cpp' -o -name '*.hpp' | xargs -r clang-format-16 -i

format-check: deps
	find src tests bench fuzz examples -name '*.cpp' -o -name '*.hpp' | xargs -r clang-format-16 --dry-run --Werror

# clang-tidy with the checks of .clang-tidy over the core's sources (src/, the module aside),
# from the default preset's compile commands. Several minutes on two cores.
tidy: build
	run-clang-tidy-16 -p $(BUILD) -quiet -j $(JOBS) "$$PWD/src/"

clean:
	rm -rf build .venv

# Set-up, build and checks. `make test` and `make demo` each do all set-up on a fresh machine.
SHELL := /bin/bash
BUILD ?= build/release
PYTHONS ?= 3.9 3.11
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build cpp-test py-test wheel dist-test test soak bench demo fuzz ct sanitize format format-check clean

all: build

deps:
	@scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_WERROR=ON \
	  -DVELMORA_BUILD_MODULE=OFF $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

cpp-test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# One virtual environment per interpreter, with the module installed by `pip install .`.
py-test: deps
	@for v in $(PYTHONS); do scripts/make-venv $$v || exit 1; done
	@for v in $(PYTHONS); do \
	  echo "== mypy (velmora_party) and pytest on Python $$v"; \
	  .venv/py$$v/bin/python -m mypy -p velmora_party || exit 1; \
	  .venv/py$$v/bin/python -m pytest tests/python -q -p no:cacheprovider || exit 1; \
	done

# Repaired manylinux wheels in dist/, one per interpreter, with oneTBB and libsodium inside.
wheel: deps
	@for v in $(PYTHONS); do scripts/build-wheel $$v || exit 1; done

# Each wheel alone in a fresh environment, with the system oneTBB and libsodium hidden.
dist-test: wheel
	@for v in $(PYTHONS); do tests/dist/check-wheel $$v || exit 1; done

test: cpp-test $(if $(wildcard src/module/*.cpp),py-test dist-test)

# The long loops of the leak, robustness and fork tests: 10^5 calls per path (10^4 where a
# call does curve work), random garbage from a fresh seed. A few minutes.
SOAK_TESTS = tests/python/test_leaks.py tests/python/test_robustness.py \
  tests/python/test_threads_fork.py
soak: deps
	@scripts/make-venv 3.9
	VELMORA_LONG_TESTS=1 .venv/py3.9/bin/python -m pytest $(SOAK_TESTS) -q -p no:cacheprovider

# The toolkit's `velmora build-store` on this many Parquet rows (peak memory against the store).
BENCH_STORE_ROWS ?= 10000000
bench: build
	$(BUILD)/bench/velmora_bench --benchmark_min_time=0.2 --benchmark_min_warmup_time=0.3 \
	  --benchmark_repetitions=3 \
	  --benchmark_enable_random_interleaving=true
	$(BUILD)/bench/velmora_protocol_bench
	@scripts/make-venv 3.11
	.venv/py3.11/bin/python bench/party_build_store.py --rows $(BENCH_STORE_ROWS)

# Each libFuzzer target for FUZZ_RUNS executions (at most FUZZ_SECONDS), starting from (and
# adding to) its checked-in corpus.
FUZZ_RUNS ?= 100000
FUZZ_SECONDS ?= 600
FUZZ_TARGETS = $(patsubst fuzz/%_fuzz.cpp,%,$(wildcard fuzz/*_fuzz.cpp))
fuzz: deps
	cmake --preset fuzz
	cmake --build build/fuzz -j $(JOBS)
	@set -o pipefail; for t in $(FUZZ_TARGETS); do \
	  mkdir -p build/fuzz/found/$$t; \
	  echo "== fuzz_$$t: $(FUZZ_RUNS) runs"; \
	  build/fuzz/fuzz/fuzz_$$t build/fuzz/found/$$t fuzz/corpus/$$t -runs=$(FUZZ_RUNS) -max_total_time=$(FUZZ_SECONDS) \
	    -max_len=4096 -timeout=10 -print_final_stats=1 2>&1 | grep -E 'stat::number_of_executed_units|ERROR|SUMMARY' \
	    || exit 1; \
	  build/fuzz/fuzz/fuzz_$$t -merge=1 fuzz/corpus/$$t build/fuzz/found/$$t > /dev/null 2>&1; \
	done

sanitize: deps
	scripts/sanitize

ct: deps
	scripts/ct-check

demo: deps
	@scripts/make-venv 3.9
	.venv/py3.9/bin/python examples/three_party.py $(ARGS)

format: deps
	find src tests bench fuzz examples -name '*.cpp' -o -name '*.hpp' | xargs -r clang-format-16 -i

format-check: deps
	find src tests bench fuzz examples -name '*.cpp' -o -name '*.hpp' | xargs -r clang-format-16 --dry-run --Werror

clean:
	rm -rf build .venv

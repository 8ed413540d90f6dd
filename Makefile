# Set-up, build and checks. `make test` and `make demo` each do all set-up on a fresh machine.
SHELL := /bin/bash
BUILD ?= build/release
PYTHONS ?= 3.9 3.11
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build cpp-test py-test test bench demo format format-check clean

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
	  echo "== pytest on Python $$v"; \
	  .venv/py$$v/bin/python -m pytest tests/python -q -p no:cacheprovider || exit 1; \
	done

test: cpp-test $(if $(wildcard src/module/*.cpp),py-test)

bench: build
	$(BUILD)/bench/velmora_bench --benchmark_min_time=0.2
	$(BUILD)/bench/velmora_protocol_bench

demo: deps
	@scripts/make-venv 3.9
	.venv/py3.9/bin/python examples/three_party.py $(ARGS)

format: deps
	find src tests bench fuzz examples -name '*.cpp' -o -name '*.hpp' | xargs -r clang-format-16 -i

format-check: deps
	find src tests bench fuzz examples -name '*.cpp' -o -name '*.hpp' | xargs -r clang-format-16 --dry-run --Werror

clean:
	rm -rf build .venv

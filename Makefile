# vexo_core: build, test, demo, bench.
PYTHON := /usr/bin/python3
BUILD_DIR ?= build
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
LAUNCHER := $(shell command -v ccache >/dev/null 2>&1 && echo "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache")
export CCACHE_BASEDIR := $(CURDIR)

.PHONY: all deps build test sanitize demo bench clean

all: build

deps:
	scripts/install-deps

$(BUILD_DIR)/CMakeCache.txt:
	cmake -S . -B $(BUILD_DIR) $(GENERATOR) $(LAUNCHER) -DPython_EXECUTABLE=$(PYTHON) -DCMAKE_BUILD_TYPE=Release

build: $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j$$(nproc)

test: deps
	$(MAKE) build
	ctest --test-dir $(BUILD_DIR) --output-on-failure --no-tests=error
	PYTHONPATH=$(CURDIR)/$(BUILD_DIR) $(PYTHON) -m pytest -q tests/python

# AddressSanitizer and UndefinedBehaviorSanitizer over ctest and pytest, in build-sanitize/.
sanitize: deps
	scripts/sanitize

demo: deps
	$(MAKE) build
	PYTHONPATH=$(CURDIR)/$(BUILD_DIR) $(PYTHON) examples/quickstart.py

# Every script in bench/ but cores.py, the helper they share.
BENCHMARKS := $(filter-out bench/cores.py,$(sort $(wildcard bench/*.py)))

bench: deps
	$(MAKE) build
	@for f in $(BENCHMARKS); do echo "== $$f"; PYTHONPATH=$(CURDIR)/$(BUILD_DIR) $(PYTHON) $$f || exit 1; done

clean:
	rm -rf $(BUILD_DIR) build-sanitize build-pip

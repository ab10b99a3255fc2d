# The two set-up commands of the README: `make demo` and `make test`.
JOBS ?= $(shell nproc)

.PHONY: all deps build demo test unit format format-check clean

all: build

deps:
	scripts/install-deps

build: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

demo: build
	scripts/demo

test: build format-check
	ctest --test-dir build --output-on-failure -j $(JOBS) --timeout 600

unit: build
	ctest --test-dir build --output-on-failure -j $(JOBS) -L unit

format:
	git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format -i

# The sources must already be formatted: format them, then fail on any change.
format-check: deps
	git ls-files -z '*.cpp' '*.h' | xargs -0 -r clang-format -i
	git diff --exit-code -- '*.cpp' '*.h'

clean:
	rm -rf build build-debug build-asan build-tsan build-fuzz

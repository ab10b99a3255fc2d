# The two set-up commands of the README: `make demo` and `make test`.
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 30
# System tests that exercise concurrency; they also run against the sanitizer builds.
CONCURRENCY_TESTS = system\.test_(captcha_endpoint|contact_endpoint|redis_store|stalls)

.PHONY: all deps build demo test test-release test-asan test-tsan fuzz-smoke unit format \
	format-check clean

all: build

deps:
	scripts/install-deps

build: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

demo: build
	scripts/demo

# Everything: formatting, the release build's unit, system and fuzz-replay
# tests, unit and concurrency tests under ASan+UBSan and under TSan, and a
# short run of every fuzz target.
test: format-check test-release test-asan test-tsan fuzz-smoke

test-release: build
	ctest --test-dir build --output-on-failure -j $(JOBS) --timeout 600

test-asan test-tsan: test-%: deps
	cmake --preset $* >/dev/null
	cmake --build --preset $* -j $(JOBS)
	ctest --test-dir build-$* --output-on-failure -j $(JOBS) --timeout 900 -L unit
	ctest --test-dir build-$* --output-on-failure -j $(JOBS) --timeout 900 -R '$(CONCURRENCY_TESTS)'

fuzz-smoke: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	scripts/fuzz-smoke $(FUZZ_SECONDS)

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

# The two set-up commands of the README: `make demo` and `make test`.
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 30
# System tests that exercise concurrency; they also run against the sanitizer builds.
CONCURRENCY_TESTS = system\.test_(captcha_endpoint|contact_endpoint|proof_of_work|redis_store|redis_tls_sentinel|stalls)

.PHONY: all deps build install deb demo test test-release test-asan test-tsan fuzz-smoke unit \
	format format-check tidy clean

all: build

# The release tree; $(1) names the targets to build (none: all of them).
define release_build
cmake --preset release >/dev/null
cmake --build --preset release -j $(JOBS) $(if $(1),--target $(1))
endef

# Everything the tests need (scripts/install-deps takes the sets build, deb, demo, rspamd, test).
deps:
	scripts/install-deps test

# The service binary, its manual page and the example page's WebAssembly, with only what
# building them needs.
build:
	scripts/install-deps build
	$(call release_build,contactd manpage site_wasm)

# Installs into /usr/local (PREFIX=... for another), stripped.
install: build
	cmake --install build --strip $(if $(PREFIX),--prefix $(PREFIX))

# build/contactd_<version>_<arch>.deb, from the release build: compiles the service
# binary, makes its manual page and the example page's WebAssembly, nothing else.
deb:
	scripts/install-deps deb
	$(call release_build,deb)

# make demo POW=N: a proof of work of difficulty N; PICTURE=0 (with POW): no picture.
# make demo RSPAMD=1: with the content check by a local rspamd (installed here too).
demo:
	scripts/install-deps demo $(if $(filter 1,$(RSPAMD) $(CONTACTD_DEMO_RSPAMD)),rspamd)
	$(call release_build,contactd site_wasm)
	$(if $(RSPAMD),CONTACTD_DEMO_RSPAMD='$(RSPAMD)' )$(if $(POW),CONTACTD_DEMO_PROOF_OF_WORK='$(POW)') $(if $(PICTURE),CONTACTD_DEMO_PICTURE='$(PICTURE)') scripts/demo

# Everything: formatting, clang-tidy, the release build's unit, system,
# package and fuzz-replay tests, unit and concurrency tests under ASan+UBSan
# and under TSan, and a short run of every fuzz target.
test: format-check tidy test-release test-asan test-tsan fuzz-smoke

test-release: deps
	$(call release_build)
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

unit: deps
	$(call release_build)
	ctest --test-dir build --output-on-failure -j $(JOBS) -L unit

format:
	git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format -i

# The sources must already be formatted: format them, then fail on any change.
format-check: deps
	git ls-files -z '*.cpp' '*.h' | xargs -0 -r clang-format -i
	git diff --exit-code -- '*.cpp' '*.h'

# clang-tidy with the checks of .clang-tidy over every source of src/; any
# finding fails. Uses the release build's compile_commands.json.
tidy: deps
	cmake --preset release >/dev/null
	run-clang-tidy -p build -j $(JOBS) -quiet '$(CURDIR)/src/' >build/tidy.log 2>&1 || \
		{ sed 's/\x1b\[[0-9;]*m//g' build/tidy.log | grep -E -A4 '(warning|error):' >&2; exit 1; }

clean:
	rm -rf build build-debug build-asan build-tsan build-fuzz

# tidewire: `make demo` and `make check` work on a fresh machine.
JOBS   ?= $(shell nproc 2>/dev/null || echo 2)
BUILD  ?= build
ASAN   ?= build-asan
FUZZ   ?= build-fuzz
# Seconds each fuzz target runs under `make fuzz`.
FUZZ_TIME ?= 60
# `make install PREFIX=/usr DESTDIR=/tmp/stage`: the usual two.
PREFIX ?= /usr/local
DESTDIR ?=

# Recursive makes print no "Entering/Leaving directory" lines.
MAKEFLAGS += --no-print-directory

.PHONY: all deps configure build programs check check-normal check-asan check-fuzz fuzz fuzz-build demo bench clean \
	install uninstall deb deb-check

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

# Everything: programs, tests, benchmarks.
build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Only the programs and quillsim.
programs: configure
	cmake --build $(BUILD) -j $(JOBS) --target programs

check: check-normal check-asan check-fuzz

check-normal: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

check-asan: deps
	cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug -DTIDEWIRE_SANITIZE=ON -DTIDEWIRE_BENCH=OFF
	cmake --build $(ASAN) -j $(JOBS)
	cd $(ASAN) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

# The fuzz targets, built with clang (libFuzzer) in their own build.
fuzz-build: deps
	@cmake -S . -B $(FUZZ) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTIDEWIRE_FUZZ=ON >/dev/null
	cmake --build $(FUZZ) -j $(JOBS) --target fuzz_targets

# Each target over its seed corpus and kept regressions, once: built and
# run when clang is there, skipped with a note when it is not.
check-fuzz:
	@if command -v clang++ >/dev/null 2>&1; then \
	    $(MAKE) fuzz-build && cd $(FUZZ) && ctest -L fuzz --output-on-failure -j $(JOBS); \
	else echo "check-fuzz: clang++ is not installed; the fuzz targets are not built"; fi

fuzz: fuzz-build
	scripts/fuzz $(FUZZ) $(FUZZ_TIME)

demo: programs
	scripts/demo $(BUILD)/bin

# The programs, quillsim, their manual pages and completions, the udev rule,
# README, LICENSE and NOTICE; the list of what was written is kept in
# $(BUILD)/install_manifest.txt for `make uninstall` (`make deb` keeps its
# own list apart, in install_manifest_tidewire.txt).
install: programs
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# Removes what the last `make install` wrote, under the same DESTDIR.
uninstall:
	DESTDIR="$(DESTDIR)" cmake --build $(BUILD) --target uninstall

# A Debian package of the same files under /usr, in $(BUILD)/packages/:
# only what it holds is built (the programs, in parallel), not the tests.
deb: programs
	cd $(BUILD) && cpack -G DEB

# As root: the package installs with dpkg, runs, and purges without a trace.
deb-check: deb
	scripts/deb-roundtrip $(BUILD)/packages/tidewire_*.deb

bench: build
	scripts/bench $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN) $(FUZZ)

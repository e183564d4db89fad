# Thin wrapper: the build itself is CMake's.
BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
# Seconds each fuzzer runs under `make fuzz` (`make test` gives each 60).
FUZZ_SECONDS ?= 300
# How long `make soak` keeps producers and the runner going.
SOAK_SECONDS ?= 600
JOBS       ?= $(shell nproc)
# Where `make install` puts the programs (DESTDIR, when set, is put before it).
PREFIX     ?= /usr/local
MAKEFLAGS  += --no-print-directory

.PHONY: deps build run install package test test-asan test-scale bench format clean fuzz soak windows test-windows

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@bash scripts/run-window.sh $(BUILD)/bin/quorbelix

# The programs, their images, manual pages, desktop entry and example
# systemd units under $(DESTDIR)$(PREFIX).
install: build
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)" --strip

# A Debian package of the same: $(BUILD)/quorbelix_VERSION-1_ARCH.deb.
package: build
	@bash scripts/package-deb.sh $(BUILD)

# After each CTest run: how many tests were skipped, and why.
test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS); rc=$$?; \
	  bash $(CURDIR)/scripts/test-summary.sh $(abspath $(BUILD)); exit $$rc
	@$(MAKE) --no-print-directory test-asan
	@$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=60
	@$(MAKE) --no-print-directory test-windows

# The tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DQBX_SANITIZE=ON -DQBX_BENCH=OFF >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS) -LE scale; rc=$$?; \
	  bash $(CURDIR)/scripts/test-summary.sh $(abspath $(ASAN_BUILD)); exit $$rc

# Only the 20,000 small files in one pass and the sparse file over 4 GiB
# (`make test` runs them too, in the plain build).
test-scale: build
	@cd $(BUILD) && ctest --output-on-failure -L scale

# libFuzzer (clang): every fuzzer of fuzz/ for FUZZ_SECONDS, two at a time.
fuzz: deps
	@cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DQBX_FUZZ=ON -DQBX_GUI=OFF -DQBX_BENCH=OFF >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target qbx_fuzzers
	@bash fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) 2

# Repeated runs against folders that producers keep filling (not in CI).
soak: build
	@bash scripts/soak.sh $(BUILD) $(SOAK_SECONDS)

# The console programs for Windows (mingw-w64), in one folder and a zip.
windows:
	@JOBS=$(JOBS) bash scripts/windows.sh build

# The same, plus every non-GUI test program cross-built and run under wine.
test-windows:
	@JOBS=$(JOBS) bash scripts/windows.sh test

bench: build
	@bash bench/run-all.sh $(BUILD)

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) build-win

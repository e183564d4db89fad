# Thin wrapper: the build itself is CMake's.
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
MAKEFLAGS  += --no-print-directory

.PHONY: deps build run test test-asan bench format clean

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@bash scripts/run-window.sh $(BUILD)/bin/quorbelix

# After each CTest run: how many tests were skipped, and why.
test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS); rc=$$?; \
	  bash $(CURDIR)/scripts/test-summary.sh $(abspath $(BUILD)); exit $$rc
	@$(MAKE) --no-print-directory test-asan

# The tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DQBX_SANITIZE=ON -DQBX_BENCH=OFF >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS); rc=$$?; \
	  bash $(CURDIR)/scripts/test-summary.sh $(abspath $(ASAN_BUILD)); exit $$rc

bench: build
	@bash bench/run-all.sh $(BUILD)

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)

# Front door of the project. `make run` opens the program, `make test` runs
# every test; both install what is missing from Debian's packages first.

BUILD      ?= build
JOBS       ?= $(shell nproc)
CMAKE_GEN  := -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all deps build run test test-plain test-asan test-tsan bench clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) $(CMAKE_GEN)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/run $(BUILD)/app/mutexlamp

# The whole suite in the normal build, then under AddressSanitizer with
# UndefinedBehaviorSanitizer, then under ThreadSanitizer.
test: test-plain test-asan test-tsan

test-plain: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: deps
	cmake -S . -B $(BUILD)-asan -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address
	cmake --build $(BUILD)-asan -j $(JOBS)
	cd $(BUILD)-asan && ctest --output-on-failure -j $(JOBS)

test-tsan: deps
	cmake -S . -B $(BUILD)-tsan -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=thread
	cmake --build $(BUILD)-tsan -j $(JOBS)
	cd $(BUILD)-tsan && ctest --output-on-failure -j $(JOBS)

# Every benchmark in a release build: prints the figures against their goals
# and leaves the table and a plot of the log pane in $(BUILD)-release/bench.
# BENCH_ARGS=--quick tries it out in about a minute.
bench: deps
	cmake -S . -B $(BUILD)-release -DCMAKE_BUILD_TYPE=Release -DMUTEXLAMP_BENCH=ON -DMUTEXLAMP_TESTS=OFF
	cmake --build $(BUILD)-release -j $(JOBS)
	$(BUILD)-release/bench/run-benchmarks $(BENCH_ARGS)

clean:
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-tsan $(BUILD)-release $(BUILD)-fuzz

# ---- Install, package, lint, screenshot -------------------------------------
# make install [PREFIX=/usr/local] [DESTDIR=/staging]: the program, its desktop
# entry and its icons in the freedesktop places under PREFIX.
PREFIX ?= /usr/local

.PHONY: install package lint screenshot

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# A Debian package, $(BUILD)/mutexlamp_<version>_<arch>.deb (CPack).
package: build
	cd $(BUILD) && cpack -G DEB

# clang-format (check only), clang-tidy and cppcheck over the project's own code.
lint: build
	scripts/lint $(BUILD) $(JOBS)

# Refreshes the README's pictures from the running program under Xvfb.
screenshot: build
	scripts/screenshot $(BUILD)/app/mutexlamp docs/screenshot.png
	scripts/screenshot $(BUILD)/app/mutexlamp docs/screenshot@2x.png 2

# ---- Soak and fuzz ------------------------------------------------------------
# make soak [SOAK_SECONDS=300]: eight copies of the program and four holders
# at one mutex, clicked and killed at random (SOAK_SEED replays a run), then
# random clicks in-process for as long.
SOAK_SECONDS ?= 300
# make fuzz [FUZZ_SECONDS=600]: the layout reader under libFuzzer (clang,
# AddressSanitizer and UndefinedBehaviorSanitizer); the corpus grows in
# $(BUILD)-fuzz/run/corpus and is kept for the next run.
FUZZ_SECONDS ?= 600

.PHONY: soak fuzz

soak: build
	python3 tests/reliability/soak.py $(BUILD)/tests/reliability/mutexlamp_harness \
	    $(BUILD)/tests/reliability/mutex_probe --seconds $(SOAK_SECONDS) --copies 8 --holders 4
	cd $(BUILD)/tests/reliability && QT_QPA_PLATFORM=offscreen \
	    MUTEXLAMP_RANDOM_SECONDS=$(SOAK_SECONDS) ./reliability.random_clicks

fuzz: deps
	cmake -S tests/fuzz/clang -B $(BUILD)-fuzz -DCMAKE_CXX_COMPILER=clang++
	cmake --build $(BUILD)-fuzz -j $(JOBS)
	tests/fuzz/run-fuzzer $(BUILD)-fuzz/layout_fuzzer $(FUZZ_SECONDS) $(BUILD)-fuzz/run

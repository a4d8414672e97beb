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
	rm -rf $(BUILD) $(BUILD)-asan $(BUILD)-tsan $(BUILD)-release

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

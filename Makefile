# Front door of the project. `make run` builds the program alone and opens
# it; `make test` builds and runs every test. Each target first installs what
# it needs from Debian's packages (scripts/install-deps <set>).

BUILD      ?= build
JOBS       ?= $(shell nproc)
CMAKE_GEN  := -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all build program run test test-plain test-asan test-tsan bench clean

all: build

# The build folder, configured with the tests (ON) or for the program alone
# (OFF). A folder first made for the program alone gets its tests added when
# a target needs them; one that has them keeps them.
define configure
	@if [ ! -f $(BUILD)/CMakeCache.txt ]; then \
	    echo cmake -S . -B $(BUILD) $(CMAKE_GEN) -DMUTEXLAMP_TESTS=$(1); \
	    cmake -S . -B $(BUILD) $(CMAKE_GEN) -DMUTEXLAMP_TESTS=$(1); \
	elif [ $(1) = ON ] && ! grep -q '^MUTEXLAMP_TESTS:BOOL=ON' $(BUILD)/CMakeCache.txt; then \
	    echo cmake -S . -B $(BUILD) -DMUTEXLAMP_TESTS=ON; \
	    cmake -S . -B $(BUILD) -DMUTEXLAMP_TESTS=ON; \
	fi
endef

# Everything: the program, its installed files, the tests.
build:
	@scripts/install-deps test
	$(call configure,ON)
	cmake --build $(BUILD) -j $(JOBS)

# The program alone.
program:
	@scripts/install-deps run
	$(call configure,OFF)
	cmake --build $(BUILD) -j $(JOBS) --target mutexlamp

# Without a display it says so, and what to do instead, before anything is
# installed or built.
run:
	@SCREENSHOTS="$(SCREENSHOTS)" scripts/run --check
	@$(MAKE) --no-print-directory program
	@scripts/run $(BUILD)/app/mutexlamp

# The whole suite in the normal build, then under AddressSanitizer with
# UndefinedBehaviorSanitizer, then under ThreadSanitizer.
test: test-plain test-asan test-tsan

test-plain: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan:
	@scripts/install-deps test
	cmake -S . -B $(BUILD)-asan -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address
	cmake --build $(BUILD)-asan -j $(JOBS)
	cd $(BUILD)-asan && ctest --output-on-failure -j $(JOBS)

test-tsan:
	@scripts/install-deps test
	cmake -S . -B $(BUILD)-tsan -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=thread
	cmake --build $(BUILD)-tsan -j $(JOBS)
	cd $(BUILD)-tsan && ctest --output-on-failure -j $(JOBS)

# Every benchmark in a release build: each figure against a peer or floor
# measured in turn with it, as a ratio against its goal; leaves the table and
# a plot of the log pane in $(BUILD)-release/bench. ROWS=handoff,startup runs
# only the rows whose key starts so (the table's first column);
# BENCH_ARGS=--quick tries it out in a few minutes.
ROWS ?=
bench:
	@scripts/install-deps bench
	cmake -S . -B $(BUILD)-release -DCMAKE_BUILD_TYPE=Release -DMUTEXLAMP_BENCH=ON -DMUTEXLAMP_TESTS=OFF
	cmake --build $(BUILD)-release -j $(JOBS)
	$(BUILD)-release/bench/run-benchmarks $(if $(ROWS),--rows=$(ROWS)) $(BENCH_ARGS)

# Every build folder goes, but for the record of what `make install` put
# where (install-records): `make uninstall` needs it after a clean too.
clean:
	@for folder in $(BUILD) $(BUILD)-asan $(BUILD)-tsan $(BUILD)-release $(BUILD)-fuzz; do \
	    if [ -d "$$folder/install-records" ]; then \
	        echo "rm -rf $$folder (keeping $$folder/install-records)"; \
	        find "$$folder" -mindepth 1 -maxdepth 1 ! -name install-records -exec rm -rf {} +; \
	    else \
	        echo "rm -rf $$folder"; rm -rf "$$folder"; \
	    fi; \
	done

# ---- Install, package, lint, screenshot -------------------------------------
# make install [PREFIX=/usr/local] [DESTDIR=/staging]: the program (stripped),
# its desktop entry, icons, AppStream metainfo, manual page and licence in the
# freedesktop places under PREFIX. make uninstall with the same PREFIX and
# DESTDIR removes what that install put there, and the folders it made.
PREFIX ?= /usr/local

.PHONY: installable install uninstall package lint screenshot

# What `make install` and `make package` lay out, built without the tests.
installable:
	@scripts/install-deps run
	$(call configure,OFF)
	cmake --build $(BUILD) -j $(JOBS) --target mutexlamp_installable

# Both with absolute paths, so that uninstall finds the install's record.
install_place = DESTDIR="$(if $(DESTDIR),$(abspath $(DESTDIR)))"

install: installable
	$(install_place) cmake --install $(BUILD) --prefix "$(abspath $(PREFIX))" --strip

uninstall:
	$(install_place) cmake -D BUILD="$(BUILD)" -D PREFIX="$(abspath $(PREFIX))" \
	    -P packaging/uninstall.cmake

# A Debian package, $(BUILD)/mutexlamp_<version>_<arch>.deb (CPack).
package: installable
	@scripts/install-deps package
	cd $(BUILD) && cpack -G DEB

# clang-format (check only), clang-tidy and cppcheck over the project's own code.
lint: build
	@scripts/install-deps lint
	scripts/lint $(BUILD) $(JOBS)

# The README's pictures: the running program on an X server of its own
# (Xvfb) under a light window manager (Openbox), frame and title as on a
# desktop. Needs no display of yours. They go into $(BUILD)/screenshots;
# SCREENSHOTS=docs refreshes the committed ones.
SCREENSHOTS ?= $(BUILD)/screenshots

screenshot:
	@scripts/install-deps screenshot
	@$(MAKE) --no-print-directory program
	mkdir -p $(SCREENSHOTS)
	scripts/screenshot $(BUILD)/app/mutexlamp $(SCREENSHOTS)/screenshot.png
	scripts/screenshot $(BUILD)/app/mutexlamp $(SCREENSHOTS)/screenshot@2x.png 2

# ---- Soak and fuzz ------------------------------------------------------------
# make soak [SOAK_SECONDS=300]: eight copies of the program and four holders
# at one mutex, clicked and killed at random (SOAK_SEED replays a run), then
# random clicks in-process for as long, then 16 and 32 processes of two
# threads sharing one mutex for a minute each, every thread held to its share.
SOAK_SECONDS ?= 300
# make fuzz [FUZZ_SECONDS=600]: the layout reader under libFuzzer (clang,
# AddressSanitizer and UndefinedBehaviorSanitizer); the corpus grows in
# $(BUILD)-fuzz/run/corpus and is kept for the next run.
FUZZ_SECONDS ?= 600

.PHONY: soak fuzz

soak: build
	python3 tests/reliability/soak.py $(BUILD)/tests/reliability/mutexlamp_harness \
	    $(BUILD)/tests/win32/win32_helper --seconds $(SOAK_SECONDS) --copies 8 --holders 4
	cd $(BUILD)/tests/reliability && QT_QPA_PLATFORM=offscreen \
	    MUTEXLAMP_RANDOM_SECONDS=$(SOAK_SECONDS) ./reliability.random_clicks
	LINE_SHARE=16x2x60 $(BUILD)/tests/win32/win32_tests --gtest_filter=Line.EverySharer*
	LINE_SHARE=32x2x60 $(BUILD)/tests/win32/win32_tests --gtest_filter=Line.EverySharer*

fuzz:
	@scripts/install-deps fuzz
	cmake -S tests/fuzz/clang -B $(BUILD)-fuzz -DCMAKE_CXX_COMPILER=clang++
	cmake --build $(BUILD)-fuzz -j $(JOBS)
	tests/fuzz/run-fuzzer $(BUILD)-fuzz/layout_fuzzer $(FUZZ_SECONDS) $(BUILD)-fuzz/run

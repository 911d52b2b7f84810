# The front door: `make run` and `make test` do the whole set-up on a fresh Debian 12 machine.
JOBS ?= 2
ARGS ?=
PREFIX ?= /usr/local
DESTDIR ?=
RELEASE_DIR := build/release
TEST_DIR := build/test
FUZZ_DIR := build/fuzz
BENCH_DIR := build/bench

.PHONY: all deps release run demo test test-build check fuzz-build bench install uninstall clean

all: release

deps:
	@scripts/install-deps

$(RELEASE_DIR)/build.ninja: | deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DSKARNOLITH_TESTS=OFF -DSKARNOLITH_STATIC=ON

release: deps $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target skarnolith

run: release
	./$(RELEASE_DIR)/skarnolith $(ARGS)

# The chat against a local stand-in model with a scripted conversation: no AWS account needed.
demo: release
	scripts/demo ./$(RELEASE_DIR)/skarnolith

$(TEST_DIR)/build.ninja: | deps
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSKARNOLITH_SANITIZE=ON -DSKARNOLITH_WERROR=ON

$(FUZZ_DIR)/build.ninja: | deps
	CC=clang-19 CXX=clang++-19 cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSKARNOLITH_FUZZ=ON

fuzz-build: deps $(FUZZ_DIR)/build.ninja
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_all

test-build: deps $(TEST_DIR)/build.ninja fuzz-build release
	cmake --build $(TEST_DIR) -j $(JOBS)

test: test-build
	scripts/run-tests $(TEST_DIR)

# The inner loop: only the sanitizer tree is built, and its tests run; the fuzz and release-program tests are skipped
# when their trees were never built (`make test` builds all three).
check: deps $(TEST_DIR)/build.ninja
	cmake --build $(TEST_DIR) -j $(JOBS)
	scripts/run-tests $(TEST_DIR)

$(BENCH_DIR)/build.ninja: | deps
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DSKARNOLITH_TESTS=OFF -DSKARNOLITH_BENCH=ON -DSKARNOLITH_STATIC=ON

bench: deps $(BENCH_DIR)/build.ninja
	cmake --build $(BENCH_DIR) -j $(JOBS)
	scripts/run-bench $(BENCH_DIR)

# The stripped release program in $(DESTDIR)$(PREFIX)/bin.
install: release
	DESTDIR="$(DESTDIR)" cmake --install $(RELEASE_DIR) --prefix "$(PREFIX)" --strip

uninstall:
	rm -f "$(DESTDIR)$(PREFIX)/bin/skarnolith"

clean:
	rm -rf build

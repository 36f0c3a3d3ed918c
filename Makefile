# The two everyday commands: `make demo` and `make test`. Both install missing
# Debian packages first (scripts/setup.sh): demo only what building needs,
# test also GoogleTest and the tools the tests compare with.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all setup build demo test sanitize tsan fuzz bench install clean

all: build

SETUP_MODE ?= test

setup:
	@scripts/setup.sh $(SETUP_MODE)

$(BUILD)/build.ninja: CMakeLists.txt
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: setup $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# The library and the program only: no GoogleTest needed.
demo: SETUP_MODE = build
demo: setup
	cmake -S . -B $(BUILD) -G Ninja -DKESTRIX_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target kestrix
	$(BUILD)/tools/kestrix demo $(BUILD)/demo

test: SETUP_MODE = test
test: setup
	cmake -S . -B $(BUILD) -G Ninja -DKESTRIX_BUILD_TESTS=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize: setup
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRIX_SANITIZE=address,undefined
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS)

# The thread-safety test alone under ThreadSanitizer (the whole suite would
# take CI far longer for nothing more).
tsan: setup
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRIX_SANITIZE=thread \
	  -DKESTRIX_BUILD_TOOLS=OFF
	cmake --build build-tsan -j $(JOBS) --target kx_threads_tests
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 build-tsan/tests/kx_threads_tests

# libFuzzer targets (clang); run one with e.g.
#   build-fuzz/fuzz/load_fuzzer -max_total_time=600 fuzz/corpus/load
fuzz:
	@scripts/setup.sh fuzz
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKESTRIX_BUILD_FUZZERS=ON -DKESTRIX_BUILD_TESTS=OFF -DKESTRIX_BUILD_TOOLS=OFF \
	  -DKESTRIX_SANITIZE=address,undefined
	cmake --build build-fuzz -j $(JOBS)

bench:
	@scripts/setup.sh bench
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRIX_BUILD_BENCH=ON \
	  -DKESTRIX_BUILD_TESTS=OFF
	cmake --build build-bench -j $(JOBS)
	build-bench/bench/kx_bench

install: build
	cmake --install $(BUILD)

clean:
	rm -rf build build-asan build-tsan build-fuzz build-bench

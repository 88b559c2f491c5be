# Entry points. Each target installs what is missing, configures and builds in
# its own folder, so plain, sanitizer and benchmark builds never mix.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
CTEST_FLAGS ?= --output-on-failure

.PHONY: all deps build test test-asan test-tsan bench fuzz format format-check lint package abi-check abi-baseline docs clean

all: build

deps:
	@bash scripts/install-deps.sh

build/build.ninja: | deps
	cmake -S . -B build -G Ninja $(CMAKE_FLAGS)

build: deps build/build.ninja
	cmake --build build -j $(JOBS)

test: build
	ctest --test-dir build -j $(JOBS) $(CTEST_FLAGS)

# The randomized two-device model of `qova sync` over many seeds:
#   make soak SEEDS=2000 [FIRST_SEED=1000]
# prints one line per seed and, for a failing one, the operations that led to it.
SEEDS ?= 100
FIRST_SEED ?= 1000
.PHONY: soak
soak: deps build/build.ninja
	cmake --build build -j $(JOBS) --target sync_model_tests
	QOVA_SYNC_SEEDS=$(SEEDS) QOVA_SYNC_FIRST_SEED=$(FIRST_SEED) \
	  build/tests/foldersync/sync_model_tests --gtest_filter=SyncModel.Soak

# A one-minute scripted session: the development server and the qova tool.
demo: deps build/build.ninja
	cmake --build build -j $(JOBS) --target qova-cli qova-devserver
	bash scripts/demo.sh build

build-asan/build.ninja: | deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQOVA_SANITIZE=address $(CMAKE_FLAGS)

test-asan: deps build-asan/build.ninja
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build-asan -j $(JOBS) $(CTEST_FLAGS)

build-tsan/build.ninja: | deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQOVA_SANITIZE=thread $(CMAKE_FLAGS)

test-tsan: deps build-tsan/build.ninja
	cmake --build build-tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp \
	  ctest --test-dir build-tsan -j $(JOBS) $(CTEST_FLAGS)

build-bench/build.ninja: | deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQOVA_BUILD_TESTS=OFF -DQOVA_BUILD_BENCH=ON $(CMAKE_FLAGS)

bench: deps build-bench/build.ninja
	cmake --build build-bench -j $(JOBS)
	bash bench/run-all build-bench

# Fuzzing needs clang and libFuzzer, installed only for this target.
FUZZ_SECONDS ?= 60

build-fuzz/build.ninja:
	bash scripts/install-deps.sh fuzz
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DQOVA_BUILD_FUZZ=ON -DQOVA_BUILD_TESTS=OFF $(CMAKE_FLAGS)

fuzz: build-fuzz/build.ninja
	bash scripts/install-deps.sh fuzz
	cmake --build build-fuzz -j $(JOBS)
	bash fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

# Style: clang-format (.clang-format) over every C and C++ file, clang-tidy
# (.clang-tidy) over the library, the tool and the development server.
format:
	bash scripts/install-deps.sh format
	bash scripts/lint.sh format

format-check:
	bash scripts/install-deps.sh format
	bash scripts/lint.sh format-check

lint: deps build/build.ninja
	bash scripts/install-deps.sh lint
	bash scripts/lint.sh format-check
	bash scripts/lint.sh tidy build

# Debian packages (libqova<major>, libqova-dev, qova-tools) in build-package/,
# then tests/packaging/test-packages.sh unpacks them into a temporary root and
# builds and runs the quickstart against them.
build-package/build.ninja: | deps
	bash scripts/install-deps.sh package
	cmake -S . -B build-package -G Ninja -DCMAKE_INSTALL_PREFIX=/usr \
	  -DQOVA_BUILD_TESTS=OFF -DQOVA_BUILD_EXAMPLES=OFF $(CMAKE_FLAGS)

package: deps build-package/build.ninja
	bash scripts/install-deps.sh package
	cmake --build build-package -j $(JOBS)
	cd build-package && cpack -G DEB
	bash tests/packaging/test-packages.sh build-package

# The exported interface against the baseline dump in abi/ (build-abi/, -g -Og).
# abi-baseline rewrites the baseline, for a release that may break it.
build-abi/build.ninja: | deps
	bash scripts/install-deps.sh abi
	cmake -S . -B build-abi -G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g -Og" \
	  -DQOVA_BUILD_TESTS=OFF -DQOVA_BUILD_EXAMPLES=OFF -DQOVA_BUILD_TOOLS=OFF -DQOVA_BUILD_DEVSERVER=OFF $(CMAKE_FLAGS)

abi-check: deps build-abi/build.ninja
	bash scripts/install-deps.sh abi
	cmake --build build-abi -j $(JOBS) --target qova
	bash abi/check.sh build-abi

abi-baseline: deps build-abi/build.ninja
	bash scripts/install-deps.sh abi
	cmake --build build-abi -j $(JOBS) --target qova
	bash abi/check.sh build-abi --update

# The HTML API reference from the public headers, in build-docs/docs/html; any
# Doxygen warning fails the target.
build-docs/build.ninja: | deps
	bash scripts/install-deps.sh docs
	cmake -S . -B build-docs -G Ninja -DQOVA_BUILD_TESTS=OFF $(CMAKE_FLAGS)

docs: deps build-docs/build.ninja
	bash scripts/install-deps.sh docs
	cmake --build build-docs --target qova-docs

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz build-package build-abi build-docs

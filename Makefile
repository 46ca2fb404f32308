# The two commands: `make run` and `make test`. Both install what is missing first.
SHELL := /bin/bash
CONFIG ?= configs/config.yaml
JOBS ?= $(shell nproc)

.PHONY: run test build build-test tsan lock-analysis bootstrap bench demo clean

bootstrap:
	@./scripts/bootstrap.sh

build: bootstrap
	@cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_BUILD_TESTS=OFF -DORVANE_BUILD_BENCH=OFF >/dev/null
	@cmake --build build -j $(JOBS) --target orvane-gateway orvane-keys orvane-mock-backend

run: build
	@./scripts/first-key.sh "$(CONFIG)" build/bin/orvane-keys
	./build/bin/orvane-gateway -config "$(CONFIG)"

build-test: bootstrap
	@./scripts/sdk-deps.sh
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANE_SANITIZE=address,undefined -DORVANE_BUILD_BENCH=OFF >/dev/null
	@cmake --build build-asan -j $(JOBS)

test: build-test
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

# The concurrent units under ThreadSanitizer.
tsan: bootstrap
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANE_SANITIZE=thread -DORVANE_BUILD_BENCH=OFF >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j $(JOBS) -L concurrent

# clang's lock analysis over every source (GCC ignores the annotations).
lock-analysis: build-test
	./scripts/lock-analysis.sh build-asan/compile_commands.json

bench: bootstrap
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_BUILD_TESTS=OFF -DORVANE_BUILD_BENCH=ON >/dev/null
	@cmake --build build-bench -j $(JOBS)

demo: build
	./scripts/demo.sh

clean:
	rm -rf build build-asan build-tsan build-bench

# The two commands: `make run` and `make test`. Both install what is missing first.
SHELL := /bin/bash
CONFIG ?= configs/config.yaml
JOBS ?= $(shell nproc)

.PHONY: run test build build-test tsan lock-analysis bootstrap bench demo clean fuzz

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

# Fuzzing with clang's libFuzzer: builds the targets of fuzz/ into build-fuzz/
# and runs each for FUZZ_SECONDS, from its seed corpus (fuzz/corpus/<target>,
# only read) and a scratch corpus that keeps what it finds
# (build-fuzz/corpus/<target>). A failing input is saved under
# build-fuzz/artifacts/<target>/ and stops the run.
FUZZ_SECONDS ?= 180
FUZZ_TARGETS ?= http_request stream_decoders wire_json path_clean
fuzz: bootstrap
	@cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g" -DORVANE_FUZZ=ON -DORVANE_SANITIZE=address,undefined,fuzzer-no-link \
	  -DORVANE_BUILD_TESTS=OFF -DORVANE_BUILD_BENCH=OFF >/dev/null
	@cmake --build build-fuzz -j $(JOBS) $(addprefix --target fuzz_,$(FUZZ_TARGETS))
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p build-fuzz/corpus/$$t build-fuzz/artifacts/$$t; \
	  echo "fuzz: $$t for $(FUZZ_SECONDS) s"; \
	  ./build-fuzz/bin/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -timeout=10 -print_final_stats=1 \
	    -dict=fuzz/dict/$$t.dict -artifact_prefix=build-fuzz/artifacts/$$t/ \
	    build-fuzz/corpus/$$t fuzz/corpus/$$t || exit 1; \
	done

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz

# Everything a fresh Debian 12 machine needs: `make run` and `make test`.
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
ASAN_BUILD := build/asan
REL_BUILD := build/release
export ASAN_OPTIONS ?= detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=0
export UBSAN_OPTIONS ?= halt_on_error=1:print_stacktrace=1

.PHONY: all deps test build-test run build-release install bench clean

all: build-release

deps:
	@bash scripts/install-deps.sh

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKIV_SANITIZE=ON -DKIV_BENCH=OFF

$(REL_BUILD)/build.ninja:
	cmake -S . -B $(REL_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_TESTS=OFF -DKIV_BENCH=OFF

build-test: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)

# Builds with AddressSanitizer and UndefinedBehaviorSanitizer and runs every
# test; a sanitizer report aborts the test that caused it, which fails the run.
test: build-test
	cd $(ASAN_BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 600

# Only the programs: the daemon and the OCR helper and the teams' tmux beside it.
build-release: deps $(REL_BUILD)/build.ninja
	cmake --build $(REL_BUILD) -j $(JOBS) -t kivd kiv-ocr kivd-tmux

run: build-release
	$(REL_BUILD)/cmd/kivd/kivd

# kivd, kiv-ocr and kivd-tmux into $(PREFIX)/bin, without their debug information. A
# service installed from there (`kivd install`) outlives `make clean`.
install: build-release
	cmake --install $(REL_BUILD) --prefix $(PREFIX) --strip

bench: deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIV_TESTS=OFF -DKIV_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	@for b in $$(find build/bench/bench -type f -executable -name '*_bench'); do echo "== $$b"; $$b; done

clean:
	rm -rf build

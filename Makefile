# The two commands of the README:
#   make run   installs what is missing for building and running the program (not the test
#              toolchains), builds and starts the program
#   make test  installs what is missing (the test, sanitizer and Windows toolchains too), builds
#              everything from scratch and runs every test:
#              the Linux build's, the same without the window under AddressSanitizer and
#              UndefinedBehaviorSanitizer (build-san, clang), then the Windows build's under wine
#   make test-sanitized  the sanitized stage alone
#   make test-windows  the Windows stage alone (cross-build with mingw-w64, tests under wine)
#   make windows-package  the Windows installer (build-win/installer/), without the tests
#   make fuzz  every fuzz target (fuzz/) for FUZZ_SECONDS each, in build-san (clang, sanitizers)
BUILD ?= build
WIN_BUILD ?= build-win
SAN_BUILD ?= build-san
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
# What `make run` starts, and so all it builds: the program (with the page embedded) and the
# backend emulator. Tests and benchmarks are built by `make test` / `make bench`.
RUN_TARGETS = tarsk-orvel tarsk-devbackend
# When this make started: `make run` reports how long it took until the window opened.
STARTED := $(shell date +%s.%N)

.PHONY: deps deps-run configure build build-run frontend test test-sanitized test-windows windows-package run bench clean

deps:
	bash scripts/install-deps.sh

deps-run:
	bash scripts/install-deps.sh run

# The page is built again only when one of its inputs (sources, styles, lock file, configuration,
# installed packages) is newer than the built page: an unchanged page keeps the program from
# being embedded and linked again.
PAGE_INPUTS := $(shell find frontend/src frontend/public -type f 2>/dev/null) \
  $(wildcard frontend/index.html frontend/package.json frontend/package-lock.json frontend/vite.config.ts \
    frontend/tsconfig*.json frontend/node_modules/.package-lock.json)

frontend: frontend/dist/index.html

frontend/dist/index.html: $(PAGE_INPUTS)
	cd frontend && npm run build

configure: frontend
	cmake -S . -B $(BUILD) -G Ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# `make run` configures only a build folder that has none yet (the build runs CMake again by
# itself whenever one of its files changed); `make build` always configures.
$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja

build-run: frontend $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target $(RUN_TARGETS)

test: deps
	rm -rf $(BUILD) $(WIN_BUILD) $(SAN_BUILD) frontend/dist
	$(MAKE) build
	bash scripts/run-all-tests.sh $(BUILD) $(WIN_BUILD) $(SAN_BUILD)

test-sanitized: deps frontend
	bash scripts/run-tests-sanitized.sh $(SAN_BUILD)

test-windows: deps frontend
	bash scripts/run-tests-windows.sh $(WIN_BUILD) $(BUILD)

windows-package: deps frontend
	TARSK_WIN_PACKAGE_ONLY=1 bash scripts/run-tests-windows.sh $(WIN_BUILD) $(BUILD)

run: deps-run build-run
	TARSK_RUN_STARTED=$(STARTED) bash scripts/run.sh $(BUILD)

bench: build
	bash scripts/run-bench.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(WIN_BUILD) $(SAN_BUILD) frontend/dist

.PHONY: fuzz
fuzz: deps frontend
	FUZZ_SECONDS=$(FUZZ_SECONDS) TARSK_JOBS=$(JOBS) bash scripts/run-fuzz.sh $(SAN_BUILD)

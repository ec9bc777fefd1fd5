# The two commands of the README:
#   make run   installs what is missing, builds and starts the program
#   make test  installs what is missing, builds everything from scratch and runs every test
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build frontend test run bench clean

deps:
	bash scripts/install-deps.sh

frontend:
	@if [ -f frontend/package.json ]; then cd frontend && npm run build; fi

build: frontend
	cmake -S . -B $(BUILD) -G Ninja
	cmake --build $(BUILD) -j $(JOBS)

test: deps
	rm -rf $(BUILD)
	$(MAKE) build
	bash scripts/run-tests.sh $(BUILD)

run: deps build
	bash scripts/run.sh $(BUILD)

bench: build
	bash scripts/run-bench.sh $(BUILD)

clean:
	rm -rf $(BUILD) frontend/dist

# make test   configure, build and run every test
# make run    run the program's main job on the built-in demo set-up
BUILD ?= build
JOBS  ?= $(shell nproc)

.PHONY: all setup build test run clean

all: build

setup:
	@bash scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

run: build
	bash scripts/demo.sh $(BUILD)

clean:
	rm -rf $(BUILD) build-san

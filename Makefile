# Marlune: `make run` starts the application, `make test` builds and runs every test.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: run test build deps configure bench clean

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@$(BUILD_DIR)/marlune

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)
	@cd ui && npm test --silent
	@e2e/run $(BUILD_DIR)

bench: build
	@bench/run $(BUILD_DIR)

clean:
	@rm -rf $(BUILD_DIR) ui/dist

# Marlune: `make run` starts the application, `make test` builds and runs every test,
# `make install` / `make uninstall` / `make deb` install it as a desktop application.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: run test test-cpp test-ui test-e2e build deps configure bench crash stress-pages clean install uninstall deb

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@$(BUILD_DIR)/marlune

test: build
	@$(MAKE) -j1 --no-print-directory test-cpp test-ui test-e2e

# The phases of `make test` after the build, one by one (they expect a finished build).
test-cpp:
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

test-ui:
	@cd ui && npm test --silent

test-e2e:
	@e2e/run $(BUILD_DIR)

# The long kill pass: at least 300 kills on a random seed (printed, so a failure can be replayed
# with CRASH_SEED). The short pass runs under ctest.
CRASH_KILLS ?= 300
CRASH_SEED ?=
crash: build
	@$(BUILD_DIR)/marlune-crash --kills $(CRASH_KILLS) $(if $(CRASH_SEED),--seed $(CRASH_SEED))

# Installs under $(DESTDIR)$(PREFIX) as a desktop application (launcher, icons, metainfo). What went
# where, DESTDIR included, is kept in $(BUILD_DIR)/installed-files.txt for `make uninstall`: cmake's
# own manifest leaves DESTDIR out and is rewritten by every install, the tests' included.
install: build
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix $(PREFIX) --strip
	@sed 's|^|$(DESTDIR)|' $(BUILD_DIR)/install_manifest.txt > $(BUILD_DIR)/installed-files.txt

# Removes exactly what the last `make install` put there.
uninstall:
	@cmake -DMANIFEST=$(BUILD_DIR)/installed-files.txt -P cmake/uninstall.cmake

# The Debian package of the same tree under /usr: $(BUILD_DIR)/marlune_<version>_<arch>.deb.
deb: build
	@cd $(BUILD_DIR) && cpack -G DEB

# The page stress loop: every page visited in turn on a year's data while busy loops load the
# cores (STRESS_BUSY of them, one per core by default), restarting every few visits. STRESS_PROFILE=DIR
# keeps the seeded profile in DIR and reuses it on later runs instead of seeding again.
STRESS_VISITS ?= 200
STRESS_BUSY ?=
STRESS_PROFILE ?=
stress-pages: build
	@node e2e/stress-pages.mjs $(BUILD_DIR) --visits $(STRESS_VISITS) $(if $(STRESS_BUSY),--busy $(STRESS_BUSY)) $(if $(STRESS_PROFILE),--profile "$(STRESS_PROFILE)")

bench: build
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target marlune_benches
	@bench/run $(BUILD_DIR)

clean:
	@rm -rf $(BUILD_DIR) ui/dist

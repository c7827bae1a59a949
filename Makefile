# TOVIK: `make run` starts the program, `make test` runs every test.
SHELL := /bin/bash
BUILD_DIR := build
XVFB := xvfb-run -a -s "-screen 0 1920x1200x24"
# CI treats warnings as errors.
CMAKE_FLAGS :=
ifeq ($(CI),true)
CMAKE_FLAGS += -DTOVIK_WERROR=ON
endif

.PHONY: all setup build test test-cpp test-page test-windows windows run run-server bench fuzz clean \
  package test-package windows-installer test-windows-installer

all: build

# System packages. The build installs the page's npm packages (npm ci, again
# whenever web/package-lock.json changes).
setup:
	scripts/setup

build: setup
	cmake --preset release $(CMAKE_FLAGS)
	cmake --build --preset release

test: build
	$(XVFB) ctest --preset release
	cd web && npm test
	cd web && npm run e2e
	@$(MAKE) --no-print-directory test-windows
	$(MAKE) --no-print-directory test-package
	$(MAKE) --no-print-directory test-windows-installer

# The Windows program, cross-built with mingw-w64: build/windows/bin/tovik.exe
# with WebView2Loader.dll beside it. Without the WebView2 SDK (scripts/setup
# fetches it with dotnet) the window layer and tovik.exe are skipped, and said so.
windows: setup
	cmake --preset windows $(CMAKE_FLAGS)
	cmake --build --preset windows

# Its tests run under wine (core, page assets, bridge, start-up, the program).
test-windows: windows
	$(XVFB) ctest --preset windows
	@[ -e $(BUILD_DIR)/windows/bin/tovik.exe ] || echo "test-windows: SKIPPED the WebView2" \
	  "window layer, tovik.exe and their tests: no WebView2 SDK (no dotnet client to fetch it)"

# The Debian packages, one per program, checked by lintian; their test
# installs them into a fresh root.
VERSION := $(word 3,$(shell grep -m1 '^project.tovik VERSION' CMakeLists.txt))
DEBS := $(foreach name,tovik tovik-server,$(BUILD_DIR)/packages/$(name)_$(VERSION)_amd64.deb)
# Every time stamp in them is the last commit's (the newest changelog entry's
# outside a git checkout), so the same tree gives the same bytes.
SOURCE_DATE_EPOCH ?= $(shell git log -1 --format=%ct 2>/dev/null || \
  dpkg-parsechangelog -l packaging/debian/changelog -STimestamp)
export SOURCE_DATE_EPOCH
package: build
	rm -f $(BUILD_DIR)/packages/*.deb
	cd $(BUILD_DIR) && cpack -G DEB
	lintian --fail-on error,warning $(DEBS)

# A second cpack over the same build must give the same bytes; the install
# test also upgrades to, removes and purges a build with a higher version.
UPGRADES := $(foreach name,tovik tovik-server,\
  $(BUILD_DIR)/packages/upgrade/$(name)_$(VERSION)+upgrade_amd64.deb)
test-package: package
	packaging/tests/deb-reproducible $(BUILD_DIR) $(DEBS)
	rm -rf $(BUILD_DIR)/packages/upgrade
	cd $(BUILD_DIR) && cpack -G DEB -B packages/upgrade \
	  -D CPACK_DEBIAN_PACKAGE_VERSION=$(VERSION)+upgrade >/dev/null
	$(XVFB) packaging/tests/deb-install $(DEBS) $(UPGRADES)

# The Windows installer, made with NSIS around the program that `make windows` builds.
windows-installer: windows
	packaging/windows/make-installer $(BUILD_DIR)/windows

# Skips, and says so, where `make windows` could not build tovik.exe.
test-windows-installer: windows
	$(XVFB) packaging/tests/windows-installer $(BUILD_DIR)/windows

run: build
	@if [ ! -x $(BUILD_DIR)/bin/tovik ]; then \
	  echo "The desktop program is not built yet; use 'make run-server' for the browser mode."; exit 1; fi
	@if [ -z "$$DISPLAY$$WAYLAND_DISPLAY" ]; then \
	  echo "No display is available. Start the browser mode instead: make run-server"; exit 1; fi
	$(BUILD_DIR)/bin/tovik

run-server: build
	$(BUILD_DIR)/bin/tovik-server

bench: build
	bench/setup
	bench/run

clean:
	rm -rf $(BUILD_DIR)

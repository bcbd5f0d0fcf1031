# Entry points for people and CI. Every target installs what it needs first:
# run, install and package only what building and running the product need
# (scripts/install-deps --list run, --list package names it), the tests and
# benchmarks also their libraries and peers (--list test).
BUILD      ?= build
ASAN_BUILD ?= build-asan
# What install and package build from: the product alone, with Debian's
# hardening flags, in a directory no other command configures otherwise.
DIST_BUILD ?= build-dist
JOBS       ?= $(shell nproc)
PREFIX     ?= /usr/local
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
# The product alone needs none of the tests' libraries.
PRODUCT    := -DKELVUN_TESTS=OFF -DKELVUN_BENCH=OFF
EVERYTHING := -DKELVUN_TESTS=ON -DKELVUN_BENCH=ON

.PHONY: deps deps-run deps-package configure configure-product build build-product build-dist test asan \
	bench bench-system run install package clean

deps:
	@scripts/install-deps test

deps-run:
	@scripts/install-deps run

deps-package:
	@scripts/install-deps package

# One build directory serves every command, and no command takes away what
# another configured: `make test` turns the tests and benchmarks on, and the
# product's command (run) configures only a directory that
# has no configuration yet, so a `make run` started while `make test` builds
# leaves that run's tests in place. After `make test` the product's commands
# build the tests too. A directory that `make run` configured first keeps
# its hardening flags when `make test` turns the tests on: the tests and
# benchmarks compile under them too (CI builds in that order). Two builds of
# one directory take turns (the lock); one that has to wait says so, since
# the other build may run in another terminal and show nothing here. The
# wait ends with the make that started it: a kill of make reaches only the
# recipe's shell, so the waiter looks at make every second and after it got
# the lock, and gives up once make is gone rather than build by itself. A lock
# that is no regular file (a FIFO would hang the open) is refused at once.
# The lock of the build directory $(1), before the command it runs.
build_lock = mkdir -p $(1) && sh -c 'make=$$1; shift; \
	if [ -L "$$0" ] || { [ -e "$$0" ] && [ ! -f "$$0" ]; }; then \
	echo "$(1)/.build.lock is not a regular file (a link, a FIFO, a socket or a device):" \
		"remove it and run make again." >&2; exit 1; fi; \
	[ -e "$$0" ] || true 2>/dev/null >>"$$0"; exec 9<"$$0" && { flock -n 9 || { \
	echo "Waiting for another build in $(1)/ to end (it holds $(1)/.build.lock)." >&2 && \
	while flock -w 1 -E 75 9; s=$$?; [ $$s = 75 ]; do kill -0 "$$make" 2>/dev/null || exit 1; done && \
	[ $$s = 0 ]; }; } && kill -0 "$$make" 2>/dev/null && exec "$$@"' $(1)/.build.lock $$PPID
BUILD_LOCK  = $(call build_lock,$(BUILD))

configure: deps
	@$(BUILD_LOCK) cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(EVERYTHING) >/dev/null

build: configure
	@$(BUILD_LOCK) cmake --build $(BUILD) -j $(JOBS)

configure-product:
	@if [ ! -f $(BUILD)/CMakeCache.txt ]; then \
		cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(PRODUCT) >/dev/null; \
	fi

build-product: configure-product
	@$(BUILD_LOCK) cmake --build $(BUILD) -j $(JOBS)

# The whole suite in parallel. Only a failed case of a multi-process suite
# that waits on timing runs once more (scripts/run-tests names them), so that
# machine load alone does not fail a run; the first failure stays in the
# output, and the end names the cases that passed only on their second run.
test: build
	@scripts/run-tests $(BUILD) $(JOBS) 300

asan: deps
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELVUN_SANITIZE=ON -DKELVUN_BENCH=OFF >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@scripts/run-tests $(ASAN_BUILD) $(JOBS) 600

bench: build
	@for b in $(BUILD)/bench/*; do if [ -f "$$b" ] && [ -x "$$b" ]; then "$$b"; fi; done

# The whole server under agent load beside Zabbix 6.0 on the same machine
# (installs gnuplot and the peer's packages; needs root, up to about two and
# three quarter hours at 60 values a check): the full machine, each side's
# maximum measured again on a fresh server, then both servers on a smaller
# CPU set, twice each side, below build/bench-system/v<V>/ for V =
# KELVUN_BENCH_VALUES (1, 20 or 60): bench-system{,-cpuset}.csv and .png.
bench-system: deps
	@scripts/bench-system $(BUILD) $(JOBS)

# A start that would be refused (this tree's server runs) is refused before
# anything is installed or built: the running server's programs stay as
# they are.
run:
	@scripts/run-server --check $(BUILD)
	@$(MAKE) --no-print-directory deps-run
	@$(MAKE) --no-print-directory build-product
	@scripts/run-server $(BUILD)

# install and package never take a build of the tests for the product's: a
# directory configured by `make test` has neither the hardening flags nor
# only the product in it.
build-dist:
	@$(call build_lock,$(DIST_BUILD)) sh -c '\
		cmake -S . -B $(DIST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(PRODUCT) >/dev/null && \
		cmake --build $(DIST_BUILD) -j $(JOBS)'

# The programs (stripped), web files, units and settings below
# $(DESTDIR)$(PREFIX), with the settings in $(DESTDIR)/etc/kelvun (kept when
# there) and the data and logs below $(DESTDIR)/var.
install: deps-run
	@$(MAKE) --no-print-directory build-dist
	@DESTDIR="$(DESTDIR)" cmake --install $(DIST_BUILD) --prefix $(PREFIX) --strip

# The Debian package of the service: $(DIST_BUILD)/kelvun_<version>_<arch>.deb.
package: deps-package
	@$(MAKE) --no-print-directory build-dist
	@scripts/make-deb $(DIST_BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(DIST_BUILD)

# make build                the four programs: blacklist, blacklistctl, blacklist-challenge, blacklist-spoa,
#                           the in-process decision library libblacklist_decide.so and its Lua module
# make run  ARGS="-trace"   build and run the service (a private Redis is started when none answers)
# make test                 build and run every test, also under the sanitizers
# make bench                build and run the benchmarks
# make e2e                  end-to-end tests with real Apache, nginx, HAProxy and Redis
# make soak                 1,000 connections with random sleep in both lookup modes, then idle
# make fuzz                 run every fuzz target FUZZ_SECONDS (default 600) each, keeping new corpus entries
# make deb                  the Debian packages in build/deb/, from the tracked files as they are in the
#                           work tree, checked with lintian (no error, no warning)
BUILD ?= build
ARGS ?=
JOBS ?= $(shell nproc)
PROGRAMS := blacklist blacklistctl blacklist-challenge blacklist-spoa
LIBRARIES := blacklist_decide blacklist_lua

.PHONY: deps build run test bench e2e soak fuzz format deb

deps:
	@scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@ninja -C $(BUILD) -j $(JOBS) $(PROGRAMS) $(LIBRARIES)

run: build
	@scripts/run.sh $(BUILD)/blacklist $(ARGS)

test: deps
	@scripts/test.sh

bench: deps
	@scripts/bench.sh

e2e: deps
	@scripts/e2e.sh

soak: deps
	@scripts/soak.sh

fuzz: deps
	@scripts/fuzz.sh --keep

format:
	@clang-format -i $$(git ls-files '*.cc' '*.h')

# The tracked files as they stand (uncommitted changes included) become the source tree
# build/deb/blacklist-1.0.0, built there; the packages land beside it in build/deb/.
DEB_VERSION := $(shell sed -n '1s/^[^(]*(\([^)]*\)).*/\1/p' debian/changelog)
DEB_TREE := build/deb/blacklist-$(DEB_VERSION)
deb: deps
	@rm -rf build/deb && mkdir -p $(DEB_TREE)
	@git ls-files -z | tar --null -T - -cf - | tar -xf - -C $(DEB_TREE)
	@cd $(DEB_TREE) && dpkg-buildpackage -b -us -uc
	@lintian --fail-on error,warning build/deb/*.changes
	@ls build/deb/*.deb

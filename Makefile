# Front door of the project.
#   make test   install what is missing, configure, build and run every test
#   make demo   the same set-up, then a whole channel on loopback
#   make bench  build and run the benchmarks (optimised, no sanitizers)
#   make install  build both programs and libvesko optimised and install them
#               with the header and vesko.pc under PREFIX (default
#               /usr/local; CMAKE_INSTALL_PREFIX works too), below DESTDIR
# With CI=true the test build uses -Werror and ASan+UBSan, the install-tree
# test runs once more against the optimised build (the one make install
# makes), and a clang build compiles the fuzz targets and runs each briefly
# on its seed corpus.

BUILD    ?= build
JOBS     ?= $(shell nproc)
# Many tests wait on processes and sockets more than they compute (the
# whole channels, the HLS playlists, the lossy relays: a few minutes each,
# mostly asleep): run four more than there are cores, six on two (eight
# saturated two cores and stalled a whole channel past its bounds). The
# ones that measure CPU time or wake-ups run alone (tests/CMakeLists.txt).
TEST_JOBS ?= $(shell echo $$(( $$(nproc) + 4 )))
CMAKE_GEN = -G Ninja
# A whole-channel or loss test that fails on a loaded machine gets a second
# run, in both modes; ctest's summary still names it.
CTEST_REPEAT = --repeat until-pass:2

ifeq ($(CI),true)
  TEST_BUILD = $(BUILD)/ci
  TEST_FLAGS = -DCMAKE_BUILD_TYPE=Debug -DVESKO_WERROR=ON -DVESKO_SANITIZE=ON -DVESKO_BENCH=OFF
  # The swarm test runs a station and 16 clients at once: under the
  # sanitizers they need more than two cores, so it takes them from the
  # optimised build (which the benchmarks build anyway).
  SWARM_PROGRAMS = swarm-programs
  SWARM_ENV = VESKO_SWARM_BIN=$(abspath $(BUILD))/release/bin
else
  TEST_BUILD = $(BUILD)/dev
  TEST_FLAGS = -DCMAKE_BUILD_TYPE=RelWithDebInfo
endif
REL_BUILD  = $(BUILD)/release
# Seconds each fuzz target runs on its corpus; CI, which runs them all on
# two cores, gives each five.
ifeq ($(CI),true)
  FUZZ_SECONDS ?= 5
else
  FUZZ_SECONDS ?= 10
endif
FUZZ_BUILD = $(BUILD)/fuzz

PREFIX ?= $(or $(CMAKE_INSTALL_PREFIX),/usr/local)

.PHONY: all bootstrap build release-config release swarm-programs release-install-tree test demo bench fuzz install clean

all: build

bootstrap:
	@./tools/bootstrap

build: bootstrap
	cmake -S . -B $(TEST_BUILD) $(CMAKE_GEN) $(TEST_FLAGS)
	cmake --build $(TEST_BUILD) -j $(JOBS)

test: build $(SWARM_PROGRAMS)
	cd $(TEST_BUILD) && $(SWARM_ENV) ctest --output-on-failure -j $(TEST_JOBS) --timeout 600 $(CTEST_REPEAT)
ifeq ($(CI),true)
	$(MAKE) --no-print-directory release-install-tree fuzz bench
endif

release-config: bootstrap
	cmake -S . -B $(REL_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DVESKO_TESTS=ON

release: release-config
	cmake --build $(REL_BUILD) -j $(JOBS)

swarm-programs: release-config
	cmake --build $(REL_BUILD) -j $(JOBS) --target vesko-station vesko

# The install-tree test against the optimised build: the sanitizer build
# alone would not show what only an optimised libvesko lacks.
release-install-tree: release-config
	cmake --build $(REL_BUILD) -j $(JOBS) --target vesko_shared vesko vesko-station
	sh tests/install/install_tree_test.sh $(REL_BUILD) $(CURDIR)

# The benchmarks and the programs they start (channel_fanout runs a whole
# channel), not the optimised tests.
BENCH_TARGETS = $(patsubst bench/%.cpp,bench_%,$(wildcard bench/*.cpp)) vesko-station vesko fake-broker

bench: release-config
	cmake --build $(REL_BUILD) -j $(JOBS) --target $(BENCH_TARGETS)
	./tools/run-bench $(REL_BUILD)/bin

# The fuzz targets alone, not the programs the same tree could build.
FUZZ_TARGETS = $(patsubst tests/fuzz/%_fuzz.cpp,fuzz_%,$(wildcard tests/fuzz/*_fuzz.cpp))

fuzz: bootstrap
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESKO_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(FUZZ_TARGETS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) ./tools/run-fuzz $(FUZZ_BUILD)/bin tests/fuzz/corpus

demo: release-config
	cmake --build $(REL_BUILD) -j $(JOBS) --target vesko-station vesko fake-broker
	./tools/demo $(REL_BUILD)/bin $(SOURCE)

install: release-config
	cmake --build $(REL_BUILD) -j $(JOBS) --target vesko vesko-station vesko_shared
	DESTDIR="$(DESTDIR)" cmake --install $(REL_BUILD) --prefix "$(PREFIX)"

clean:
	rm -rf $(BUILD)

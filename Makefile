# Front door of the project.
#   make test   install what is missing, configure, build and run every test
#   make demo   the same set-up, then a whole channel on loopback
#   make bench  build and run the benchmarks (optimised, no sanitizers)
# With CI=true the test build uses -Werror and ASan+UBSan, and a clang build
# compiles the fuzz targets and runs each briefly on its seed corpus.

BUILD    ?= build
JOBS     ?= $(shell nproc)
CMAKE_GEN = -G Ninja

ifeq ($(CI),true)
  TEST_BUILD = $(BUILD)/ci
  TEST_FLAGS = -DCMAKE_BUILD_TYPE=Debug -DVESKO_WERROR=ON -DVESKO_SANITIZE=ON -DVESKO_BENCH=OFF
else
  TEST_BUILD = $(BUILD)/dev
  TEST_FLAGS = -DCMAKE_BUILD_TYPE=RelWithDebInfo
endif
REL_BUILD  = $(BUILD)/release
FUZZ_BUILD = $(BUILD)/fuzz

.PHONY: all bootstrap build release test demo bench fuzz clean

all: build

bootstrap:
	@./tools/bootstrap

build: bootstrap
	cmake -S . -B $(TEST_BUILD) $(CMAKE_GEN) $(TEST_FLAGS)
	cmake --build $(TEST_BUILD) -j $(JOBS)

test: build
	cd $(TEST_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600
ifeq ($(CI),true)
	$(MAKE) --no-print-directory fuzz bench
endif

release: bootstrap
	cmake -S . -B $(REL_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DVESKO_TESTS=ON
	cmake --build $(REL_BUILD) -j $(JOBS)

bench: release
	./tools/run-bench $(REL_BUILD)/bin

fuzz: bootstrap
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESKO_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	./tools/run-fuzz $(FUZZ_BUILD)/bin tests/fuzz/corpus

demo: release
	./tools/demo $(REL_BUILD)/bin $(SOURCE)

clean:
	rm -rf $(BUILD)

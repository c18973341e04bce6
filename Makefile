# The two commands a user needs: `make demo` and `make test`.
JOBS ?= $(shell nproc)
DEMO_OUT ?= build/demo
RUN_OUT ?= build/run

.PHONY: all deps host host-release stm32 firmware test test-release lint format-check demo run bench flash coverage

all: test

deps:
	scripts/install-deps.sh

host: deps
	cmake --preset host
	cmake --build --preset host -j $(JOBS)

host-release: deps
	cmake --preset host-release
	cmake --build --preset host-release -j $(JOBS)

stm32: deps
	cmake --preset stm32
	cmake --build --preset stm32 -j $(JOBS)

firmware: stm32

test: host stm32
	ctest --preset host -j $(JOBS)

# The same tests built optimised (build/host-release-tests, no sanitizers), for
# the warnings and faults that only the optimiser brings out.
test-release: deps stm32
	cmake --preset host-release-tests
	cmake --build --preset host-release-tests -j $(JOBS)
	ctest --preset host-release-tests -j $(JOBS)

# clang-tidy (.clang-tidy) over the host build's sources; fails on a finding.
lint: host
	JOBS=$(JOBS) scripts/lint.sh build/host

# Every tracked C and C++ file against .clang-format; changes nothing.
format-check:
	JOBS=$(JOBS) scripts/format-check.sh

demo: host-release stm32
	mkdir -p $(DEMO_OUT)
	build/host-release/bin/qor-card demo $(DEMO_OUT)/card.img
	build/host-release/bin/qor-sim --card $(DEMO_OUT)/card.img --out $(DEMO_OUT) \
	  --console-log $(DEMO_OUT)/console.log --stats $(DEMO_OUT)/stats.json
	@echo "demo: console log, stats and pictures in $(DEMO_OUT)/"

# The board in a window, driven by hand (mouse = finger or a click on KEY1,
# KEY2 and the card slot, m/F1 = KEY1, s/space = KEY2, p/P = screenshot of the
# panel/window into $(RUN_OUT), a dropped PNG or BMP = a picture on the card,
# q = quit), with the demo card in the slot (written by qor-card when missing).
run: host-release
	mkdir -p $(RUN_OUT) $(DEMO_OUT)
	[ -f $(DEMO_OUT)/card.img ] || build/host-release/bin/qor-card demo $(DEMO_OUT)/card.img
	build/host-release/bin/qor-sim --window --card $(DEMO_OUT)/card.img --out $(RUN_OUT)

bench: host-release stm32
	tests/bench/run.sh build/host-release/bin

# Coverage of the image: the demo and the scenario files run on it with
# --coverage, merged by lcov, an HTML report by genhtml in $(COVERAGE_OUT)/html.
COVERAGE_OUT ?= build/coverage
coverage: host-release stm32
	scripts/coverage.sh build/host-release/bin build/stm32/bin/QOR.elf $(COVERAGE_OUT)

# Programs a real board through an ST-LINK (not run in CI). OpenOCD is not
# among the build's dependencies: without it this says how to get it.
OPENOCD ?= openocd
flash:
	@command -v $(OPENOCD) >/dev/null 2>&1 || { \
	  echo "make flash: $(OPENOCD) not found; install OpenOCD with: sudo apt-get install openocd" >&2; exit 1; }
	$(MAKE) stm32
	$(OPENOCD) -f interface/stlink.cfg -f target/stm32f1x.cfg \
	  -c "program build/stm32/bin/QOR.elf verify reset exit"

# Long runs of every fuzz target under libFuzzer (clang): FUZZ_SECONDS per
# target, FUZZ_JOBS targets at a time; prints executions and coverage per target.
FUZZ_SECONDS ?= 120
FUZZ_JOBS ?= 1
.PHONY: fuzz
fuzz: deps
	FUZZ_JOBS=$(FUZZ_JOBS) tests/fuzz/run_libfuzzer.sh $(FUZZ_SECONDS)

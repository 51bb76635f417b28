# The project's commands. Each one installs what is missing first (scripts/deps.sh is quick when
# everything is present).
.PHONY: deps build test test-tsan format format-check soak soak-journal demo bench fuzz package clean

JOBS ?= $(shell nproc)

deps:
	@bash scripts/deps.sh

# Release binary: build/driver-zavo-alarm, simulators in build/tools/.
build: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

# The format check first (the files that differ from clang-format-16's format are listed), then
# every test (unit, integration against real brokers, end to end) under ASan and UBSan.
test: deps
	bash scripts/format.sh check
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

# The suite again under ThreadSanitizer.
test-tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

# Formats the C++ sources (src, tools, tests, bench, fuzz) with clang-format-16 and the repository's
# .clang-format; format-check only lists the files that differ.
format: deps
	bash scripts/format.sh fix

format-check: deps
	bash scripts/format.sh check

# Debian package of the release build (binary, example configuration, systemd unit), left in build/.
package: build
	cpack --config build/CPackConfig.cmake -B build
	@echo "package: $$(ls -1t $(CURDIR)/build/driver-zavo-alarm_*.deb | head -n1)"

# Ten minutes (SOAK_MINUTES) of pushes, polling of 1,000 channels every second and a reload every
# minute against the ASan build of the driver: resident memory and descriptors sampled, the
# verdicts and LeakSanitizer's check at exit printed (scripts/soak.sh lists its settings).
soak: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS) --target driver-zavo-alarm zavo-sim platform-sim
	bash scripts/soak.sh

# The same with the push journal: every push recorded in SQLite, the database's records and bytes
# sampled beside memory and descriptors and held to its bounds.
soak-journal: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS) --target driver-zavo-alarm zavo-sim platform-sim
	SOAK_JOURNAL=1 bash scripts/soak.sh

# Every libFuzzer target (fuzz/) for FUZZ_SECONDS seconds each, under ASan and UBSan; prints
# executions, coverage and the result per target and fails on any finding.
FUZZ_SECONDS ?= 60
fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz.sh

demo: build
	bash scripts/demo.sh

bench: deps
	cmake --preset bench >/dev/null
	cmake --build --preset bench -j $(JOBS)
	bash scripts/bench.sh

clean:
	rm -rf build build-dev build-asan build-tsan build-bench build-fuzz

# The project's commands. Each one first installs what it needs and is missing, and nothing else
# (scripts/deps.sh GROUP...: quick when everything is present).
.PHONY: deps build test test-tsan format format-check lint soak soak-journal demo bench fuzz package \
  clean

JOBS ?= $(shell nproc)

# Everything every command below needs.
deps:
	@bash scripts/deps.sh all

# The release tree's build (build/), shared by build, demo and package: its only targets are the
# binary and the simulators.
define release-build
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)
endef

# Release binary: build/driver-zavo-alarm, simulators in build/tools/.
build:
	@bash scripts/deps.sh build
	$(release-build)

# The format check first (the files that differ from clang-format-16's format are listed), then
# every test (unit, integration against real brokers, end to end) under ASan and UBSan.
test:
	@bash scripts/deps.sh test
	bash scripts/format.sh check
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

# The suite again under ThreadSanitizer.
test-tsan:
	@bash scripts/deps.sh test-tsan
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

# Formats the C++ sources (src, tools, tests, bench, fuzz) with clang-format-16 and the repository's
# .clang-format; format-check only lists the files that differ.
format:
	@bash scripts/deps.sh format
	bash scripts/format.sh fix

format-check:
	@bash scripts/deps.sh format
	bash scripts/format.sh check

# clang-tidy-16 over the sources of src/ with the checks of .clang-tidy (compile commands of the
# preset "lint", build-lint/): every finding once, the count per check; fails on any finding.
lint:
	@bash scripts/deps.sh lint
	bash scripts/lint.sh

# Debian package of the release build (binary, example configuration, systemd unit), left in build/.
package:
	@bash scripts/deps.sh package
	$(release-build)
	cpack --config build/CPackConfig.cmake -B build
	@echo "package: $$(ls -1t $(CURDIR)/build/driver-zavo-alarm_*.deb | head -n1)"

# Ten minutes (SOAK_MINUTES) of pushes, polling of 1,000 channels every second and a reload every
# minute against the ASan build of the driver: resident memory and descriptors sampled, the
# verdicts and LeakSanitizer's check at exit printed (scripts/soak.sh lists its settings).
soak:
	@bash scripts/deps.sh soak
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS) --target driver-zavo-alarm zavo-sim platform-sim
	bash scripts/soak.sh

# The same with the push journal: every push recorded in SQLite, the database's records and bytes
# sampled beside memory and descriptors and held to its bounds.
soak-journal:
	@bash scripts/deps.sh soak
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS) --target driver-zavo-alarm zavo-sim platform-sim
	SOAK_JOURNAL=1 bash scripts/soak.sh

# Every libFuzzer target (fuzz/) for FUZZ_SECONDS seconds each, under ASan and UBSan; prints
# executions, coverage and the result per target and fails on any finding.
FUZZ_SECONDS ?= 60
fuzz:
	@bash scripts/deps.sh fuzz
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz.sh

# The driver against the simulators and mosquitto on 127.0.0.1 (scripts/demo.sh), from the release
# tree.
demo:
	@bash scripts/deps.sh demo
	$(release-build)
	bash scripts/demo.sh

bench:
	@bash scripts/deps.sh bench
	cmake --preset bench >/dev/null
	cmake --build --preset bench -j $(JOBS)
	cmake --preset bench-o3 >/dev/null
	cmake --build --preset bench-o3 -j $(JOBS)
	cmake --preset bench-o2-lto >/dev/null
	cmake --build --preset bench-o2-lto -j $(JOBS)
	bash scripts/bench.sh

clean:
	rm -rf build build-dev build-asan build-tsan build-bench build-bench-o3 build-bench-o2-lto build-fuzz \
	  build-lint

#!/usr/bin/env bash
# Runs every libFuzzer target of the fuzz build for FUZZ_SECONDS seconds each (default 60), each on
# a fresh copy of its seed corpus from fuzz/corpus/<name>/ (new inputs stay in the build
# directory; the seeds in the tree stay small) with the words of fuzz/dict/<name>.dict. Prints per target the executions, the coverage
# reached and the result; exits non-zero when any target found a crash, a leak, a timeout or a
# sanitizer report (the input that caused it is kept under <work>/<name>/artifacts/).
#
# Environment: FUZZ_SECONDS (per target), FUZZ_BUILD (build directory, default build-fuzz),
# FUZZ_TARGETS (names without "_fuzz", blank-separated; default every fuzz/*_fuzz.cpp).
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${FUZZ_BUILD:-$root/build-fuzz}"
seconds="${FUZZ_SECONDS:-60}"
work="$build/fuzz-work"

if [ -n "${FUZZ_TARGETS:-}" ]; then
  read -r -a targets <<<"$FUZZ_TARGETS"
else
  targets=()
  for src in "$root"/fuzz/*_fuzz.cpp; do
    name="$(basename "$src" .cpp)"
    targets+=("${name%_fuzz}")
  done
fi

failed=0
printf '%-16s %8s %12s %8s %8s  %s\n' target seconds executions cov features result
for t in "${targets[@]}"; do
  exe="$build/fuzz/${t}_fuzz"
  dir="$work/$t"
  rm -rf "$dir"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  if [ -d "$root/fuzz/corpus/$t" ]; then
    cp -r "$root/fuzz/corpus/$t/." "$dir/corpus/"
  fi
  if [ ! -x "$exe" ]; then
    printf '%-16s %8s %12s %8s %8s  %s\n' "$t" - - - - "FAIL (no executable $exe)"
    failed=1
    continue
  fi
  dict=()
  [ -f "$root/fuzz/dict/$t.dict" ] && dict=(-dict="$root/fuzz/dict/$t.dict")
  # The target runs in its own directory: nothing it writes lands in the tree.
  (cd "$dir" && "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$dir/artifacts/" "${dict[@]}" corpus \
    >"$dir/log" 2>&1)
  rc=$?
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -n1)"
  cov="$(grep -aoE 'cov: [0-9]+' "$dir/log" | tail -n1 | cut -d' ' -f2)"
  ft="$(grep -aoE 'ft: [0-9]+' "$dir/log" | tail -n1 | cut -d' ' -f2)"
  result=ok
  if [ "$rc" -ne 0 ] || grep -aqE '^(==[0-9]+==ERROR|SUMMARY: )|runtime error:' "$dir/log" ||
    [ -n "$(ls -A "$dir/artifacts")" ]; then
    result="FAIL (exit $rc; see $dir/log and $dir/artifacts/)"
    failed=1
  fi
  printf '%-16s %8s %12s %8s %8s  %s\n' "$t" "$seconds" "${execs:-?}" "${cov:-?}" "${ft:-?}" \
    "$result"
done
exit "$failed"

#!/usr/bin/env bash
# clang-tidy (Debian's clang-tidy-16, one pinned version: versions differ in their checks) over
# every .cpp of src/, with the checks of the repository's .clang-tidy; the headers of src/ are
# checked through the sources that include them (its HeaderFilterRegex). The compile commands come
# from the preset "lint" (build-lint/: no sanitizers, no tests), which is configured here; only
# configuring is needed (version.h is made then; the embedded files are generated sources, not
# checked).
#
# Prints every finding once (a header's finding comes from each source that includes it), as
# "file:line:col: check: message", then the count per check; the whole clang-tidy output is in
# build-lint/clang-tidy.log. Exits non-zero on any finding (WarningsAsErrors) or clang-tidy failure.
#
# Environment: LINT_JOBS (parallel clang-tidy runs, default nproc), LINT_FILES (a regex on the
# sources' paths, to lint some of them; default every .cpp under src/).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

tidy=clang-tidy-16
runner=run-clang-tidy-16
for tool in "$tidy" "$runner"; do
  command -v "$tool" >/dev/null 2>&1 || { echo "lint: $tool is missing (make lint installs it)" >&2; exit 2; }
done

build="$root/build-lint"
cmake --preset lint >/dev/null
[ -f "$build/compile_commands.json" ] || { echo "lint: no $build/compile_commands.json" >&2; exit 2; }

# the checkout's path as a regex (a bracket expression of sed, no shell expansion)
# shellcheck disable=SC2001,SC2016
escaped_root=$(sed 's/[][\.*^$()+?{}|]/\\&/g' <<<"$root")
files="${LINT_FILES:-^$escaped_root/src/.*\.cpp\$}"
log="$build/clang-tidy.log"
start=$(date +%s)
status=0
# The compile commands are g++'s: clang does not know some of its warning options.
"$runner" -clang-tidy-binary "$(command -v "$tidy")" -p "$build" -j "${LINT_JOBS:-$(nproc)}" -quiet \
  -extra-arg=-Wno-unknown-warning-option "$files" >"$log" 2>&1 || status=$?
seconds=$(($(date +%s) - start))

# "<file>:<line>:<col>: warning|error: <message> [<check>,-warnings-as-errors]", once each
findings=$(sed -n 's/^\(\/[^:]*:[0-9]*:[0-9]*\): \(warning\|error\): \(.*\) \[\([^],]*\)[^]]*\]$/\1: \4: \3/p' \
  "$log" | sed "s|^$root/||" | sort -u -t: -k1,1 -k2,2n -k3,3n -k4)
if [[ -n $findings ]]; then
  echo "$findings"
  echo
  echo "lint: $(wc -l <<<"$findings") finding(s) in ${seconds} s; per check:"
  awk -F': ' '{ n[$2]++ } END { for (c in n) printf "%6d  %s\n", n[c], c }' <<<"$findings" | sort -rn
  exit 1
fi
if ((status != 0)); then
  tail -n 40 "$log" >&2
  echo "lint: clang-tidy failed (status $status) without a finding; see $log" >&2
  exit 2
fi
echo "lint: no finding in the sources of src/ (${seconds} s)"

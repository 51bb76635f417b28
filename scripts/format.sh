#!/usr/bin/env bash
# The C++ sources' format, by the repository's .clang-format, with one pinned clang-format
# (Debian's clang-format-16, installed by scripts/deps.sh): versions differ in their output, so
# every machine formats with the same one.
#
#   scripts/format.sh check   lists the files whose format differs and fails if there are any
#   scripts/format.sh fix     formats those files in place
#
# The files: *.cpp and *.h under src, tools, tests, bench and fuzz.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

clang_format=clang-format-16
if ! command -v "$clang_format" >/dev/null 2>&1; then
  echo "format: $clang_format is missing (make deps installs it)" >&2
  exit 2
fi

mapfile -d '' files < <(find src tools tests bench fuzz -type f \( -name '*.cpp' -o -name '*.h' \) \
  -print0 | sort -z)
((${#files[@]})) || { echo "format: no sources found" >&2; exit 2; }

# The files clang-format would change: its dry run reports "<file>:<line>:<col>: warning: ..." for
# each change; any other failure (an unreadable .clang-format, a missing file) fails the check.
differing() {
  local out status=0
  out=$("$clang_format" --style=file --dry-run --Werror "${files[@]}" 2>&1) || status=$?
  local names
  names=$(sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' <<<"$out" |
    sort -u)
  if ((status != 0)) && [[ -z $names ]]; then
    echo "$out" >&2
    echo "format: $clang_format failed (status $status)" >&2
    exit 2
  fi
  [[ -z $names ]] || echo "$names"
}

case "${1:-check}" in
  check)
    bad=$(differing)
    if [[ -n $bad ]]; then
      echo "format: $(wc -l <<<"$bad") file(s) differ from $clang_format's format (make format fixes them):" >&2
      echo "$bad" | sed 's/^/  /' >&2
      exit 1
    fi
    echo "format: ${#files[@]} files as $clang_format formats them"
    ;;
  fix)
    bad=$(differing)
    if [[ -z $bad ]]; then
      echo "format: nothing to change"
      exit 0
    fi
    mapfile -t changed <<<"$bad"
    "$clang_format" --style=file -i "${changed[@]}"
    echo "format: formatted ${#changed[@]} file(s):"
    printf '  %s\n' "${changed[@]}"
    ;;
  *)
    echo "usage: scripts/format.sh check|fix" >&2
    exit 2
    ;;
esac

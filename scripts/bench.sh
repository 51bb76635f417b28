#!/usr/bin/env bash
set -euo pipefail
cd "$(dirname "$0")/.."
for b in build-bench/bench/*; do [ -x "$b" ] && "$b"; done

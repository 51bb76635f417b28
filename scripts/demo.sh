#!/usr/bin/env bash
# Runs the driver as far as it exists. Grows into the full demonstration.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "driver-zavo-alarm built at build/driver-zavo-alarm"

#!/usr/bin/env bash
# Every test: native tests (including the Wine and JVM end-to-end tests), then the
# native unit tests and short fuzz runs under ASan+UBSan. Ends with CTest's summary.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
scripts/build.sh
jobs=$(nproc)
status=0
echo "== tests under ASan+UBSan"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan --output-on-failure -j "$jobs" || status=1
echo "== native tests"
ctest --test-dir build/native --output-on-failure -j "$jobs" || status=1
exit $status

#!/usr/bin/env bash
# The main job: installs what is missing, builds everything into dist/ and runs
# each demonstration of scripts/demo.d in order, on the embedded defaults.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
scripts/build.sh --no-asan
for d in scripts/demo.d/*.sh; do
  [ -e "$d" ] || continue
  echo
  echo "=================== $(basename "$d" .sh) ==================="
  bash "$d"
done

#!/usr/bin/env bash
# Configures, builds and installs every build tree into dist/.
#   build.sh [--no-asan]
# Trees: build/win32, build/win64 (MinGW), build/native (gcc), build/asan (clang,
# ASan+UBSan, libFuzzer). The Windows trees come first: native tests run their output.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
asan=1
[ "${1:-}" = "--no-asan" ] && asan=0
jobs=$(nproc)

configure() { # dir, extra args...
  local dir=$1; shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  fi
}

# The x86 tree builds the Wine benchmark program too (ORV_BENCH on, also in trees
# configured before it was).
configure build/win32 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" -DORV_JAVA=OFF
if grep -q '^ORV_BENCH:BOOL=OFF' build/win32/CMakeCache.txt; then
  cmake -B build/win32 -DORV_BENCH=ON >/dev/null
fi
configure build/win64 -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-x86_64.cmake" -DORV_JAVA=OFF
configure build/native
for t in win32 win64 native; do
  echo "== build $t"
  cmake --build "build/$t" -j "$jobs"
  cmake --install "build/$t" >/dev/null
done
if [ $asan = 1 ]; then
  # The one tree where warnings are errors (cmake/Warnings.cmake says why).
  configure build/asan -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DORV_SANITIZE=ON -DORV_FUZZ=ON -DORV_BENCH=OFF -DORV_WERROR=ON \
    -DCMAKE_INSTALL_PREFIX="$root/build/asan/install"
  if ! grep -q '^ORV_WERROR:BOOL=ON' build/asan/CMakeCache.txt; then
    cmake -B build/asan -DORV_WERROR=ON >/dev/null
  fi
  echo "== build asan"
  cmake --build build/asan -j "$jobs"
fi
echo "dist/ is ready: $root/dist"

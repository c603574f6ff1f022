#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing. The
# 32-bit Windows programs run under wine32 (i386), so that architecture is added.
set -eu
pkgs=(cmake ninja-build g++ clang libclang-rt-14-dev googletest libgtest-dev libgmock-dev
      libbenchmark-dev libssl-dev python3 openjdk-17-jdk-headless nlohmann-json3-dev libcli11-dev
      golang-go tshark g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine64 wine32:i386 hyperfine
      zlib1g-dev chromium libbrotli-dev tcpdump)
sudo_cmd=""
[ "$(id -u)" = 0 ] || sudo_cmd="sudo"
if [ "$(dpkg --print-architecture)" = amd64 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "setup: adding the i386 architecture (wine32)"
  $sudo_cmd dpkg --add-architecture i386
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

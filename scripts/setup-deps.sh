#!/usr/bin/env bash
# Installs every Debian package that the builds, tests, benchmarks and the demo
# need, skipping what is already there. Safe to run again.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-dev googletest
  g++-mingw-w64-x86-64-posix wine wine64
  libssl-dev libcurl4-openssl-dev libpng-dev zlib1g-dev libz-mingw-w64-dev libdeflate-dev
  python3 nginx curl xvfb locales fonts-dejavu-core
  xdotool imagemagick python3-pil osslsigncode openssl
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup-deps: installing ${missing[*]}"
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# Wine takes the players' code page (1251) from a Russian locale.
if ! locale -a 2>/dev/null | grep -qi '^ru_RU\.utf-\?8$'; then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  $sudo localedef -i ru_RU -f UTF-8 ru_RU.UTF-8
fi
echo "setup-deps: all packages present"

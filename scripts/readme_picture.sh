#!/usr/bin/env bash
# Makes docs/launcher.png, the README's picture of the window, from the real
# Launcher.exe of the Windows build, run under Wine on a virtual screen.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-deps.sh
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$(nproc)" --target Launcher >/dev/null
mkdir -p docs
python3 scripts/window_shots.py build/windows/src/Launcher.exe "$PWD/build/windows/picture-wineprefix" readme docs/launcher.png

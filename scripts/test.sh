#!/usr/bin/env bash
# Installs what is missing, builds the native and the Windows build, runs both
# test suites (the Windows one under Wine) and ends with "N passed, M failed".
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup-deps.sh || { echo "0 passed, 1 failed"; exit 1; }

jobs=$(nproc)
mkdir -p build
build() {
  cmake --preset "$1" >"build/$1.log" 2>&1 && cmake --build --preset "$1" -j "$jobs" >>"build/$1.log" 2>&1
}
status=0
for preset in native windows; do
  echo "== build $preset"
  if ! build "$preset"; then
    tail -n 60 "build/$preset.log"
    status=1
  fi
done
if ((status)); then
  echo "0 passed, 1 failed"
  exit 1
fi

# Wine: private prefixes in the build folders, one for the Windows build's
# tests and one in which the native tests start the game. Each is initialised
# before CTest lists the tests (its first start prints messages) and gets one
# persistent server, so that each program starts in a fraction of a second.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
prefixes=("$root/build/windows/wineprefix" "$root/build/native/wineprefix")
# The window tests keep a prefix of their own, which each of them starts and
# stops; the trap only makes sure nothing of theirs outlives the run.
trap 'for p in "${prefixes[@]}" "$root/build/windows/gui-wineprefix"; do
        WINEPREFIX=$p wineserver -k 2>/dev/null || true
      done' EXIT
for prefix in "${prefixes[@]}"; do
  if [[ ! -f "$prefix/system.reg" ]]; then
    echo "== initialising Wine prefix $prefix"
    WINEPREFIX=$prefix LC_ALL=ru_RU.UTF-8 wineboot -i >/dev/null 2>&1
  fi
  WINEPREFIX=$prefix wineserver -p
  # The first program starts Wine's background services; they inherit its
  # output, so start them here and not inside a test whose pipe they would hold.
  WINEPREFIX=$prefix LC_ALL=ru_RU.UTF-8 wine cmd.exe /c exit </dev/null >/dev/null 2>&1
done
export WINEPREFIX="$root/build/windows/wineprefix"

for preset in native windows; do
  echo "== tests $preset"
  ctest --preset "$preset" -j "$jobs" --output-junit "$root/build/$preset-junit.xml" >"build/$preset-tests.log" 2>&1
  grep -E '\*\*\*|Not Run|CMake Error' "build/$preset-tests.log" || true
  tail -n 3 "build/$preset-tests.log"
done

python3 - "$root/build/native-junit.xml" "$root/build/windows-junit.xml" <<'PY'
import sys
import xml.etree.ElementTree as ET
passed = failed = skipped = 0
for path in sys.argv[1:]:
    try:
        cases = ET.parse(path).getroot().iter("testcase")
    except (OSError, ET.ParseError):
        failed += 1
        continue
    for case in cases:
        status = case.get("status", "run")
        if case.find("failure") is not None or case.find("error") is not None or status == "fail":
            failed += 1
        elif case.find("skipped") is not None or status in ("notrun", "disabled"):
            skipped += 1
        else:
            passed += 1
print(f"{passed} passed, {failed} failed" + (f", {skipped} skipped" if skipped else ""))
sys.exit(1 if failed else 0)
PY

#!/usr/bin/env bash
# Installs what is missing, builds the native and the Windows build, runs both
# test suites (the Windows one under Wine; the native one with every benchmark
# once in its quick form, CTest label "bench") and ends with "N passed, M failed".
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

# Each build's tests prepare their own Wine prefix and wineserver (the CTest
# fixture "wine", tests/CMakeLists.txt); the trap only ends a server that an
# interrupted run left behind.
export WINEDEBUG=-all
# The window tests (gui.*) start and stop their own prefix's server; the trap
# ends it too.
trap 'for b in native windows; do [[ -x build/$b/wine-prefix.sh ]] && build/$b/wine-prefix.sh stop >/dev/null 2>&1; done
      WINEPREFIX=$PWD/build/windows/gui-wineprefix wineserver -k >/dev/null 2>&1; true' EXIT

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

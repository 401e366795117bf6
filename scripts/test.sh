#!/usr/bin/env bash
# Installs what is missing, builds the native and the Windows build, runs both
# test suites (the Windows one under Wine; the native one with every benchmark
# once in its quick form, CTest label "bench"), then the threaded tests of a
# ThreadSanitizer build, then the clang build whose thread-safety analysis
# fails on any lock rule broken, then the reproducible release build of
# Launcher.exe twice (tests/release), and ends with "N passed, M failed".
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

# ThreadSanitizer: the preset's filter picks the tests that run threads. A
# report fails its test (the process exits with 66); the reports also go to
# files, so that one from a child process whose exit code no test checks
# fails the command too.
echo "== build native-tsan"
tsan_reports=$root/build/native-tsan/tsan-reports
rm -rf "$tsan_reports" "$root/build/native-tsan-junit.xml"
if build native-tsan; then
  echo "== tests native-tsan"
  mkdir -p "$tsan_reports"
  TSAN_OPTIONS=log_path=$tsan_reports/report \
    ctest --preset native-tsan -j "$jobs" --output-junit "$root/build/native-tsan-junit.xml" \
    >"build/native-tsan-tests.log" 2>&1
  grep -E '\*\*\*|Not Run|CMake Error' "build/native-tsan-tests.log" || true
  tail -n 3 "build/native-tsan-tests.log"
else
  tail -n 60 "build/native-tsan.log"
fi
tsan_report_count=0
for report in "$tsan_reports"/report.*; do
  [[ -e $report ]] || continue
  tsan_report_count=$((tsan_report_count + 1))
  echo "== ThreadSanitizer report $report"
  head -n 80 "$report"
done

# The lock rules as clang's thread-safety analysis checks them: the
# libraries and programs built with every such warning an error.
echo "== build native-threads"
threads_status=0
if ! build native-threads; then
  grep -E 'error:' "build/native-threads.log" | head -n 40
  threads_status=1
fi

# The release build made twice, in two folders, signed once: one test of its
# own, as it builds Launcher.exe from scratch each time (tests/release).
# Then the release build's Launcher.exe (built for size, sections dropped)
# through some of the window tests, with the Windows build's helpers.
echo "== release builds"
release_status=0
rm -f build/release-Launcher.exe
VORNELA_RELEASE_COPY=$root/build/release-Launcher.exe python3 tests/release/release_test.py \
  >"build/release-tests.log" 2>&1 || release_status=1
grep -E '^Launcher.exe: |^(OK|FAILED)' "build/release-tests.log" || true
((release_status == 0)) || tail -n 40 "build/release-tests.log"
if [[ -f build/release-Launcher.exe ]]; then
  for case in StartUp Look SelfUpdate GuildIcons; do
    echo "== release Launcher.exe: gui.$case"
    VORNELA_PROCESS_STUB=$root/build/windows/tests/process_stub.exe \
      VORNELA_STATUS_WATCH=$root/build/windows/tests/status_watch.exe \
      python3 tests/e2e/launcher_gui_test.py "$root/build/release-Launcher.exe" \
      "$root/build/windows/gui-wineprefix" "$case" >>"build/release-tests.log" 2>&1 || release_status=1
  done
  ((release_status == 0)) || tail -n 40 "build/release-tests.log"
fi

python3 - "$tsan_report_count" "$((release_status | threads_status))" "$root/build/native-junit.xml" "$root/build/windows-junit.xml" \
  "$root/build/native-tsan-junit.xml" <<'PY'
import sys
import xml.etree.ElementTree as ET
passed = failed = skipped = 0
# The release builds and the thread-safety build: one case together.
if int(sys.argv[2]):
    failed += 1
else:
    passed += 1
for path in sys.argv[3:]:
    failed_before = failed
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
# The last file is the ThreadSanitizer run's: reports that failed none of its
# tests (a child process's) count as one failure.
if int(sys.argv[1]) and failed == failed_before:
    failed += 1
print(f"{passed} passed, {failed} failed" + (f", {skipped} skipped" if skipped else ""))
sys.exit(1 if failed else 0)
PY

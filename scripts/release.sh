#!/usr/bin/env bash
# Builds the community's Launcher.exe for release into dist/, with a
# SHA256SUMS beside it.
#   scripts/release.sh [--sign PKCS12 [--timestamp URL]] [-DNAME=VALUE ...]
# -D options are the community's cache variables (addresses, release keys,
# VORNELA_LAUNCHER_VERSION, VORNELA_COMMUNITY_NAME); with none, the default
# community's launcher is built. The same tree and the same options give the
# same bytes in any folder at any time: the build starts from an empty build
# folder, and SOURCE_DATE_EPOCH is the last commit's time unless it is set.
# --sign signs with osslsigncode (Authenticode), the certificate's password
# taken from the environment variable VORNELA_SIGN_PASSWORD; --timestamp adds
# an RFC 3161 time stamp from that server. Without --sign the launcher is the
# unsigned reproducible build.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

usage() {
  echo "usage: scripts/release.sh [--sign PKCS12 [--timestamp URL]] [-DNAME=VALUE ...]" >&2
  [[ $# -eq 0 ]] || echo "release.sh: $*" >&2
  exit 2
}

pkcs12="" timestamp="" defines=()
while (($#)); do
  case "$1" in
    --sign) (($# > 1)) || usage "--sign needs a PKCS#12 file"; pkcs12=$2; shift 2 ;;
    --timestamp) (($# > 1)) || usage "--timestamp needs a URL"; timestamp=$2; shift 2 ;;
    -D?*=*) defines+=("$1"); shift ;;
    -h|--help) usage ;;
    *) usage "unknown option: $1" ;;
  esac
done
[[ -z "$timestamp" || -n "$pkcs12" ]] || usage "--timestamp goes with --sign"
if [[ -n "$pkcs12" ]]; then
  [[ -f "$pkcs12" ]] || usage "no certificate file $pkcs12"
  pkcs12=$(realpath "$pkcs12")
  # A password on the command line would be readable by every user of the
  # machine (ps) and kept in shell histories.
  [[ -v VORNELA_SIGN_PASSWORD ]] || usage "--sign reads the certificate's password from VORNELA_SIGN_PASSWORD, which is not set"
fi

bash scripts/setup-deps.sh >/dev/null

if [[ -z "${SOURCE_DATE_EPOCH:-}" ]]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null) ||
    usage "not a git checkout: set SOURCE_DATE_EPOCH to the time of the sources"
fi
export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C.UTF-8

# A cache left by an earlier release would keep the options it was given.
build=build/windows-release
rm -rf "$build"
mkdir -p build
echo "== configure"
cmake --preset windows-release "${defines[@]}" >"$root/build/windows-release.log" 2>&1 ||
  { tail -n 30 "$root/build/windows-release.log" >&2; exit 1; }
echo "== build"
cmake --build --preset windows-release -j "$(nproc)" >>"$root/build/windows-release.log" 2>&1 ||
  { tail -n 30 "$root/build/windows-release.log" >&2; exit 1; }

mkdir -p dist
rm -f dist/Launcher.exe dist/SHA256SUMS
if [[ -n "$pkcs12" ]]; then
  echo "== sign"
  ts=()
  [[ -z "$timestamp" ]] || ts=(-ts "$timestamp")
  name=$(sed -n 's/^VORNELA_COMMUNITY_NAME:STRING=//p' "$build/CMakeCache.txt")
  printf '%s' "$VORNELA_SIGN_PASSWORD" |
    osslsigncode sign -pkcs12 "$pkcs12" -readpass /dev/stdin -h sha256 -n "$name Launcher" "${ts[@]}" \
      -in "$build/src/Launcher.exe" -out dist/Launcher.exe >/dev/null
else
  cp "$build/src/Launcher.exe" dist/Launcher.exe
fi
(cd dist && sha256sum Launcher.exe >SHA256SUMS)

version=$(sed -n 's/^VORNELA_LAUNCHER_VERSION:STRING=//p' "$build/CMakeCache.txt")
echo "dist/Launcher.exe: version $version, $(stat -c %s dist/Launcher.exe) bytes$([[ -n "$pkcs12" ]] && echo ", signed")"
cat dist/SHA256SUMS
echo "publish it with: vornela-publish ... --launcher dist/Launcher.exe --launcher-version $version"

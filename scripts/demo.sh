#!/usr/bin/env bash
# The launcher's main job, end to end, on this machine: a demo client in three
# versions is published to two local mirrors served by nginx (the first mirror
# lacks its payloads, so every file fails over to the second), then a player's
# folder at version 1 is updated to 3; a guild icon set published on a local
# community site is installed into surfaces.pck; the client is verified; an
# update to version 4 is killed while it writes configs.pck and run again; the
# client is damaged and repaired; an archive write interrupted without a
# journal is recovered from the built-in bundle; the mirrors are signed with a
# new community key and a launcher built with it updates, refusing a payload
# an attacker replaced; and finally Launcher.exe itself, under Wine on a
# virtual screen, declines the update prompt and then updates another copy of
# version 1 when ОБНОВИТЬ is pressed (screenshots before and after).
# Everything happens in one new folder, printed first; at the end nginx is
# stopped and the last lines tell where the files are and how much room they
# take.
#
#   scripts/demo.sh           runs the demo
#   scripts/demo.sh --clean   removes what runs of the demo left: their folders
#                             under /tmp and build/demo-signed
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
# Each demo folder holds this file, so that --clean removes demo folders only.
MARK=.vornela-demo
SIGNED_BUILD=$ROOT/build/demo-signed

size() { du -sh "$1" 2>/dev/null | cut -f1; }

clean() {
  local removed=0 folder
  for folder in /tmp/vornela-demo.*; do
    [[ -d "$folder" && -f "$folder/$MARK" ]] || continue
    echo "removing $folder ($(size "$folder"))"
    rm -rf -- "$folder"
    removed=$((removed + 1))
  done
  if [[ -d "$SIGNED_BUILD" ]]; then
    echo "removing $SIGNED_BUILD ($(size "$SIGNED_BUILD"))"
    rm -rf -- "$SIGNED_BUILD"
    removed=$((removed + 1))
  fi
  if ((removed)); then
    echo "demo files removed; build/native-release and build/windows stay (the benchmarks and tests build there too)"
  else
    echo "no demo files to remove"
  fi
}

case "${1-}" in
  "") ;;
  --clean) clean; exit 0 ;;
  *) echo "usage: scripts/demo.sh [--clean]" >&2; exit 2 ;;
esac

bash scripts/setup-deps.sh
printf '\n== %s\n' "Building vornela-launcher, vornela-publish and vornela-pck (build/native-release)"
cmake --preset native-release >/dev/null
cmake --build --preset native-release -j "$(nproc)" --target vornela-launcher vornela-publish vornela-pck >/dev/null
BIN=$ROOT/build/native-release
LAUNCHER=$BIN/src/vornela-launcher
PUBLISH=$BIN/tools/publish/vornela-publish
PCK=$BIN/tools/vornela-pck

WORK=$(mktemp -d /tmp/vornela-demo.XXXXXX)
echo "a folder of scripts/demo.sh; scripts/demo.sh --clean removes it" >"$WORK/$MARK"
# Launcher.exe's Wine prefix, made now: nginx gives the folder to its worker's
# user, and Wine makes a prefix only in a folder of the caller's.
mkdir "$WORK/wineprefix"
echo "== Demo folder: $WORK"
NGINX_PID=
stop_nginx() {
  [[ -n "$NGINX_PID" ]] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null || true
  NGINX_PID=
}
trap stop_nginx EXIT

step() { printf '\n== %s\n' "$*"; }

# Archives are packed in two rounds that keep the first round's table in the
# file, as archives that grew over many patches have: that older table is
# what recovery rebuilds from after an interrupted write.
pack_archive() {  # stage-folder archive
  local stage=$1 archive=$2 name first=() second=() i=0
  "$PCK" create "$archive"
  while IFS= read -r -d '' file; do
    name=${file#"$stage"/}
    if (( i++ % 2 == 0 )); then first+=("${name//\//\\}" "$file"); else second+=("${name//\//\\}" "$file"); fi
  done < <(find "$stage/$(basename "$archive" .pck)" -type f -print0 | sort -z)
  "$PCK" add "$archive" "${first[@]}" >/dev/null
  "$PCK" add --keep-tables "$archive" "${second[@]}" >/dev/null
}

step "Making the demo client in versions 1, 2 and 3"
for version in 1 2 3; do
  stage=$WORK/stage-v$version
  client=$WORK/client-v$version/element
  python3 scripts/demo_client.py "$version" resources/recovery "$stage"
  mkdir -p "$client"
  cp -r "$stage/loose/." "$client/"
  pack_archive "$stage" "$client/configs.pck"
  pack_archive "$stage" "$client/surfaces.pck"
  echo "version $version: $(find "$client" -type f | wc -l) files, archives with $("$PCK" list "$client/configs.pck" | wc -l) + $("$PCK" list "$client/surfaces.pck" | wc -l) members"
done

step "Publishing the three versions"
for version in 1 2 3; do
  "$PUBLISH" --client "$WORK/client-v$version/element" --mirror "$WORK/mirror" --version "$version"
done
mkdir -p "$WORK/mirror-partial"
find "$WORK/mirror" -maxdepth 1 -type f -exec cp {} "$WORK/mirror-partial/" \;

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
PARTIAL_PORT=$(free_port)
FULL_PORT=$(free_port)
SITE_PORT=$(free_port)
mkdir -p "$WORK/site"
cat >"$WORK/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
error_log $WORK/nginx-error.log;
pid $WORK/nginx.pid;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $WORK; proxy_temp_path $WORK; fastcgi_temp_path $WORK;
  uwsgi_temp_path $WORK; scgi_temp_path $WORK;
  server { listen 127.0.0.1:$PARTIAL_PORT; root $WORK/mirror-partial; }
  server { listen 127.0.0.1:$FULL_PORT; root $WORK/mirror; }
  server { listen 127.0.0.1:$SITE_PORT; root $WORK/site; }
}
EOF
nginx -p "$WORK" -c "$WORK/nginx.conf" &
NGINX_PID=$!
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$FULL_PORT/version.ini" >/dev/null && break
  sleep 0.1
done
echo "mirror 1 (no payloads): http://127.0.0.1:$PARTIAL_PORT/   mirror 2: http://127.0.0.1:$FULL_PORT/"
echo "community site (guild icons under klan/, none yet): http://127.0.0.1:$SITE_PORT/"

PLAYER=$WORK/player
mkdir -p "$PLAYER"
cp -r "$WORK/client-v1/element" "$PLAYER/element"
# launcher.ini of a player at version 1 on the two mirrors: FILE, then the
# further lines of [Options] and the lines of [GuildIcons].
player_ini() {
  printf '[Options]\nVersion=1\n%s[GuildIcons]\n%s[UpdateServers]\nServerCount=2\nCurrentServer=1\n' "$2" "$3" >"$1"
  printf 'UpdateServerName_%s=Зеркало-%s\nUpdateServerHost_%s=http://127.0.0.1:%s/\n' \
    1 1 1 "$PARTIAL_PORT" 2 2 2 "$FULL_PORT" >>"$1"
}
player_ini "$PLAYER/launcher.ini" "" "VersionUrl=http://127.0.0.1:$SITE_PORT/klan/version.txt
ListUrl=http://127.0.0.1:$SITE_PORT/klan/iconlist_guild.txt
ImageUrl=http://127.0.0.1:$SITE_PORT/klan/iconlist_guild.png
"
echo "player's folder: $PLAYER (version 1; launcher.ini names both mirrors, mirror 1 current, and the site's guild icons)"

show() {  # the command's output: its first lines and the ones that sum it up
  "$@" | awk '
    NR <= 12 { print; next }
    /^(Оптимизация|Архив|Все обновления|Проверено|Обновление|Ошибка|Файлы клиента|Клиент)/ { keep[++k] = $0; next }
    { skipped++ }
    END {
      if (skipped) printf "   ... %d more lines\n", skipped
      for (i = 1; i <= k; i++) print keep[i]
    }'
}

step "vornela-launcher check"
"$LAUNCHER" --dir "$PLAYER" check

step "vornela-launcher update (from version 1 to 3; mirror 1 has no payloads)"
show "$LAUNCHER" --dir "$PLAYER" update

step "Guild icons: a set of 8 emblems (a 128x16 PNG atlas and its list) published on the community site"
python3 - "$WORK/icons" <<'PY'
import os, struct, sys, zlib
out = sys.argv[1]
os.makedirs(out, exist_ok=True)
colours = [(200, 30, 30), (30, 160, 60), (40, 70, 200), (220, 180, 20), (150, 50, 170), (20, 170, 170),
           (240, 120, 30), (90, 90, 90)]
width, height = 16 * len(colours), 16
rows = b""
for y in range(height):
    row = b"\x00"
    for x in range(width):
        r, g, b = colours[x // 16]
        edge = x % 16 in (0, 15) or y in (0, 15)
        row += bytes((r, g, b, 255 if not edge else 128))
    rows += row
def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
with open(os.path.join(out, "atlas.png"), "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))
with open(os.path.join(out, "list.txt"), "wb") as f:
    f.write("".join(f"{i + 1} Гильдия-{i + 1}\r\n" for i in range(len(colours))).encode("utf-8"))
PY
"$PUBLISH" --guild-icons "$WORK/site/klan" --list "$WORK/icons/list.txt" --png "$WORK/icons/atlas.png" --version 1
echo "on the site: $(ls "$WORK/site/klan" | tr '\n' ' ')"

step "vornela-launcher icons (installs the set into surfaces.pck)"
"$LAUNCHER" --dir "$PLAYER" icons
"$PCK" extract "$PLAYER/element/surfaces.pck" 'surfaces\iconset\iconlist_guild.dds' "$WORK/icons/read-back.dds" >/dev/null
"$PCK" extract "$PLAYER/element/surfaces.pck" 'surfaces\iconset\iconlist_guild.txt' "$WORK/icons/read-back.txt" >/dev/null
python3 - "$WORK/icons/read-back.dds" <<'PY'
import struct, sys
dds = open(sys.argv[1], "rb").read()
height, width = struct.unpack("<II", dds[12:20])
b, g, r, a = dds[128 + 4 * (16 * 1 + 5 + 5 * width):][:4]  # inside the second emblem
print(f"read back from surfaces.pck: {dds[:4].decode()} texture {width}x{height}, {len(dds)} bytes; "
      f"second emblem pixel R,G,B,A = {r},{g},{b},{a}")
PY
if ! cmp -s "$WORK/icons/read-back.txt" "$WORK/icons/list.txt"; then
  echo "iconlist_guild.txt in surfaces.pck differs from the published list" && exit 1
fi
echo "iconlist_guild.txt in surfaces.pck matches the published list"

step "vornela-launcher icons again (the version is current: one request, nothing written)"
surfaces_before=$(md5sum <"$PLAYER/element/surfaces.pck")
"$LAUNCHER" --dir "$PLAYER" icons
if [[ $(md5sum <"$PLAYER/element/surfaces.pck") != "$surfaces_before" ]]; then
  echo "surfaces.pck changed" && exit 1
fi
echo "surfaces.pck unchanged"

step "vornela-launcher verify (everything current, the guild icons too)"
"$LAUNCHER" --dir "$PLAYER" verify | grep -E "^(Версия иконок кланов|Не удалось обновить иконки|Проверено)"

step "Publishing version 4: a new 160 MB member of configs.pck"
cp -r "$WORK/client-v3" "$WORK/client-v4"
head -c 160M /dev/urandom >"$WORK/intro.bik"
"$PCK" add "$WORK/client-v4/element/configs.pck" 'configs\video\intro.bik' "$WORK/intro.bik" >/dev/null
echo "client-v4: version 3 with configs\video\intro.bik (160 MB of random bytes) added to configs.pck"
"$PUBLISH" --client "$WORK/client-v4/element" --mirror "$WORK/mirror" --version 4 --raw 'configs/video/*'
find "$WORK/mirror" -maxdepth 1 -type f -exec cp {} "$WORK/mirror-partial/" \;
echo "mirror 1 gets version.ini and the lists of version 4, still no payloads"

step "vornela-launcher update, killed (SIGKILL) while it writes configs.pck"
journal=$PLAYER/element/configs.pck-journal
killed_mid_write=0
"$LAUNCHER" --dir "$PLAYER" update >"$WORK/killed-update.log" 2>&1 &
updater=$!
# The journal appears right before the first write into the archive.
while kill -0 "$updater" 2>/dev/null && [[ ! -e "$journal" ]]; do sleep 0.005; done
kill -9 "$updater" 2>/dev/null || true
wait "$updater" 2>/dev/null || true
echo "its last line before the kill:"
tail -n 1 "$WORK/killed-update.log" | sed 's/^/   /'
if [[ -e "$journal" ]]; then
  killed_mid_write=1
  echo "killed with the write into configs.pck unfinished; vornela-pck check now says:"
  "$PCK" check "$PLAYER/element/configs.pck" 2>&1 | sed 's/^/   /' || true
else
  echo "(the update finished before it could be killed)"
fi

step "vornela-launcher --debug update again (rolls the interrupted write back, then updates)"
show "$LAUNCHER" --dir "$PLAYER" --debug update
# The rollback is a diagnostic line: --debug keeps it in launcher.log.
rolled_back=$(grep -F "[RECOVERY] rolled back journal" "$PLAYER/launcher.log" || true)
if [[ -n "$rolled_back" ]]; then
  echo "launcher.log: the run began by rolling the interrupted write back:"
  echo "$rolled_back" | sed 's/^\[..:..:..\] //; s/^/   /'
elif ((killed_mid_write)); then
  echo "the run did not log a rollback of the interrupted write" && exit 1
else
  echo "(no interrupted write to roll back)"
fi
[[ ! -e "$journal" ]] || { echo "the journal is still there" && exit 1; }
echo "no journal left; vornela-pck check:"
"$PCK" check "$PLAYER/element/configs.pck" | sed 's/^/   /'

step "Damaging a loose file and an archive member, then verify"
printf 'damaged' >"$PLAYER/element/x64/lib03.dll"
printf 'damaged' >"$WORK/damaged-member.txt"
"$PCK" add "$PLAYER/element/configs.pck" 'configs\skills\skill010.txt' "$WORK/damaged-member.txt" >/dev/null
echo "x64\lib03.dll and the member configs\skills\skill010.txt of configs.pck overwritten with the word 'damaged'"
show "$LAUNCHER" --dir "$PLAYER" verify
"$PCK" extract "$PLAYER/element/configs.pck" 'configs\skills\skill010.txt' "$WORK/repaired-member.txt" >/dev/null
"$PCK" extract "$WORK/client-v4/element/configs.pck" 'configs\skills\skill010.txt' "$WORK/published-member.txt" >/dev/null
if ! cmp -s "$PLAYER/element/x64/lib03.dll" "$WORK/client-v4/element/x64/lib03.dll" ||
   ! cmp -s "$WORK/repaired-member.txt" "$WORK/published-member.txt"; then
  echo "the verify left a damaged file" && exit 1
fi
echo "both are as published again"

step "Interrupting a write into configs.pck by a writer that keeps no journal (an older launcher, another tool)"
head -c 300000 /dev/urandom >"$WORK/big-member.bin"
"$PCK" add --no-save "$PLAYER/element/configs.pck" 'configs\skills\skill020.txt' "$WORK/big-member.bin" >/dev/null
rm "$journal"
echo "vornela-pck add --no-save wrote a 300 KB member and no new file table; then its journal was deleted"
if "$PCK" list "$PLAYER/element/configs.pck" >/dev/null 2>&1; then
  echo "configs.pck still opens" && exit 1
fi
echo "configs.pck no longer opens"

step "vornela-launcher recover"
"$LAUNCHER" --dir "$PLAYER" recover
echo "the damaged archive is kept in the player's folder:"
ls -d "$PLAYER"/pck-recovery-*/originals/* | sed 's/^/   /'

step "vornela-launcher verify (brings the recovered archive to version 4)"
show "$LAUNCHER" --dir "$PLAYER" verify

step "Signed releases: the community's key, a launcher built with it, the mirrors signed"
mkdir -p "$WORK/keys"
"$PUBLISH" keygen --secret "$WORK/keys/community.secret" --public "$WORK/keys/community.pub"
echo "building vornela-launcher with that public key built in (build/demo-signed)"
cmake --preset native-release -B "$SIGNED_BUILD" -DVORNELA_RELEASE_KEYS="$WORK/keys/community.pub" >/dev/null
cmake --build "$SIGNED_BUILD" -j "$(nproc)" --target vornela-launcher >/dev/null
SIGNED_LAUNCHER=$SIGNED_BUILD/src/vornela-launcher
"$PUBLISH" --mirror "$WORK/mirror" --sign "$WORK/keys/community.secret" --expires 604800
cp "$WORK/mirror"/vornela-release.* "$WORK/mirror-partial/"
echo "mirror 1 gets the two release files too; vornela-release.txt begins:"
head -n 4 "$WORK/mirror/vornela-release.txt" | sed 's/^/   /'
echo "   ... $(grep -c '^file ' "$WORK/mirror/vornela-release.txt") file lines"
echo "vornela-release.sig:"
sed 's/^/   /' "$WORK/mirror/vornela-release.sig"

# A payload of update2.list, as the mirror's disk names it.
payload=$(python3 - "$WORK/mirror" <<'PY'
import base64, sys, zlib
text = zlib.decompress(open(sys.argv[1] + "/update2.list", "rb").read()).decode("utf-16-le").lstrip("\ufeff")
path = text.split("\r\n")[0].split("=")[0]
parts = ["".join(c.lower() if "A" <= c <= "Z" else c for c in p) for p in path.split("\\")]
print("element/" + "/".join(base64.b64encode(p.encode("utf-16-le")).decode().replace("/", "~") for p in parts))
PY
)
for attempt in attacked signed; do
  SIGNED_PLAYER=$WORK/player-$attempt
  cp -r "$WORK/client-v1" "$SIGNED_PLAYER"
  player_ini "$SIGNED_PLAYER/launcher.ini" "" $'Enabled=0\n'
  if [[ $attempt == attacked ]]; then
    step "An attacker replaces one payload on mirror 2 ($payload): the signed launcher refuses it"
    echo "player's folder: $SIGNED_PLAYER (version 1, guild icons off)"
    cp "$WORK/mirror/$payload" "$WORK/saved-payload"
    printf 'x\234\003\000\000\000\000\001' >"$WORK/mirror/$payload"
    echo "its $(stat -c %s "$WORK/saved-payload") bytes replaced by 8 bytes of zlib that inflate to an empty file"
    "$SIGNED_LAUNCHER" --dir "$SIGNED_PLAYER" update | grep -E "^(Payload|Ошибка|Обновление остановлено)" | tail -n 3 || true
    echo "launcher.ini after the refused update: $(grep '^Version=' "$SIGNED_PLAYER/launcher.ini")"
    cp "$WORK/saved-payload" "$WORK/mirror/$payload"
    echo "the payload put back on mirror 2 as it was signed"
  else
    step "The same update with the mirror as it was signed"
    echo "player's folder: $SIGNED_PLAYER (version 1, guild icons off)"
    show "$SIGNED_LAUNCHER" --dir "$SIGNED_PLAYER" update
  fi
done

step "Launcher.exe under Wine on a virtual screen: ОБНОВИТЬ from version 1 (Windows build)"
echo "building Launcher.exe (build/windows)"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$(nproc)" --target Launcher >/dev/null
WINDOW_PLAYER=$WORK/player-window
mkdir -p "$WINDOW_PLAYER"
cp -r "$WORK/client-v1/element" "$WINDOW_PLAYER/element"
# Debug=1 keeps the engine's status lines in launcher.log; the guild icon
# server of the built-in defaults does not exist here.
player_ini "$WINDOW_PLAYER/launcher.ini" $'Debug=1\n' $'Enabled=0\n'
echo "player's folder: $WINDOW_PLAYER (version 1, Debug=1, guild icons off)"
python3 scripts/window_shots.py "$ROOT/build/windows/src/Launcher.exe" "$WORK/wineprefix" demo "$WINDOW_PLAYER" \
  "$WORK/launcher-before.png" "$WORK/launcher-after.png"
echo "launcher.log of the window's update:"
grep -E "^\[..:..:..\] (Загружаю update|Все обновления)" "$WINDOW_PLAYER/launcher.log" | sed 's/^/   /'

step "Done"
stop_nginx
echo "the demo's files, kept for a look:"
echo "   $WORK  $(size "$WORK")  (clients, mirrors, players' folders, the screenshots)"
echo "   $SIGNED_BUILD  $(size "$SIGNED_BUILD")  (the launcher built with the demo's key)"
echo "builds it shares with the tests and benchmarks, which stay:"
echo "   $ROOT/build/native-release  $(size "$ROOT/build/native-release")   $ROOT/build/windows  $(size "$ROOT/build/windows")"
echo "scripts/demo.sh --clean removes the demo's files (those of earlier runs too)"

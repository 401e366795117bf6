#!/usr/bin/env bash
# The launcher's main job, end to end, on this machine: a demo client in three
# versions is published to two local mirrors served by nginx (the first mirror
# lacks its payloads, so every file fails over to the second), then a player's
# folder at version 1 is updated to 3 and verified; an update to version 4 is
# killed while it writes configs.pck and run again; the client is damaged and
# repaired; an archive write interrupted without a journal is recovered from
# the built-in bundle; a guild icon set published on a local community site is
# installed into surfaces.pck; the mirrors are signed with a new community key
# and a launcher built with it updates, refusing a payload an attacker
# replaced; and finally Launcher.exe itself, under Wine on a
# virtual screen, updates another copy of version 1 when ОБНОВИТЬ is pressed
# (screenshots before and after). Everything happens in one new folder, printed
# first; nginx is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

bash scripts/setup-deps.sh
cmake --preset native-release >/dev/null
cmake --build --preset native-release -j "$(nproc)" --target vornela-launcher vornela-publish vornela-pck >/dev/null
BIN=$ROOT/build/native-release
LAUNCHER=$BIN/src/vornela-launcher
PUBLISH=$BIN/tools/publish/vornela-publish
PCK=$BIN/tools/vornela-pck

WORK=$(mktemp -d /tmp/vornela-demo.XXXXXX)
# Launcher.exe's Wine prefix, made now: nginx gives the folder to its worker's
# user, and Wine makes a prefix only in a folder of the caller's.
mkdir "$WORK/wineprefix"
echo "== Demo folder: $WORK"
NGINX_PID=
stop_nginx() { [[ -n "$NGINX_PID" ]] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null || true; }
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

step "vornela-launcher verify (everything current)"
"$LAUNCHER" --dir "$PLAYER" verify | tail -n 1

step "Publishing version 4: a new 160 MB member of configs.pck"
cp -r "$WORK/client-v3" "$WORK/client-v4"
head -c 160M /dev/urandom >"$WORK/intro.bik"
"$PCK" add "$WORK/client-v4/element/configs.pck" 'configs\video\intro.bik' "$WORK/intro.bik" >/dev/null
"$PUBLISH" --client "$WORK/client-v4/element" --mirror "$WORK/mirror" --version 4 --raw 'configs/video/*'
find "$WORK/mirror" -maxdepth 1 -type f -exec cp {} "$WORK/mirror-partial/" \;

step "vornela-launcher update, killed (SIGKILL) while it writes configs.pck"
journal=$PLAYER/element/configs.pck-journal
"$LAUNCHER" --dir "$PLAYER" update >"$WORK/killed-update.log" 2>&1 &
updater=$!
# The journal appears right before the first write into the archive.
while kill -0 "$updater" 2>/dev/null && [[ ! -e "$journal" ]]; do sleep 0.005; done
kill -9 "$updater" 2>/dev/null || true
wait "$updater" 2>/dev/null || true
tail -n 1 "$WORK/killed-update.log"
if [[ -e "$journal" ]]; then
  echo "killed with the write into configs.pck unfinished; vornela-pck check now says:"
  "$PCK" check "$PLAYER/element/configs.pck" 2>&1 | sed 's/^/   /' || true
else
  echo "(the update finished before it could be killed)"
fi

step "vornela-launcher update again (rolls the interrupted write back, then updates)"
show "$LAUNCHER" --dir "$PLAYER" update
"$PCK" check "$PLAYER/element/configs.pck"

step "Damaging a loose file and an archive member, then verify"
printf 'damaged' >"$PLAYER/element/x64/lib03.dll"
printf 'damaged' >"$WORK/damaged-member.txt"
"$PCK" add "$PLAYER/element/configs.pck" 'configs\skills\skill010.txt' "$WORK/damaged-member.txt" >/dev/null
show "$LAUNCHER" --dir "$PLAYER" verify

step "Interrupting a write into configs.pck by a writer that keeps no journal (an older launcher, another tool)"
head -c 300000 /dev/urandom >"$WORK/big-member.bin"
"$PCK" add --no-save "$PLAYER/element/configs.pck" 'configs\skills\skill020.txt' "$WORK/big-member.bin" >/dev/null
rm "$journal"
if "$PCK" list "$PLAYER/element/configs.pck" >/dev/null 2>&1; then
  echo "configs.pck still opens" && exit 1
fi
echo "configs.pck no longer opens"

step "vornela-launcher recover"
"$LAUNCHER" --dir "$PLAYER" recover
ls -d "$PLAYER"/pck-recovery-*/originals/*

step "vornela-launcher verify (brings the recovered archive to version 4)"
show "$LAUNCHER" --dir "$PLAYER" verify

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
ls "$WORK/site/klan"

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
cmp -s "$WORK/icons/read-back.txt" "$WORK/icons/list.txt" && echo "iconlist_guild.txt in surfaces.pck matches the published list"

step "vornela-launcher icons again (the version is current: one request, nothing written)"
"$LAUNCHER" --dir "$PLAYER" icons

step "Signed releases: the community's key, a launcher built with it, the mirrors signed"
mkdir -p "$WORK/keys"
"$PUBLISH" keygen --secret "$WORK/keys/community.secret" --public "$WORK/keys/community.pub"
cmake --preset native-release -B "$ROOT/build/demo-signed" -DVORNELA_RELEASE_KEYS="$WORK/keys/community.pub" >/dev/null
cmake --build "$ROOT/build/demo-signed" -j "$(nproc)" --target vornela-launcher >/dev/null
SIGNED_LAUNCHER=$ROOT/build/demo-signed/src/vornela-launcher
"$PUBLISH" --mirror "$WORK/mirror" --sign "$WORK/keys/community.secret" --expires 604800
cp "$WORK/mirror"/vornela-release.* "$WORK/mirror-partial/"
head -n 4 "$WORK/mirror/vornela-release.txt"
echo "   ... $(grep -c '^file ' "$WORK/mirror/vornela-release.txt") file lines"
cat "$WORK/mirror/vornela-release.sig"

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
    cp "$WORK/mirror/$payload" "$WORK/saved-payload"
    printf 'x\234\003\000\000\000\000\001' >"$WORK/mirror/$payload"
    "$SIGNED_LAUNCHER" --dir "$SIGNED_PLAYER" update | grep -E "^(Payload|Ошибка|Обновление остановлено)" | tail -n 3 || true
    grep '^Version=' "$SIGNED_PLAYER/launcher.ini"
    cp "$WORK/saved-payload" "$WORK/mirror/$payload"
  else
    step "The same update with the mirror as it was signed"
    show "$SIGNED_LAUNCHER" --dir "$SIGNED_PLAYER" update
  fi
done

step "Launcher.exe under Wine on a virtual screen: ОБНОВИТЬ from version 1 (Windows build)"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$(nproc)" --target Launcher >/dev/null
WINDOW_PLAYER=$WORK/player-window
mkdir -p "$WINDOW_PLAYER"
cp -r "$WORK/client-v1/element" "$WINDOW_PLAYER/element"
# Debug=1 keeps the engine's status lines in launcher.log; the guild icon
# server of the built-in defaults does not exist here.
player_ini "$WINDOW_PLAYER/launcher.ini" $'Debug=1\n' $'Enabled=0\n'
python3 scripts/window_shots.py "$ROOT/build/windows/src/Launcher.exe" "$WORK/wineprefix" demo "$WINDOW_PLAYER" \
  "$WORK/launcher-before.png" "$WORK/launcher-after.png"
grep -E "^\[..:..:..\] (Загружаю update|Все обновления)" "$WINDOW_PLAYER/launcher.log"

step "Done. Everything is in $WORK"

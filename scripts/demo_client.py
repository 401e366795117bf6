"""Writes the demo game client of one version, ready to be packed.

usage: demo_client.py VERSION RECOVERY_DIR OUT

OUT/loose/ holds the files that stay loose under element (x64, data, music,
userdata, ...); OUT/configs/ and OUT/surfaces/ hold the members of
configs.pck and surfaces.pck, with the built-in recovery samples from
RECOVERY_DIR among them. Contents are made up and deterministic: the same
version always gives the same bytes, and each version changes some files and
adds a few.
"""
import os
import random
import shutil
import sys

VERSION = int(sys.argv[1])
RECOVERY = sys.argv[2]
OUT = sys.argv[3]


def content(path, version_changed, size):
    rng = random.Random(f"{path}@{version_changed}")
    if path.endswith((".txt", ".ini", ".cfg", ".lua")):
        words = ["skill", "item", "npc", "quest", "map", "level", "damage", "range", "cooldown", "Ворнела"]
        lines = [f"{rng.choice(words)}_{i} = {rng.randint(0, 99999)}" for i in range(max(1, size // 24))]
        return ("\r\n".join(lines) + "\r\n").encode("utf-8")
    return bytes(rng.getrandbits(8) for _ in range(size))


def files():
    """(path, size, versions in which its content changes); the first of
    those versions is the one that adds the file."""
    rng = random.Random(7)
    out = [("x64/elementclient_64.exe", 600_000, [1, 3]), ("x64/Launcher-readme.txt", 800, [1])]
    out += [(f"x64/lib{i:02}.dll", rng.randint(20_000, 120_000), [1] + ([2] if i % 5 == 0 else [])) for i in range(16)]
    out += [(f"data/world{i:02}.data", rng.randint(30_000, 400_000), [1] + ([3] if i % 4 == 0 else []))
            for i in range(24)]
    out += [("data/terrain.data", 2_000_000, [1, 2])]
    out += [(f"music/track{i}.mp3", rng.randint(100_000, 300_000), [1]) for i in range(6)]
    out += [("userdata/default.cfg", 2_000, [1]), ("readme.txt", 3_000, [1, 2, 3])]
    out += [(f"configs/skills/skill{i:03}.txt", rng.randint(500, 6_000), [1] + ([2] if i % 7 == 0 else []))
            for i in range(70)]
    out += [(f"configs/items/item{i:03}.txt", rng.randint(500, 6_000), [1] + ([3] if i % 9 == 0 else []))
            for i in range(40)]
    out += [(f"surfaces/icons/icon{i:03}.dds", rng.randint(4_000, 40_000), [1] + ([2] if i % 6 == 0 else []))
            for i in range(80)]
    out += [(f"surfaces/maps/map{i:02}.dds", rng.randint(200_000, 600_000), [1]) for i in range(6)]
    out += [(f"configs/events/event{i}.txt", 2_000, [2]) for i in range(8)]
    out += [(f"surfaces/icons/new{i}.dds", 8_000, [3]) for i in range(5)]
    out += [("x64/patch3.dll", 50_000, [3])]
    return out


def main():
    if os.path.exists(OUT):
        shutil.rmtree(OUT)
    for path, size, changes in files():
        if changes[0] > VERSION:
            continue
        latest = max(v for v in changes if v <= VERSION)
        top = path.split("/")[0]
        folder = top if top in ("configs", "surfaces") else "loose"
        target = os.path.join(OUT, folder, *path.split("/")) if folder == "loose" else os.path.join(OUT, *path.split("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(content(path, latest, size))
    # The recovery samples are members of the archives in every version.
    for root, _, names in os.walk(RECOVERY):
        for name in names:
            source = os.path.join(root, name)
            target = os.path.join(OUT, os.path.relpath(source, RECOVERY))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copyfile(source, target)


if __name__ == "__main__":
    main()

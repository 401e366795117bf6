#!/usr/bin/env python3
"""Fails when a file under src/ includes a folder that stands later in the
layer order than its own, or a folder of the same rank beside it.

Each folder under src/ is one library; a library may use only those before
it, so the folders can be read bottom-up and none of them forms a cycle."""
import pathlib
import re
import sys

# Bottom first. Folders on one line share a rank and may not include each other.
ORDER = [
    ["platform"],
    ["core"],
    ["settings"],
    ["game"],
    ["bundle"],
    ["pck"],
    ["update"],
    ["recovery"],
    ["runs"],
    ["guild", "selfupdate"],
    ["app"],
    ["ui", "cli"],
]
RANK = {folder: rank for rank, folders in enumerate(ORDER) for folder in folders}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def main() -> int:
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent / "src")
    problems = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".hpp", ".cpp", ".c", ".inc") or not path.is_file():
            continue
        own = path.relative_to(src).parts[0]
        if own not in RANK:
            problems.append(f"{path.relative_to(src)}: folder '{own}' has no place in the layer order")
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match or "/" not in match.group(1):
                continue  # generated headers and same-folder files
            target = match.group(1).split("/")[0]
            if target not in RANK or target == own:
                continue
            if RANK[target] >= RANK[own]:
                problems.append(f"{path.relative_to(src)}:{number}: '{own}' includes '{match.group(1)}' "
                                f"from a layer that is not below it")
    for problem in problems:
        print(problem)
    print(f"layer check: {len(problems)} problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

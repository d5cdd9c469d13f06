#!/usr/bin/env python3
"""Fails when a file of src/computers/ includes one of a higher computers folder.

The folders rank stores < links < sharing < the top of src/computers/ (the start and the command
table); a file may include its own folder and the lower ones only, so the arrows point one way.
Usage: check_includes.py [<src/computers folder>]
"""

import pathlib
import re
import sys

RANKS = {"stores": 0, "links": 1, "sharing": 2}
TOP = len(RANKS)
INCLUDE = re.compile(r'^\s*#\s*include\s+"computers/([^"]+)"', re.MULTILINE)


def rank_of(relative: pathlib.PurePosixPath) -> int:
    """The rank of a path below src/computers/; a file directly in it ranks above every folder."""
    if len(relative.parts) == 1:
        return TOP
    if relative.parts[0] not in RANKS:
        raise ValueError(f"no rank for the folder computers/{relative.parts[0]}/")
    return RANKS[relative.parts[0]]


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent / "src/computers")
    broken = []
    files = sorted(p for p in root.rglob("*") if p.suffix in (".hpp", ".cpp"))
    if not files:
        print(f"no sources under {root}", file=sys.stderr)
        return 1
    for path in files:
        own = pathlib.PurePosixPath(path.relative_to(root).as_posix())
        for included in INCLUDE.findall(path.read_text(encoding="utf-8")):
            target = pathlib.PurePosixPath(included)
            if not (root / target).is_file():
                broken.append(f"computers/{own}: includes computers/{target}, which does not exist")
            elif rank_of(target) > rank_of(own):
                broken.append(f"computers/{own}: includes computers/{target} of a higher folder")
    for line in broken:
        print(line, file=sys.stderr)
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Fails when a file of src/computers/ includes one of a higher computers folder, or when any file
names a computers header that does not exist.

The folders rank stores < links < sharing < the top of src/computers/ (the start and the command
table); a file may include its own folder and the lower ones only, so the arrows point one way.
The files of the other folders given (benches, tests) may include any computers header that exists.
Usage: check_includes.py [<src/computers folder> [<other folder>...]]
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


def sources(folder: pathlib.Path) -> list:
    return sorted(p for p in folder.rglob("*") if p.suffix in (".hpp", ".cpp"))


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent / "src/computers")
    others = [pathlib.Path(folder) for folder in sys.argv[2:]]
    broken = []
    for folder in [root] + others:
        if not sources(folder):
            print(f"no sources under {folder}", file=sys.stderr)
            return 1
    for path in sources(root):
        own = pathlib.PurePosixPath(path.relative_to(root).as_posix())
        for included in INCLUDE.findall(path.read_text(encoding="utf-8")):
            target = pathlib.PurePosixPath(included)
            if not (root / target).is_file():
                broken.append(f"computers/{own}: includes computers/{target}, which does not exist")
            elif rank_of(target) > rank_of(own):
                broken.append(f"computers/{own}: includes computers/{target} of a higher folder")
    for folder in others:
        for path in sources(folder):
            for included in INCLUDE.findall(path.read_text(encoding="utf-8")):
                # A test's own helpers sit beside it under the same folder name.
                if not (root / included).is_file() and not (path.parent / pathlib.Path(included).name).is_file():
                    broken.append(f"{path}: includes computers/{included}, which does not exist")
    for line in broken:
        print(line, file=sys.stderr)
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Checks that every header installed under an include folder finds the project headers it
includes there.

    check_installed_headers.py <prefix>/include

A quoted include is looked up beside the including header, then at the include root; an
angle-bracket include whose first folder is one of the installed top-level folders is looked
up at the include root. Any other angle-bracket include is a system or third-party header.
Prints every include that is not installed and exits with status 1 if there is one.
"""

import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.MULTILINE)
HEADER_SUFFIXES = {".hpp", ".h"}


def missing_includes(root: pathlib.Path):
    top_folders = {entry.name for entry in root.iterdir() if entry.is_dir()}
    for header in sorted(root.rglob("*")):
        if header.suffix not in HEADER_SUFFIXES or not header.is_file():
            continue
        text = header.read_text(encoding="utf-8", errors="replace")
        for match in INCLUDE.finditer(text):
            kind, name = match.groups()
            if kind == '"':
                candidates = [header.parent / name, root / name]
            elif name.split("/", 1)[0] in top_folders:
                candidates = [root / name]
            else:
                continue
            if not any(candidate.is_file() for candidate in candidates):
                yield header.relative_to(root), name


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[0], file=sys.stderr)
        return 2
    root = pathlib.Path(sys.argv[1])
    if not root.is_dir():
        print(f"check_installed_headers: {root} is no folder", file=sys.stderr)
        return 2
    missing = list(missing_includes(root))
    for header, name in missing:
        print(f"{header}: includes {name}, which is not installed", file=sys.stderr)
    headers = sum(1 for path in root.rglob("*") if path.suffix in HEADER_SUFFIXES)
    if headers == 0:
        print(f"check_installed_headers: no headers under {root}", file=sys.stderr)
        return 1
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())

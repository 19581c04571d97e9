#!/usr/bin/env python3
"""Checks the two PNGs of a macOS icon, then packs them with quorrel.

    quorrel-icns QUORREL... OUTPUT.icns 1x.png 2x.png
    quorrel-icns --check OUTPUT.icns 1x.png 2x.png

The 1x PNG (ICON_1X) must be 128x128, the 2x PNG (ICON_2X) 256x256: each
must begin with the PNG signature and an IHDR chunk of that size, and
nothing more of it is read. Each problem is a line on standard error, as
quorrel_add_icns says it in a CMake build; OUTPUT.icns is then removed, so
that no stale icon passes for the new one, and the exit status is 1. With
both PNGs right, the command QUORREL... (a program and its arguments)
packs them into OUTPUT.icns, and its exit status is this one's; --check in
its place, as a Meson project gives it when it configures, packs nothing.
"""
import os
import subprocess
import sys

SIGNATURE = b"\x89PNG\r\n\x1a\n"
SLOTS = (("ICON_1X", 128), ("ICON_2X", 256))


def problem(png, slot, want):
    """The reason that png falls short of its slot, or None."""
    png = os.path.abspath(png)
    kind = f"{slot} must be a {want}x{want} PNG"
    if not os.path.exists(png):
        return f"{png} does not exist; {kind}"
    if os.path.isdir(png):
        return f"{png} is a folder; {kind}"
    try:
        with open(png, "rb") as f:
            head = f.read(24)
    except OSError as e:
        return f"{png} cannot be read ({e.strerror}); {kind}"
    if len(head) < 24 or head[:8] != SIGNATURE or head[12:16] != b"IHDR":
        return (f"{png} is not a PNG file (no PNG signature and IHDR chunk "
                f"at its start); {kind}")
    width = int.from_bytes(head[16:20], "big")
    height = int.from_bytes(head[20:24], "big")
    if (width, height) != (want, want):
        return f"{png} is {width}x{height}; {slot} must be {want}x{want}"
    return None


def main(argv):
    if len(argv) < 5:
        sys.stderr.write(__doc__.split("\n\n")[1] + "\n")
        return 2
    command, output, pngs = argv[1:-3], argv[-3], argv[-2:]
    problems = [p for p in (problem(png, slot, want)
                            for png, (slot, want) in zip(pngs, SLOTS)) if p]
    for p in problems:
        sys.stderr.write(f"quorrel-icns: {p}\n")
    if problems:
        try:
            os.remove(output)
        except FileNotFoundError:
            pass
        return 1
    if command == ["--check"]:
        return 0
    return subprocess.call(argv[1:])


if __name__ == "__main__":
    sys.exit(main(sys.argv))

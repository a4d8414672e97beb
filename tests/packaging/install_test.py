#!/usr/bin/env python3
"""`cmake --install` into a throwaway prefix lays out the program, its
desktop entry and its icons in the freedesktop places, and nothing else;
the program carries no run path; desktop-file-validate accepts the entry;
the icons are MAINICON's image.

Usage: install_test.py <cmake> <build folder> <app/mutexlamp.xpm>
"""
import os
import re
import subprocess
import sys
import tempfile

SIZES = (32, 64, 128, 256)
EXPECTED = {"bin/mutexlamp", "share/applications/mutexlamp.desktop",
            "share/icons/hicolor/scalable/apps/mutexlamp.svg"} | {
    f"share/icons/hicolor/{n}x{n}/apps/mutexlamp.png" for n in SIZES}


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def read_xpm(path):
    """The icon as rows of (r, g, b, a) pixels."""
    strings = re.findall(r'"([^"]*)"', open(path).read())
    width, height, colours, per_pixel = (int(v) for v in strings[0].split()[:4])
    palette = {}
    for line in strings[1:1 + colours]:
        key, value = line[:per_pixel], line[per_pixel:].split()[-1]
        palette[key] = (0, 0, 0, 0) if value.lower() == "none" else (
            int(value[1:3], 16), int(value[3:5], 16), int(value[5:7], 16), 255)
    rows = strings[1 + colours:1 + colours + height]
    return [[palette[row[x * per_pixel:(x + 1) * per_pixel]] for x in range(width)] for row in rows]


def read_png(path, size):
    """A PNG's pixels as rows of (r, g, b, a), via ImageMagick."""
    data = subprocess.run(["convert", path, "-depth", "8", "rgba:-"], capture_output=True,
                          check=True, timeout=60).stdout
    check(len(data) == size * size * 4, f"{path} is {size}x{size}")
    return [[tuple(data[(y * size + x) * 4:(y * size + x) * 4 + 4]) for x in range(size)]
            for y in range(size)]


def same_pixel(a, b):
    return a == b or (a[3] == 0 and b[3] == 0)  # transparent is transparent, whatever its colour


def read_svg(path, size):
    """The SVG's rectangles painted onto a grid of the icon's size."""
    text = open(path).read()
    check(f'viewBox="0 0 {size} {size}"' in text, "the SVG spans the icon's pixels")
    grid = [[(0, 0, 0, 0)] * size for _ in range(size)]
    for x, y, w, h, fill in re.findall(
            r'<rect x="(\d+)" y="(\d+)" width="(\d+)" height="(\d+)" fill="#([0-9a-f]{6})"/>', text):
        colour = (int(fill[0:2], 16), int(fill[2:4], 16), int(fill[4:6], 16), 255)
        for yy in range(int(y), int(y) + int(h)):
            for xx in range(int(x), int(x) + int(w)):
                grid[yy][xx] = colour
    return grid


def main(cmake, build, xpm):
    with tempfile.TemporaryDirectory() as prefix:
        run = subprocess.run([cmake, "--install", build, "--prefix", prefix], capture_output=True,
                             text=True, timeout=300)
        check(run.returncode == 0, f"cmake --install failed:\n{run.stdout}{run.stderr}")

        installed = {os.path.relpath(os.path.join(folder, name), prefix)
                     for folder, _, names in os.walk(prefix) for name in names}
        check(installed == EXPECTED,
              f"installed files: missing {sorted(EXPECTED - installed)}, "
              f"unexpected {sorted(installed - EXPECTED)}")
        program = os.path.join(prefix, "bin/mutexlamp")
        check(os.access(program, os.X_OK), "bin/mutexlamp runs")
        dynamic = subprocess.run(["readelf", "-d", program], capture_output=True, text=True,
                                 timeout=60).stdout
        check("RPATH" not in dynamic and "RUNPATH" not in dynamic,
              "the installed program has no run path of its own (it uses the system's libraries)")

        entry = os.path.join(prefix, "share/applications/mutexlamp.desktop")
        validate = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True,
                                  timeout=60)
        check(validate.returncode == 0 and not (validate.stdout + validate.stderr).strip(),
              f"desktop-file-validate: {validate.stdout}{validate.stderr}")
        keys = dict(line.split("=", 1) for line in open(entry).read().splitlines() if "=" in line)
        check(keys.get("Exec") == "mutexlamp", "the entry starts bin/mutexlamp")
        check(keys.get("Icon") == "mutexlamp", "the entry names the installed icon")
        check(keys.get("Type") == "Application" and keys.get("Name") and keys.get("Comment"),
              "the entry is an application with a name and a comment")
        check("Education" in keys.get("Categories", "").split(";"), "the entry has a category")

        icon = read_xpm(xpm)
        size = len(icon)
        check(size == 32 and all(len(row) == 32 for row in icon), "MAINICON is 32x32")
        for n in SIZES:
            png = read_png(os.path.join(prefix, f"share/icons/hicolor/{n}x{n}/apps/mutexlamp.png"), n)
            factor = n // size
            for y in range(n):
                for x in range(n):
                    check(same_pixel(png[y][x], icon[y // factor][x // factor]),
                          f"the {n}x{n} icon at {x},{y} is MAINICON's pixel scaled by {factor}")
        svg = read_svg(os.path.join(prefix, "share/icons/hicolor/scalable/apps/mutexlamp.svg"), size)
        for y in range(size):
            for x in range(size):
                check(same_pixel(svg[y][x], icon[y][x]), f"the SVG icon at {x},{y} is MAINICON's")
    print("PASS: program, desktop entry (valid) and icons installed; the icons are MAINICON's")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(*sys.argv[1:4]))
    except Failure as failure:
        print(f"FAIL: {failure}", file=sys.stderr)
        sys.exit(1)

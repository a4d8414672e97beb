#!/usr/bin/env python3
"""`make install`'s step (cmake --install --strip) into a throwaway prefix
lays out the program, its desktop entry, icons, metainfo, manual page,
changelog and copyright in the freedesktop places, and nothing else; the
program is stripped and carries no run path; desktop-file-validate accepts
the entry; the icons are MAINICON's image, 48x48 among them. `make
uninstall`'s step (packaging/uninstall.cmake) then removes all of it and the
folders the install made, and leaves alone what was there before. `make clean` keeps
the record of an install, so that `make uninstall` still removes it after a
clean.

The identity (packaging/identity.cmake) is the same in every installed
place: the desktop entry and the metainfo are named after the ID, the
metainfo launches that entry and provides the installed program, both give
the same name, and the entry's icon is the installed one. No installed file
gives an address the identity does not have (none at example.org).

Usage: install_test.py <cmake> <build folder> <source folder>
                       <ID> <name> <homepage> <contact> <screenshot>
"""
import glob
import gzip
import os
import shutil
import re
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

SIZES = (32, 48, 64, 128, 256)
# Filled in by main from the identity.
EXPECTED = set()
IDENTITY = {}


def expected_files(app_id):
    return {"bin/mutexlamp", f"share/applications/{app_id}.desktop",
            f"share/metainfo/{app_id}.metainfo.xml", "share/man/man1/mutexlamp.1.gz",
            "share/doc/mutexlamp/changelog.gz", "share/doc/mutexlamp/copyright",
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


def tree(folder):
    """Every file and folder under folder, relative to it."""
    found = set()
    for parent, folders, names in os.walk(folder):
        found |= {os.path.relpath(os.path.join(parent, n), folder) + "/" for n in folders}
        found |= {os.path.relpath(os.path.join(parent, n), folder) for n in names}
    return found


def install(cmake, build, prefix, destdir=""):
    """What `make install` runs once the program is built."""
    run = subprocess.run([cmake, "--install", build, "--prefix", prefix, "--strip"],
                         env=dict(os.environ, DESTDIR=destdir), capture_output=True, text=True,
                         timeout=300)
    check(run.returncode == 0, f"cmake --install failed:\n{run.stdout}{run.stderr}")


def uninstall(cmake, build, prefix, script, destdir=""):
    """What `make uninstall` runs."""
    run = subprocess.run([cmake, "-D", f"BUILD={build}", "-D", f"PREFIX={prefix}", "-P", script],
                         env=dict(os.environ, DESTDIR=destdir), capture_output=True, text=True,
                         timeout=300)
    check(run.returncode == 0, f"uninstall failed:\n{run.stdout}{run.stderr}")
    return run.stdout + run.stderr


def check_installed(prefix, xpm):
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
    sections = subprocess.run(["readelf", "-S", "-W", program], capture_output=True, text=True,
                              timeout=60).stdout
    check(".symtab" not in sections and ".debug_info" not in sections,
          "the installed program is stripped (no symbol table, no debugging information)")

    entry = installed_pages(prefix, IDENTITY["id"])["entry"]
    validate = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True,
                              timeout=60)
    check(validate.returncode == 0 and not (validate.stdout + validate.stderr).strip(),
          f"desktop-file-validate: {validate.stdout}{validate.stderr}")
    keys = desktop_keys(entry)
    check(keys.get("Exec") == "mutexlamp", "the entry starts bin/mutexlamp")
    check(keys.get("Icon") == "mutexlamp", "the entry names the installed icon")
    check(keys.get("Type") == "Application" and keys.get("Name") and keys.get("Comment"),
          "the entry is an application with a name and a comment")
    check("Education" in keys.get("Categories", "").split(";"), "the entry has a category")
    check_identity(IDENTITY, installed_pages(prefix, IDENTITY["id"]), prefix)

    icon = read_xpm(xpm)
    size = len(icon)
    check(size == 32 and all(len(row) == 32 for row in icon), "MAINICON is 32x32")
    for n in SIZES:
        png = read_png(os.path.join(prefix, f"share/icons/hicolor/{n}x{n}/apps/mutexlamp.png"), n)

        def under(at):
            """MAINICON's pixel under the middle of pixel at."""
            return (2 * at + 1) * size // (2 * n)
        for y in range(n):
            for x in range(n):
                check(same_pixel(png[y][x], icon[under(y)][under(x)]),
                      f"the {n}x{n} icon at {x},{y} is MAINICON's pixel under it")
    svg = read_svg(os.path.join(prefix, "share/icons/hicolor/scalable/apps/mutexlamp.svg"), size)
    for y in range(size):
        for x in range(size):
            check(same_pixel(svg[y][x], icon[y][x]), f"the SVG icon at {x},{y} is MAINICON's")


def desktop_keys(entry):
    return dict(line.split("=", 1) for line in open(entry).read().splitlines() if "=" in line)


def check_identity(identity, pages, prefix=None):
    """The pages (the metainfo, the desktop entry, the copyright file, the
    manual and the changelog, by those names) name the program as the identity does; where
    they are installed under prefix, what they name is installed too."""
    app_id, name = identity["id"], identity["name"]
    check(os.path.basename(pages["metainfo"]) == f"{app_id}.metainfo.xml" and
          os.path.basename(pages["entry"]) == f"{app_id}.desktop",
          f"the metainfo and the desktop entry are named after the ID {app_id!r}: {pages}")
    entry = desktop_keys(pages["entry"])
    root = ElementTree.parse(pages["metainfo"]).getroot()

    def text(path):
        found = root.find(path)
        return found.text if found is not None else None
    check(text("id") == app_id, f"the metainfo's ID is {app_id!r}, found {text('id')!r}")
    check(text("launchable[@type='desktop-id']") == f"{app_id}.desktop",
          f"the metainfo launches {app_id}.desktop, found {text('launchable')!r}")
    check(text("provides/binary") == "mutexlamp" == entry.get("Exec") and
          (prefix is None or os.path.exists(os.path.join(prefix, "bin", text("provides/binary")))),
          f"the metainfo provides the program the entry starts, found {text('provides/binary')!r}")
    check(text("name") == name == entry.get("Name"),
          f"the metainfo and the entry are both called {name!r}, found {text('name')!r} and "
          f"{entry.get('Name')!r}")
    check(prefix is None or os.path.exists(os.path.join(
        prefix, f"share/icons/hicolor/scalable/apps/{entry.get('Icon')}.svg")),
          f"the entry's icon {entry.get('Icon')!r} is installed")
    homepages = [u.text for u in root.findall("url[@type='homepage']")]
    check(homepages == ([identity["homepage"]] if identity["homepage"] else []),
          f"the metainfo's homepage is the identity's ({identity['homepage']!r}), found {homepages}")
    pictures = [i.text for i in root.findall("screenshots/screenshot/image")]
    check(pictures == ([identity["screenshot"]] if identity["screenshot"] else []),
          f"the metainfo's screenshot is the identity's ({identity['screenshot']!r}), found {pictures}")

    copyright_text = open(pages["copyright"]).read()
    contacts = re.findall(r"^Upstream-Contact: (.*)$", copyright_text, re.MULTILINE)
    check(contacts == ([identity["contact"]] if identity["contact"] else []),
          f"the copyright's upstream contact is the identity's ({identity['contact']!r}), "
          f"found {contacts}")
    check("\n\nFiles: *\n" in copyright_text and "\n\n\n" not in copyright_text,
          "the copyright file's header is one paragraph")

    # Every address a page gives is one the identity gives, or the copyright
    # format's own.
    known = {identity["homepage"], identity["screenshot"],
             "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"} - {""}
    opened = {".gz": lambda path: gzip.open(path, "rt", encoding="utf-8")}
    texts = {path: opened.get(os.path.splitext(path)[1], lambda p: open(p, encoding="utf-8"))(
        path).read() for path in pages.values()}
    # The changelog is signed by the package's maintainer, who Debian
    # requires: the contact, or a placeholder that says it is one.
    signed = re.findall(r"^ -- (.*?)  \S", texts[pages["changelog"]], re.MULTILINE)
    check(len(signed) == 1 and (signed[0] == identity["contact"] if identity["contact"]
                                else signed[0].startswith("Placeholder ")),
          f"the changelog is signed by the contact {identity['contact']!r} or a placeholder "
          f"that says it is one, found {signed}")
    texts[pages["changelog"]] = texts[pages["changelog"]].replace(signed[0], "")
    for path, content in texts.items():
        check("example.org" not in content.replace(identity["contact"], ""),
              f"{path} gives no address at example.org")
        for address in re.findall(r"\w+://[^\s<>\"]+", content):
            check(address in known, f"{path} gives the address {address}, which the identity "
                  "does not have")
    manual = texts[pages["manual"]]
    reports = identity["contact"] or identity["homepage"] or "the project's issue tracker"
    check(re.search(r"^\.SH REPORTING BUGS\n[^.].*" + re.escape(reports), manual, re.MULTILINE),
          f"the manual's REPORTING BUGS names {reports!r}")


def installed_pages(prefix, app_id):
    return {"metainfo": os.path.join(prefix, f"share/metainfo/{app_id}.metainfo.xml"),
            "entry": os.path.join(prefix, f"share/applications/{app_id}.desktop"),
            "copyright": os.path.join(prefix, "share/doc/mutexlamp/copyright"),
            "manual": os.path.join(prefix, "share/man/man1/mutexlamp.1.gz"),
            "changelog": os.path.join(prefix, "share/doc/mutexlamp/changelog.gz")}


def identity_when_set(cmake, source):
    """An identity with every field set, configured into a build folder of
    its own (MUTEXLAMP_IDENTITY names its file): each page, the package and
    the window's desktop file name take every field from it, and nothing of
    the identity in use is left in them."""
    identity = {"id": "com.example.LampTest", "name": "Lamp Test",
                "homepage": "https://lamp.example.com/", "contact": "Lamp Keeper <keeper@lamp.example.com>",
                "screenshot": "https://lamp.example.com/window.png"}
    text = open(os.path.join(source, "packaging", "identity.cmake")).read()
    for field, value in identity.items():
        text, count = re.subn(rf'^set\(MUTEXLAMP_{field.upper()} .*\)$',
                              lambda _: f'set(MUTEXLAMP_{field.upper()} "{value}")', text,
                              flags=re.MULTILINE)
        check(count == 1, f"packaging/identity.cmake sets MUTEXLAMP_{field.upper()} once")
    with tempfile.TemporaryDirectory() as folder:
        variant = os.path.join(folder, "identity.cmake")
        open(variant, "w").write(text)
        build = os.path.join(folder, "build")
        run = subprocess.run([cmake, "-S", source, "-B", build, "-DMUTEXLAMP_TESTS=OFF",
                              f"-DMUTEXLAMP_IDENTITY={variant}"], capture_output=True, text=True,
                             timeout=300)
        check(run.returncode == 0, f"configuring with another identity:\n{run.stdout}{run.stderr}")
        pages = {"metainfo": os.path.join(build, f"app/desktop/{identity['id']}.metainfo.xml"),
                 "entry": os.path.join(build, f"app/desktop/{identity['id']}.desktop"),
                 "copyright": os.path.join(build, "app/pages/copyright"),
                 "manual": os.path.join(build, "app/pages/mutexlamp.1"),
                 "changelog": os.path.join(build, "app/pages/changelog")}
        check_identity(identity, pages)
        for command in (["appstreamcli", "validate", "--no-net", "--pedantic", pages["metainfo"]],
                        ["desktop-file-validate", pages["entry"]]):
            result = subprocess.run(command, capture_output=True, text=True, timeout=300)
            said = result.stdout + result.stderr
            check(result.returncode == 0 and (command[0] != "desktop-file-validate" or not said),
                  f"{' '.join(command)}: {said}")
        window = open(os.path.join(build, "app/desktop_file_name.txt")).read().strip()
        check(window == identity["id"], f"the window names the entry {identity['id']}, found {window!r}")
        package = open(os.path.join(build, "CPackConfig.cmake")).read()
        for field in (f'CPACK_PACKAGE_CONTACT "{identity["contact"]}"',
                      f'CPACK_DEBIAN_PACKAGE_HOMEPAGE "{identity["homepage"]}"'):
            check(f"set({field})" in package, f"the package has {field}")
        for path in list(pages.values()) + [os.path.join(build, "CPackConfig.cmake")]:
            check(IDENTITY["id"] not in open(path).read(),
                  f"{path} keeps nothing of the identity in use ({IDENTITY['id']})")
    print(f"PASS: an identity with every field set ({identity['id']}) reaches every page, the "
          "package and the window; the metainfo and the entry validate")


def clean_keeps_record(cmake, build, source, script):
    """An install's record, in a build folder that `make clean` then
    empties, still lets `make uninstall` remove that install."""
    records = os.path.join(build, "install-records")
    before = set(glob.glob(os.path.join(records, "*.txt")))
    with tempfile.TemporaryDirectory() as prefix, tempfile.TemporaryDirectory() as place:
        install(cmake, build, prefix)
        made = set(glob.glob(os.path.join(records, "*.txt"))) - before
        check(len(made) == 1, f"the install left one record, found {sorted(made)}")
        # A build folder of the test's own, with the record and what a build
        # leaves, beside the sanitizer builds' folders: `make clean` is told
        # to clean it, not the build this test runs in.
        folder = os.path.join(place, "build")
        os.makedirs(os.path.join(folder, "install-records"))
        for record in made:
            shutil.move(record, os.path.join(folder, "install-records"))
        for path in ("CMakeCache.txt", "app/mutexlamp", "build-asan-file"):
            target = os.path.join(folder if path != "build-asan-file" else folder + "-asan", path)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            open(target, "w").write("built\n")
        result = subprocess.run(["make", "--no-print-directory", "-C", source, "clean",
                                 f"BUILD={folder}"], capture_output=True, text=True, timeout=300)
        check(result.returncode == 0, f"make clean: {result.stdout}{result.stderr}")
        left = tree(place)
        check(left == {"build/", "build/install-records/"} | {
            f"build/install-records/{os.path.basename(r)}" for r in made},
              f"make clean removes the build folders but for the install record, left {sorted(left)}")
        uninstall(cmake, folder, prefix, script)
        check(tree(prefix) == set(), f"make uninstall after make clean removes the install, left "
              f"{sorted(tree(prefix))}")
    print("PASS: make clean kept the install's record; make uninstall then removed the install")


def main(cmake, build, source):
    xpm = os.path.join(source, "app", "mutexlamp.xpm")
    script = os.path.join(source, "packaging", "uninstall.cmake")
    with tempfile.TemporaryDirectory() as prefix:
        install(cmake, build, prefix)
        check_installed(prefix, xpm)
        uninstall(cmake, build, prefix, script)
        check(tree(prefix) == set(), f"uninstall leaves nothing behind, found {sorted(tree(prefix))}")
    print("PASS: program (stripped), desktop entry (valid), metainfo, manual page, changelog, "
          "copyright and icons installed; the icons are MAINICON's; uninstall removed them all")

    # Staged as a packager does, twice over (a second install over the first
    # must not forget the folders the first made).
    with tempfile.TemporaryDirectory() as stage:
        install(cmake, build, "/usr", stage)
        install(cmake, build, "/usr", stage)
        check_installed(os.path.join(stage, "usr"), xpm)
        uninstall(cmake, build, "/usr", script, stage)
        check(tree(stage) == set(), f"staged uninstall leaves nothing behind, found {sorted(tree(stage))}")
    print("PASS: installed twice into DESTDIR, then uninstalled: nothing left")

    # A prefix with things of its own: they stay, files and folders alike.
    with tempfile.TemporaryDirectory() as prefix:
        own = {"bin/", "bin/other-program", "share/", "share/applications/",
               "share/applications/other.desktop", "share/metainfo/", "share/man/"}
        for path in sorted(own):
            if path.endswith("/"):
                os.makedirs(os.path.join(prefix, path), exist_ok=True)
            else:
                open(os.path.join(prefix, path), "w").write("not ours\n")
        install(cmake, build, prefix)
        uninstall(cmake, build, prefix, script)
        check(tree(prefix) == own, f"uninstall leaves what was there before and nothing else: "
              f"missing {sorted(own - tree(prefix))}, left {sorted(tree(prefix) - own)}")
        again = subprocess.run([cmake, "-D", f"BUILD={build}", "-D", f"PREFIX={prefix}", "-P", script],
                               capture_output=True, text=True, timeout=300)
        check(again.returncode != 0 and "no record" in again.stdout + again.stderr,
              f"a second uninstall says there is nothing recorded: {again.stdout}{again.stderr}")
        check(tree(prefix) == own, "a second uninstall removes nothing")
    print("PASS: uninstall left the prefix's own files and folders as they were")

    clean_keeps_record(cmake, build, source, script)
    identity_when_set(cmake, source)
    return 0


if __name__ == "__main__":
    IDENTITY.update(zip(("id", "name", "homepage", "contact", "screenshot"), sys.argv[4:9]))
    EXPECTED.update(expected_files(IDENTITY["id"]))
    try:
        sys.exit(main(*sys.argv[1:4]))
    except Failure as failure:
        print(f"FAIL: {failure}", file=sys.stderr)
        sys.exit(1)

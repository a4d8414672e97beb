#!/usr/bin/env python3
"""The pages a user reads say what is so.

The manual page, as in the source (what `man -l packaging/mutexlamp.1`
shows before an install) and as the build installs it, renders without a
warning from man or groff, and gives each exit status its own entry. The
README's list of how the code is laid out names folders that exist, and
every folder at the top of the source; the README names every make target a
user runs, the manual's `man -l` line, and WIN32_OBJECTS_DIR in its opening
section.

Usage: pages_test.py <source folder> <the built manual page>
"""
import os
import re
import subprocess
import sys

# Targets of the Makefile that are steps of others, not for a user to type.
INTERNAL_TARGETS = {"all", "build", "test-plain", "test-asan", "test-tsan", "installable"}


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def manual_renders(page):
    """Neither man nor groff has a word to say about the page."""
    for command in (["man", "--warnings", "-l", page], ["groff", "-ww", "-z", "-man", page]):
        result = subprocess.run(command, capture_output=True, text=True, timeout=120,
                                env=dict(os.environ, MANWIDTH="80", MANPAGER="cat", PAGER="cat"))
        check(result.returncode == 0 and result.stderr == "",
              f"{' '.join(command)}: no warning, found exit {result.returncode}, "
              f"stderr {result.stderr!r}")
    shown = subprocess.run(["man", "-l", page], capture_output=True, text=True, timeout=120,
                           env=dict(os.environ, MANWIDTH="80", MANPAGER="cat", PAGER="cat")).stdout
    shown = re.sub(r".\x08", "", shown)  # overstrikes for bold and underline
    status = shown.split("EXIT STATUS", 1)[-1].split("\nFILES", 1)[0]
    entries = re.findall(r"^ {7}(\d)\s{2,}\S", status, re.MULTILINE)
    check(entries == ["0", "1", "2"],
          f"{page}: each exit status (0, 1, 2) starts an entry of its own, found {entries} in "
          f"{status!r}")
    check("REPORTING BUGS" in shown, f"{page} says where to report bugs")
    print(f"PASS: {page} renders without a warning; exit statuses 0, 1, 2 each an entry")


def top_folders(source):
    """The folders at the top of the source, as the repository holds them."""
    listed = subprocess.run(["git", "-C", source, "ls-files"], capture_output=True, text=True,
                            timeout=120)
    if listed.returncode == 0 and listed.stdout:
        return {path.split("/", 1)[0] for path in listed.stdout.splitlines() if "/" in path}
    # Not a clone: what is there, less the build folders and the repository.
    return {name for name in os.listdir(source)
            if os.path.isdir(os.path.join(source, name)) and not name.startswith(("build", ".git"))}


def readme_layout(source, readme):
    """The folders of "How the code is laid out": each exists, and every top
    folder is one of them."""
    section = readme.split("## How the code is laid out", 1)
    check(len(section) == 2, "the README has a section on how the code is laid out")
    block = re.search(r"```\n(.*?)```", section[1], re.DOTALL)
    check(block, "the section lists the folders in a block")
    listed, top = set(), None
    for line in block.group(1).splitlines():
        match = re.match(r"^( *)(\.?[\w./-]+/)( |$)", line)
        if not match:
            continue
        indent, folder = len(match.group(1)), match.group(2)
        if indent == 0:
            top = folder.rstrip("/")
            path = top
        elif indent == 2:  # a folder inside the one above it
            check(top is not None, f"an indented folder under a top one: {line!r}")
            path = os.path.normpath(os.path.join(top, folder))
        else:  # the text of the line above, continued
            continue
        listed.add(path)
        check(os.path.isdir(os.path.join(source, path)), f"the README lists {path}/, which exists")
    tops = {path.split("/")[0] for path in listed}
    missing = top_folders(source) - tops
    check(not missing, f"the README's layout lists every top folder, missing {sorted(missing)}")
    print(f"PASS: the README's layout lists {len(listed)} folders, all there, every top one among "
          "them")


def readme_names(source, readme):
    makefile = open(os.path.join(source, "Makefile")).read()
    targets = {t for line in re.findall(r"^\.PHONY:(.*)$", makefile, re.MULTILINE)
               for t in line.split()} - INTERNAL_TARGETS
    # In the text (`make soak`) or at the start of a line of a command block.
    unnamed = sorted(t for t in targets
                     if not re.search(rf"(`|^)make {re.escape(t)}\b", readme, re.MULTILINE))
    check(not unnamed, f"the README names every make target a user runs, not {unnamed}")
    check("`man -l packaging/mutexlamp.1`" in readme,
          "the README says how to read the manual before installing")
    opening = readme.split("\n## ", 1)[0]
    check("WIN32_OBJECTS_DIR" in opening,
          "the README's opening section says what WIN32_OBJECTS_DIR does")
    print(f"PASS: the README names make {', '.join(sorted(targets))}, man -l and "
          "WIN32_OBJECTS_DIR")


def main(source, built_manual):
    try:
        manual_renders(os.path.join(source, "packaging", "mutexlamp.1"))
        manual_renders(built_manual)
        readme = open(os.path.join(source, "README.md"), encoding="utf-8").read()
        readme_layout(source, readme)
        readme_names(source, readme)
        return 0
    except (Failure, subprocess.SubprocessError) as failure:
        print(f"FAIL: {failure}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])))

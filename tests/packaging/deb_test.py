#!/usr/bin/env python3
"""The Debian package: CPack builds it into a throwaway folder; it holds the
program, the desktop entry, the icons, the AppStream metainfo, the manual
page, the changelog and the copyright under /usr, and depends on Debian
packages that exist (Qt 6 Widgets, Gui and Core, the C and C++ runtimes).
lintian finds nothing at warning level or above; appstreamcli validates the
metainfo. Its name, maintainer and homepage are the identity's
(packaging/identity.cmake): the maintainer is the contact, or while there is
none a placeholder that says it is one. Unpacked with dpkg-deb -x, the
program starts from there under Xvfb, shows its window, and a click on
"close" ends it with exit code 0.

Usage: deb_test.py <cpack> <build folder> <tests/realwindow folder> <build type> <sanitizer>
                   <ID> <homepage> <contact>
"""
import glob
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, sys.argv[3])
from xsession import Failure, Program, XSession, check, wait_for  # noqa: E402

WINDOW = (220, 102, 445, 392)
CLOSE = (232, 96, 75, 41)
APP_ID, HOMEPAGE, CONTACT = (sys.argv[6:9] + ["", "", ""])[:3]
CONTENTS = {"./usr/bin/mutexlamp", f"./usr/share/applications/{APP_ID}.desktop",
            f"./usr/share/metainfo/{APP_ID}.metainfo.xml",
            "./usr/share/man/man1/mutexlamp.1.gz", "./usr/share/doc/mutexlamp/changelog.gz",
            "./usr/share/doc/mutexlamp/copyright",
            "./usr/share/icons/hicolor/scalable/apps/mutexlamp.svg"} | {
    f"./usr/share/icons/hicolor/{n}x{n}/apps/mutexlamp.png" for n in (32, 48, 64, 128, 256)}
RUNTIME = {"libc6", "libstdc++6", "libqt6core6", "libqt6gui6", "libqt6widgets6"}


def run(*command):
    result = subprocess.run(command, capture_output=True, text=True, timeout=300)
    check(result.returncode == 0, f"{' '.join(command)} failed:\n{result.stdout}{result.stderr}")
    return result.stdout


def lintian(deb, build_type, sanitizer):
    """lintian on the package: no error, no warning. glibc's checked
    functions come only with the optimiser and without a sanitizer (see
    packaging/hardening.cmake); a build without them is let off that one tag,
    and says so."""
    command = ["lintian", "--fail-on", "error,warning"]
    if sanitizer or build_type not in ("Release", "RelWithDebInfo", "MinSizeRel"):
        print(f"note: a {build_type or 'plain'} build{' with ' + sanitizer if sanitizer else ''} "
              "has no _FORTIFY_SOURCE: lintian's hardening-no-fortify-functions is not asked "
              "for here (the normal build's package is checked for it)")
        command += ["--suppress-tags", "hardening-no-fortify-functions"]
    result = subprocess.run(command + [deb], capture_output=True, text=True, timeout=600)
    said = (result.stdout + result.stderr).strip()
    print(f"lintian: {said or '(nothing)'}")
    findings = [line for line in said.splitlines() if line[:2] in ("E:", "W:")]
    check(result.returncode == 0 and not findings,
          f"lintian finds nothing at warning level or above, found (exit {result.returncode}):\n{said}")


def appstream(root):
    metainfo = os.path.join(root, f"usr/share/metainfo/{APP_ID}.metainfo.xml")
    result = subprocess.run(["appstreamcli", "validate", "--no-net", "--pedantic", metainfo],
                            capture_output=True, text=True, timeout=300)
    said = (result.stdout + result.stderr).strip()
    print(f"appstreamcli: {said}")
    check(result.returncode == 0, f"appstreamcli validates the metainfo:\n{said}")
    text = open(metainfo).read()
    check(f"<launchable type=\"desktop-id\">{APP_ID}.desktop</launchable>" in text and
          os.path.exists(os.path.join(root, f"usr/share/applications/{APP_ID}.desktop")),
          "the metainfo launches the packaged desktop entry")


def main(cpack, build, build_type, sanitizer):
    with tempfile.TemporaryDirectory() as folder:
        try:
            run(cpack, "-G", "DEB", "-B", folder, "--config", os.path.join(build, "CPackConfig.cmake"))
            debs = glob.glob(os.path.join(folder, "*.deb"))
            check(len(debs) == 1, f"one .deb made, found {debs}")
            deb = debs[0]

            fields = dict(line.split(": ", 1) for line in
                          run("dpkg-deb", "-f", deb, "Package", "Architecture", "Depends",
                              "Maintainer", "Homepage").splitlines())
            check(fields.get("Package") == "mutexlamp", f"the package's name, found {fields}")
            if CONTACT:
                check(fields.get("Maintainer") == CONTACT,
                      f"the maintainer is the identity's contact {CONTACT!r}, found {fields}")
            else:
                check(fields.get("Maintainer", "").lower().startswith("placeholder"),
                      f"without a contact the maintainer says it is a placeholder, found {fields}")
            check(fields.get("Homepage", "") == HOMEPAGE,
                  f"the package's homepage is the identity's ({HOMEPAGE!r}), found {fields}")
            depends = {re.sub(r"\s*\(.*\)", "", alternative).strip()
                       for clause in fields.get("Depends", "").split(",")
                       for alternative in clause.split("|")}
            check(RUNTIME <= depends, f"Depends names {sorted(RUNTIME)}, found {fields.get('Depends')}")
            for package in depends:
                known = subprocess.run(["dpkg-query", "-W", package], capture_output=True, timeout=60)
                check(known.returncode == 0, f"the dependency {package} is a Debian package here")

            files = {line.split()[-1] for line in run("dpkg-deb", "-c", deb).splitlines()
                     if not line.startswith("d")}
            check(files == CONTENTS, f"the package holds {sorted(CONTENTS)}, found {sorted(files)}")

            lintian(deb, build_type, sanitizer)
            root = os.path.join(folder, "root")
            run("dpkg-deb", "-x", deb, root)
            appstream(root)
            program = os.path.join(root, "usr/bin/mutexlamp")

            with XSession() as session, Program(session, program) as app:
                window = app.wait_for_window()
                check(session.geometry(window) == WINDOW,
                      f"the window at {WINDOW}, found {session.geometry(window)}")
                # Its controls are up once the lamp has been painted yellow.
                wait_for("the yellow lamp", lambda: session.screenshot().at(
                    WINDOW[0] + 352 + 32, WINDOW[1] + 32 + 32) == (255, 255, 0))

                session.click(WINDOW[0] + CLOSE[0] + CLOSE[2] // 2, WINDOW[1] + CLOSE[1] + CLOSE[3] // 2)
                code = app.exit_code()
                check(code == 0, f"exit code 0 after 'close', found {code}")
                print(f"PASS: {os.path.basename(deb)} (Depends: {fields['Depends']}) unpacked; "
                      "its program showed Form1 and ended with exit code 0")
                return 0
        except Failure as failure:
            print(f"FAIL: {failure}", file=sys.stderr)
            return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[4], sys.argv[5] if len(sys.argv) > 5 else ""))

# Who the program is to a desktop, a software centre and a package manager,
# set in this one place. The build writes them into the desktop entry and the
# AppStream metainfo (app/desktop/), the copyright file and the manual page
# (packaging/), the Debian package (packaging/debian.cmake), and the window,
# which names its desktop entry so that a Wayland compositor matches the
# window to the entry and its icon.
#
# The ID is reverse-DNS, as AppStream and the desktop's entries want it; the
# desktop entry is named after it. example.org is a domain reserved for
# examples, which nobody else can own: it stands in until the project has a
# domain (or a forge's, such as io.github.<owner>.mutexlamp). Change it
# together with the other fields before a first release.
set(MUTEXLAMP_ID org.example.mutexlamp)
set(MUTEXLAMP_NAME "Mutex Lamp")
set(MUTEXLAMP_SUMMARY "Watch two threads take turns at a named mutex")
set(MUTEXLAMP_DEVELOPER "the mutexlamp authors")
# Where people find the project and how they reach its developers. Each is
# left out of everything installed while it is empty: a software centre must
# not show a link that leads nowhere. MUTEXLAMP_CONTACT is "Name <address>";
# MUTEXLAMP_SCREENSHOT is the address of a published picture of the window.
set(MUTEXLAMP_HOMEPAGE "")
set(MUTEXLAMP_CONTACT "")
set(MUTEXLAMP_SCREENSHOT "")
# A Debian package and its changelog must name a maintainer: until
# MUTEXLAMP_CONTACT is set, they name this placeholder, which says what it is.
set(MUTEXLAMP_PACKAGE_PLACEHOLDER_CONTACT "Placeholder Maintainer <placeholder@example.org>")

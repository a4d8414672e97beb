# The Debian package. `make package` (cpack -G DEB in the build folder) wraps
# what `cmake --install` lays out (see app/CMakeLists.txt) into a .deb under
# /usr: the program, stripped, with its desktop entry, icons, AppStream
# metainfo, manual page, changelog and copyright; lintian accepts it without
# a warning (tests/packaging/deb_test.py). Its run-time
# dependencies are read off the program's shared libraries by dpkg-shlibdeps
# (from dpkg-dev): Qt 6 Widgets, Gui and Core, and the C and C++ runtimes.
# Qt's X11 platform plugin comes with libqt6gui6; the Wayland one is a
# separate package, suggested.
# Packaging takes the build as it stands (`make package` builds first): cpack
# must not start a rebuild of everything, least of all from inside a test.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)
set(CPACK_GENERATOR DEB)
# The name, maintainer and homepage come from packaging/identity.cmake (the
# maintainer is its placeholder while it has no contact).
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_CONTACT "${MUTEXLAMP_PACKAGE_CONTACT}")
if(MUTEXLAMP_HOMEPAGE)
    set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${MUTEXLAMP_HOMEPAGE}")
endif()
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "watch two threads take turns at a named mutex")
set(CPACK_PACKAGE_DESCRIPTION
    "A small desktop program that makes mutual exclusion between threads visible.\n\
Two worker threads take turns at a named mutex; a lamp shows which one holds\n\
it and a log pane lists the turns. Copies of the program share the mutex.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION education)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-dejavu-core")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "qt6-wayland")
include(CPack)

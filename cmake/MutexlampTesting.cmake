# The project's helpers for adding tests. Included once by the top-level
# CMakeLists.txt; every folder of tests uses them.
#
# mutexlamp_add_qt_test(<name> SOURCES <files>... [LIBRARIES <targets>...])
#   A Qt Test executable (moc on, for its test object) and its CTest test, run
#   on the offscreen platform. Its WinMain runs the test object (the win32
#   runtime provides main).
#
# mutexlamp_add_gtest(<name> SOURCES <files>... [LIBRARIES <targets>...])
#   A GoogleTest executable with GoogleTest's own main, for units that need
#   neither the toolkit nor the win32 runtime; one CTest test per case.
#
# mutexlamp_test_environment(<variable> [offscreen])
#   The environment every test runs with in this build: the ThreadSanitizer
#   suppressions in a thread build, and the offscreen platform when asked.
#
# mutexlamp_hermetic_tests()
#   Every test added so far in the calling folder runs apart from the desktop
#   of whoever runs it (see the function); a test labelled "accessibility"
#   brings a D-Bus session of its own instead. Each folder of tests calls it
#   last.
include_guard(GLOBAL)

find_package(GTest REQUIRED)
include(GoogleTest)

function(mutexlamp_test_environment variable)
    set(environment "")
    if("offscreen" IN_LIST ARGN)
        list(APPEND environment "QT_QPA_PLATFORM=offscreen")
    endif()
    if(SANITIZE STREQUAL "thread")
        # Qt is not built for ThreadSanitizer; see the file for what it hides.
        list(APPEND environment "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp")
    endif()
    set(${variable} "${environment}" PARENT_SCOPE)
endfunction()

function(mutexlamp_add_qt_test name)
    cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "SOURCES;LIBRARIES")
    add_executable(${name} ${ARG_SOURCES})
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
    target_link_libraries(${name} PRIVATE Qt6::Test Qt6::Widgets ${ARG_LIBRARIES})
    add_test(NAME ${name} COMMAND ${name})
    mutexlamp_test_environment(environment offscreen)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${environment}" TIMEOUT 300)
endfunction()

function(mutexlamp_add_gtest name)
    cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "SOURCES;LIBRARIES")
    add_executable(${name} ${ARG_SOURCES})
    # GoogleTest's main first: it is the one the executable gets.
    target_link_libraries(${name} PRIVATE GTest::gtest_main ${ARG_LIBRARIES})
    mutexlamp_test_environment(environment)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 300 ENVIRONMENT "${environment}")
endfunction()

# No test reaches the machine's D-Bus session, its accessibility bus or its
# desktop settings: the session bus is "disabled:" (so libdbus neither finds
# the machine's bus nor autolaunches one, and Qt's accessibility bridge stays
# off), the variables that point Qt or GTK at an accessibility bus, a
# desktop's theme or style are removed. The X server each test uses is its
# own (Xvfb) or none, so no AT_SPI_BUS property of the desktop's root window
# is seen either.
function(mutexlamp_hermetic_tests)
    set(hermetic
        "DBUS_SESSION_BUS_ADDRESS=set:disabled:"
        "AT_SPI_BUS_ADDRESS=unset:"
        "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=unset:"
        "QT_ACCESSIBILITY=unset:"
        "QT_QPA_PLATFORMTHEME=unset:"
        "QT_STYLE_OVERRIDE=unset:"
        "XDG_CURRENT_DESKTOP=unset:"
        "DESKTOP_SESSION=unset:"
        "GTK_MODULES=unset:")
    get_property(tests DIRECTORY PROPERTY TESTS)
    foreach(test IN LISTS tests)
        get_test_property(${test} LABELS labels)
        if(labels AND "accessibility" IN_LIST labels)
            # Its own session bus: only what would lead it elsewhere goes.
            set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT_MODIFICATION
                         "AT_SPI_BUS_ADDRESS=unset:" "QT_QPA_PLATFORMTHEME=unset:"
                         "XDG_CURRENT_DESKTOP=unset:" "DESKTOP_SESSION=unset:")
        else()
            set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT_MODIFICATION ${hermetic})
        endif()
    endforeach()
endfunction()

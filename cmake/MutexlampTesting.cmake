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

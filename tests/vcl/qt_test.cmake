# mutexlamp_add_qt_test(<name> SOURCES <files>... [LIBRARIES <targets>...])
#
# A Qt Test executable and its CTest test, run on the offscreen platform. The
# executable's WinMain runs the test object (the win32 runtime provides main).
include_guard(GLOBAL)

function(mutexlamp_add_qt_test name)
    cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "SOURCES;LIBRARIES")
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE Qt6::Test Qt6::Widgets ${ARG_LIBRARIES})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
    add_test(NAME ${name} COMMAND ${name})
    set(environment "QT_QPA_PLATFORM=offscreen")
    if(SANITIZE STREQUAL "thread")
        # Qt is not built for ThreadSanitizer; see the file for what it hides.
        list(APPEND environment "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp")
    endif()
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${environment}" TIMEOUT 300)
endfunction()

# Hardening of everything the build compiles and links, as Debian builds its
# packages: position-independent executables, relocations made read-only and
# bound at start-up (RELRO with BIND_NOW), the stack protector, and glibc's
# checked string and memory functions (_FORTIFY_SOURCE=2). The checked
# functions need the optimiser, and AddressSanitizer checks the same calls
# itself: they are left out of builds that do not optimise and of the
# sanitizer builds.
include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
add_compile_options(-fstack-protector-strong)
add_link_options(LINKER:-z,relro LINKER:-z,now)
if(SANITIZE STREQUAL "")
    add_compile_options("$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endif()

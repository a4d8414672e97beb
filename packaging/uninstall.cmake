# make uninstall [PREFIX=...] [DESTDIR=...]:
#   cmake -D BUILD=<build folder> -D PREFIX=<prefix> -P packaging/uninstall.cmake
# Removes the files that `make install` put under DESTDIR and PREFIX, then the
# folders that install made, where they are empty (see install_record.cmake).
# Anything else there, and folders that were there before, stay.
if(NOT BUILD OR NOT PREFIX)
    message(FATAL_ERROR "usage: cmake -D BUILD=<build folder> -D PREFIX=<prefix> -P uninstall.cmake")
endif()
set(place "$ENV{DESTDIR}${PREFIX}")
cmake_path(NORMAL_PATH place)
string(REGEX REPLACE "(.)/$" "\\1" place "${place}")
string(SHA1 key "${place}")
get_filename_component(BUILD "${BUILD}" ABSOLUTE)
set(record "${BUILD}/install-records/${key}.txt")
if(NOT EXISTS "${record}")
    message(FATAL_ERROR
        "uninstall: ${BUILD} holds no record of an install into ${place}; nothing removed. "
        "Give the PREFIX and DESTDIR of the install (make uninstall PREFIX=... DESTDIR=...).")
endif()

file(STRINGS "${record}" lines)
set(folders "")
foreach(line IN LISTS lines)
    if(line MATCHES "^file (.*)$")
        set(path "${CMAKE_MATCH_1}")
        if(EXISTS "${path}" OR IS_SYMLINK "${path}")
            message(STATUS "Removing: ${path}")
            file(REMOVE "${path}")
        endif()
    elseif(line MATCHES "^folder (.*)$")
        list(APPEND folders "${CMAKE_MATCH_1}")
    endif()
endforeach()
# The deepest folders first, so that a parent is empty once its children go.
list(SORT folders ORDER DESCENDING)
foreach(folder IN LISTS folders)
    file(GLOB inside LIST_DIRECTORIES true "${folder}/*" "${folder}/.*")
    if(IS_DIRECTORY "${folder}" AND NOT IS_SYMLINK "${folder}" AND inside STREQUAL "")
        message(STATUS "Removing folder: ${folder}")
        file(REMOVE_RECURSE "${folder}")
    endif()
endforeach()
file(REMOVE "${record}")

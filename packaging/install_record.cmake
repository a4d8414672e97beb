# `make uninstall` removes what `make install` put in place, and nothing else.
# CMake keeps only a list of the files of the last install
# (install_manifest.txt); these two hooks keep, for every place installed to
# (DESTDIR and prefix), the files installed there and the folders the install
# had to make, in <build>/install-records/<SHA-1 of the place>.txt, which
# packaging/uninstall.cmake reads.
#
# mutexlamp_install_record_begin(<folder>...) comes before the install rules,
# with every folder (relative to the prefix) that they install into;
# mutexlamp_install_record_end() after them.
function(mutexlamp_install_record_begin)
    install(CODE "set(mutexlamp_install_folders \"${ARGN}\")")
    install(CODE [[
        set(mutexlamp_install_place "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
        cmake_path(NORMAL_PATH mutexlamp_install_place)
        string(REGEX REPLACE "(.)/$" "\\1" mutexlamp_install_place "${mutexlamp_install_place}")
        set(mutexlamp_made_folders "")
        foreach(folder IN LISTS mutexlamp_install_folders)
            set(path "${mutexlamp_install_place}/${folder}")
            while(IS_ABSOLUTE "${path}" AND NOT EXISTS "${path}")
                list(APPEND mutexlamp_made_folders "${path}")
                get_filename_component(path "${path}" DIRECTORY)
            endwhile()
        endforeach()
    ]])
endfunction()

function(mutexlamp_install_record_end)
    install(CODE "set(mutexlamp_install_records \"${CMAKE_BINARY_DIR}/install-records\")")
    # CPack's staging of a package (a DESTDIR in its _CPack_Packages folder)
    # is nothing to uninstall: no record.
    install(CODE [[
        if(NOT "$ENV{DESTDIR}" MATCHES "/_CPack_Packages/")
            string(SHA1 key "${mutexlamp_install_place}")
            set(record "${mutexlamp_install_records}/${key}.txt")
            # Installing again over an install keeps the folders the first made.
            if(EXISTS "${record}")
                file(STRINGS "${record}" earlier REGEX "^folder ")
                foreach(line IN LISTS earlier)
                    string(SUBSTRING "${line}" 7 -1 path)
                    if(IS_DIRECTORY "${path}")
                        list(APPEND mutexlamp_made_folders "${path}")
                    endif()
                endforeach()
            endif()
            list(REMOVE_DUPLICATES mutexlamp_made_folders)
            set(text "place ${mutexlamp_install_place}\n")
            # The manifest's paths leave DESTDIR out.
            foreach(path IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
                string(APPEND text "file $ENV{DESTDIR}${path}\n")
            endforeach()
            foreach(path IN LISTS mutexlamp_made_folders)
                string(APPEND text "folder ${path}\n")
            endforeach()
            file(WRITE "${record}" "${text}")
        endif()
    ]])
endfunction()

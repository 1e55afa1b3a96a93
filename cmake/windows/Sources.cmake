# Core units that still call the POSIX interface directly; they join the Windows build as they
# move onto the platform interfaces.
set(QM_POSIX_ONLY_PATTERNS
    "/runtime/PageFiles\\.cpp$")
set(QM_POSIX_ONLY_SOURCES)
foreach(src ${QM_CORE_SOURCES})
    foreach(pattern ${QM_POSIX_ONLY_PATTERNS})
        if(src MATCHES "${pattern}")
            list(APPEND QM_POSIX_ONLY_SOURCES ${src})
        endif()
    endforeach()
endforeach()
if(QM_POSIX_ONLY_SOURCES)
    list(REMOVE_ITEM QM_CORE_SOURCES ${QM_POSIX_ONLY_SOURCES})
endif()

# Every file under resources/ is compiled into the programs, so that a packed publication stays
# one file. Look them up with Quillmark::Shared::FindResource("path/under/resources").
function(qm_embed_resources root out)
    file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE ${root} ${root}/*)
    list(FILTER files EXCLUDE REGEX "(^|/)README")
    # The style sources are compiled into stored definitions instead (cmake/Styles.cmake).
    list(FILTER files EXCLUDE REGEX "^styles/")
    list(SORT files)
    set(deps)
    foreach(f ${files})
        list(APPEND deps ${root}/${f})
    endforeach()
    add_custom_command(
        OUTPUT ${out}
        COMMAND ${CMAKE_COMMAND} -DROOT=${root} "-DFILES=${files}" -DOUT=${out}
                -P ${CMAKE_SOURCE_DIR}/cmake/EmbedResources.cmake
        DEPENDS ${deps} ${CMAKE_SOURCE_DIR}/cmake/EmbedResources.cmake
        COMMENT "Embedding resources"
        VERBATIM)
endfunction()

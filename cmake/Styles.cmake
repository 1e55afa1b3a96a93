# The stored style definitions: quillmark-stylec compiles the readable sources of
# resources/styles/ into a table that StoredStyles() returns. Included from the top level so
# that qm_core can list the generated file among its sources.
add_executable(quillmark-stylec tools/stylec/main.cpp shared/StyleDefinition.cpp shared/Text.cpp)
target_include_directories(quillmark-stylec PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(quillmark-stylec PRIVATE PkgConfig::DEFLATE)

function(qm_compile_styles root out)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${root}/*.style ${root}/*.css)
    add_custom_command(
        OUTPUT ${out}
        COMMAND quillmark-stylec ${out} ${root}
        DEPENDS quillmark-stylec ${sources}
        COMMENT "Compiling the stored styles"
        VERBATIM)
endfunction()

# Install rules and the Debian package of the tools (cpack -G DEB).
include(GNUInstallDirs)

install(TARGETS quillmark-pack quillmark-runtime RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET quillmark-styles)
    install(TARGETS quillmark-styles RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# Man pages are installed compressed, as Debian's policy asks.
find_program(QUILLMARK_GZIP gzip REQUIRED)
set(_qm_man_pages quillmark-pack quillmark-runtime quillmark-styles)
set(_qm_man_outputs)
foreach(page ${_qm_man_pages})
    set(_in ${CMAKE_SOURCE_DIR}/docs/man/${page}.1)
    set(_out ${CMAKE_BINARY_DIR}/man/${page}.1.gz)
    add_custom_command(OUTPUT ${_out}
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
                       COMMAND ${QUILLMARK_GZIP} -9nc ${_in} > ${_out}
                       DEPENDS ${_in} VERBATIM)
    list(APPEND _qm_man_outputs ${_out})
endforeach()
add_custom_target(quillmark-man ALL DEPENDS ${_qm_man_outputs})
install(FILES ${_qm_man_outputs} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/quillmark)

set(QUILLMARK_MAINTAINER "Quillmark developers <quillmark@example.org>" CACHE STRING
    "Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmark)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${QUILLMARK_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "turn a folder of web pages into one desktop program")
set(CPACK_PACKAGE_DESCRIPTION
    "Quillmark packs a folder of web pages, with a settings text, into one program that shows
them in its own window through WebKitGTK. This package holds the packer, the runtime and the
style viewer.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Not shared libraries, so shlibdeps cannot see them: the sound player's GStreamer elements.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good")
# Mesa's software driver draws where there is no GPU; dpkg-dev's shlibdeps is what
# `quillmark-pack deb` reads a book's dependencies with.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libgl1-mesa-dri, dpkg-dev")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# A packed book is the runtime with its archive appended after the ELF sections; strip would drop
# the archive, so nothing here is ever stripped.
set(CPACK_STRIP_FILES OFF)
include(CPack)

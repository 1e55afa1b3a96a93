# Script mode: writes OUT, a C++ function NAME in namespace Quillmark::Gtk returning the bytes
# of the file IN.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUT}.tmp "// Generated from ${IN}. Do not edit.\n#include <cstdint>\n#include <span>\n\nnamespace Quillmark::Gtk {\n\nnamespace {\nconst std::uint8_t kBytes[${size}] = {${bytes}};\n} // namespace\n\nstd::span<const std::uint8_t> ${NAME}() {\n    return kBytes;\n}\n\n} // namespace Quillmark::Gtk\n")
file(RENAME ${OUT}.tmp ${OUT})

#pragma once

#include <optional>
#include <string_view>

// The content types that a qmp: answer carries as a header. Modern APIs require some
// (WebAssembly streaming compilation, module scripts, style sheets in standards mode), and
// sniffing cannot tell others (JSON, SVG, fonts, PDF). Pages, plain text and unknown extensions
// get none: the engine sniffs them, as the engine that books were written for did.
namespace Quillmark::Shared {

// The type for a file name or path by its extension, ASCII letters compared without regard to
// case; nullopt for the extensions left to sniffing.
std::optional<std::string_view> ContentTypeOfName(std::u16string_view name);

// The same for an address: the extension of its path, before any query or fragment.
std::optional<std::string_view> ContentTypeOfUrl(std::u16string_view url);

} // namespace Quillmark::Shared

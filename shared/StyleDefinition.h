#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The stored form of a visual style. A definition is the 12 ASCII characters of kStyleHeader
// followed by one zlib stream. The inflated body holds, in order: five texts (name, version,
// author, e-mail, web address), the palette as a 32-bit count of (key, value) text pairs, and the
// GTK CSS as one text. Every text is a 32-bit little-endian count of UTF-16 code units followed
// by those units, so that the name can be read without knowing the rest of the format.
namespace Quillmark::Shared {

inline constexpr std::string_view kStyleHeader = "QM_STYLE 1.0";

struct TStyleDefinition {
    std::u16string Name;
    std::u16string Version;
    std::u16string Author;
    std::u16string Email;
    std::u16string Url;
    // Colours as "#rrggbb" and a few numbers ("radius"), in the order of the source.
    std::vector<std::pair<std::u16string, std::u16string>> Palette;
    std::u16string Css;

    // The palette value of key, or empty.
    std::u16string_view Value(std::u16string_view key) const;
};

struct TRgb {
    double R = 0, G = 0, B = 0; // 0..1
};

std::vector<std::uint8_t> EncodeStyleDefinition(const TStyleDefinition& style);

// nullopt and a reason in error for anything that is not a whole, well-formed definition;
// never throws on damaged input and never inflates more than a few megabytes.
std::optional<TStyleDefinition> DecodeStyleDefinition(std::span<const std::uint8_t> bytes,
                                                      std::string* error = nullptr);

// "#rgb" or "#rrggbb".
std::optional<TRgb> ParseColor(std::u16string_view text);
// WCAG 2 contrast ratio, 1 to 21.
double ContrastRatio(const TRgb& a, const TRgb& b);

} // namespace Quillmark::Shared

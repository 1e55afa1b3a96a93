#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Quillmark::Shared {

using TArrayStrings = std::vector<std::u16string>;

// Red in the lowest byte, then green, then blue; a value with the top bit set names a system
// colour whose index is the lowest byte.
using TColor = std::uint32_t;

inline constexpr TColor clSystemColor = 0xFF000000u;

// String helpers on UTF-16 text; one character is one code unit.
class TStrUtils {
public:
    TStrUtils() = delete;

    // A new random GUID in its 36-character uppercase form without braces.
    static std::u16string GetGUID();
    // Keeps "-", ".", "_", digits and ASCII letters; everything else becomes "%" and at least two
    // uppercase hexadecimal digits.
    static std::u16string UrlEncode(std::u16string_view str);
    // "+" is a space; each escape yields one code unit. One malformed escape gives "".
    static std::u16string UrlDecode(std::u16string_view str);
    // "1.5 KB"; the decimal separator is the one of the system's default locale.
    static std::u16string FormatByteSize(std::int64_t bytes);
    // strLen letters drawn uniformly from a-z and A-Z; "" for a length below 1.
    static std::u16string RandomString(std::int32_t strLen);
    static std::u16string RemoveSideSlashes(std::u16string_view str);
    // Everything from the first "?" or "#" is removed.
    static std::u16string RemoveQueryFromUri(std::u16string_view uri);
    static std::u16string RepeatString(std::u16string_view str, std::uint32_t count);
    // n separators give n + 1 elements; an empty separator never matches.
    static TArrayStrings ExplodeStrings(std::u16string_view separator, std::u16string_view str);
    static std::u16string ImplodeStrings(std::u16string_view separator,
                                         const TArrayStrings& aArray);
    // "#RRGGBB", or "RRGGBB" without the prefix.
    static std::u16string ColorToWebRGB(TColor ColorToConvert, bool IncludePrefixChar);
    // Each channel moves by half its range: (c + 128) mod 256.
    static TColor GetInvertedColor(TColor color);

    // A system colour resolved through the built-in table of default system colours; any other
    // value unchanged.
    static TColor ColorToRGB(TColor color);
};

// The byte-size text of TStrUtils::FormatByteSize with the given decimal separator; the system
// helpers share it with a separator taken from elsewhere.
std::u16string FormatByteSizeWithSeparator(std::int64_t bytes,
                                           std::u16string_view decimalSeparator);

} // namespace Quillmark::Shared

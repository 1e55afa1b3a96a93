#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The in-memory settings store: INI text in, text, integer and Boolean queries out. It never
// reads or writes a file.
namespace Quillmark::Platform {

// Decodes a settings text into lines: a mark EF BB BF (UTF-8), FF FE (UTF-16 little-endian)
// or FE FF (UTF-16 big-endian) picks the encoding, otherwise Windows-1252 stands for the
// ANSI code page. CR LF, LF and CR end lines; a NUL character ends the text.
std::vector<std::u16string> DecodeTextLines(std::span<const std::uint8_t> bytes);

// Simple (one-to-one) Unicode upper-casing of each UTF-16 unit, as the section and key
// comparisons use.
std::u16string UnicodeUpper(std::u16string_view text);

// Settings are a few hundred bytes. Parsing holds every line and key apart, about ten times
// the text's size, so a text beyond this is refused rather than parsed.
inline constexpr std::size_t kMaxSettingsTextSize = std::size_t{1} << 20;

// The settings text cannot be used (it is larger than kMaxSettingsTextSize).
class ESettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws ESettingsError when a settings text of size bytes is too large to be read.
void CheckSettingsTextSize(std::uint64_t size);

class TMemIniFile {
public:
    // Replaces the content with the parsed lines.
    void SetStrings(const std::vector<std::u16string>& lines);
    // DecodeTextLines, then SetStrings. Throws ESettingsError for a text over
    // kMaxSettingsTextSize bytes, and the content is then left as it was.
    void LoadFromBytes(std::span<const std::uint8_t> bytes);
    void Clear() { FSections.clear(); }

    // The value after the first "=", or def when the section or key is missing. Section
    // and key compare without regard to case; the last section and the last key of a name
    // count.
    std::u16string ReadString(std::u16string_view section, std::u16string_view ident,
                              std::u16string_view def) const;
    // A decimal number with an optional sign, or hexadecimal after "$" or "0x", within the
    // 32-bit signed range; def otherwise.
    std::int32_t ReadInteger(std::u16string_view section, std::u16string_view ident,
                             std::int32_t def) const;
    // The integer query with def as 1 or 0; true when the integer is not 0.
    bool ReadBool(std::u16string_view section, std::u16string_view ident, bool def) const;

private:
    struct TPair {
        std::u16string UpperKey;
        std::u16string Value;
        bool HasValue = false; // a line without "=" is kept but never found
    };
    struct TSection {
        std::u16string UpperName;
        std::vector<TPair> Pairs;
    };
    const std::u16string* Find(std::u16string_view section, std::u16string_view ident) const;

    std::vector<TSection> FSections;
};

// Parses an integer as the integer query does; false when the text is not such a number.
bool TryParseIniInteger(std::u16string_view text, std::int32_t& value);

} // namespace Quillmark::Platform

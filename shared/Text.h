#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Conversions at the edges of the UTF-16 core: UTF-8 for the platform, Windows-1252 for page
// text and code page 437 for archive names without a Unicode mark.
namespace Quillmark::Shared {

// Invalid sequences become U+FFFD; never throws.
std::u16string Utf8ToUtf16(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);
// The same conversions appended to what out holds.
void AppendUtf8AsUtf16(std::u16string& out, std::string_view text);
void AppendUtf16AsUtf8(std::string& out, std::u16string_view text);
// The number of code units Utf8ToUtf16 makes of text.
std::size_t Utf16LengthOfUtf8(std::string_view text);
bool IsValidUtf8(std::string_view text);

// Every byte maps to one character and back to the same byte; the five bytes that
// Windows-1252 leaves undefined map to U+0081, U+008D, U+008F, U+0090 and U+009D.
std::u16string Cp1252ToUtf16(std::string_view bytes);
// Characters outside the code page become "?".
std::string Utf16ToCp1252(std::u16string_view text);

std::u16string Cp437ToUtf16(std::string_view bytes);

// ASCII-only case folding, as the lookups of archive names and script functions require.
char16_t AsciiLower(char16_t c);
char16_t AsciiUpper(char16_t c);
std::u16string AsciiLower(std::u16string_view text);
bool AsciiEqualsIgnoreCase(std::u16string_view a, std::u16string_view b);
// The value of a hexadecimal digit (either case), or -1.
int HexDigitValue(char16_t c);

} // namespace Quillmark::Shared

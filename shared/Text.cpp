/*
 * Converts between UTF-16 and UTF-8, Windows-1252 and code page 437, and supplies ASCII-only case
 * helpers. The UTF-8 paths share DecodeUtf8, which validates strictly and always advances. They
 * also share AsciiPrefix, which lets ASCII runs be copied without decoding. Converted units
 * collect in a stack block that is appended to the output whole. Utf16LengthOfUtf8 counts exactly
 * what AppendUtf8AsUtf16 writes: both turn a failed decode into one unit and a code point above
 * 0xFFFF into two.
 */
#include "shared/Text.h"

#include <array>
#include <cstdint>
#include <type_traits>

namespace Quillmark::Shared {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at text[i]; returns the code point or -1, advancing i either way.
int32_t DecodeUtf8(std::string_view text, size_t& i) {
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
    // Callers keep i below text.size(). The lead byte alone decides the sequence length and the
    // bits it contributes.
    const uint8_t b0 = byte(i);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len = 0;
    int32_t cp = 0;
    int32_t min = 0;
    // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms.
    // Continuation bytes 0x80-0xBF and the bytes 0xF5-0xFF fall to the else branch and cost one
    // byte each.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++i;
        return -1;
    }
    size_t k = i + 1;
    for (int n = 1; n < len; ++n, ++k) {
        // A missing or non-continuation byte ends the sequence there without being consumed. For
        // E2 82 41, i moves to the 41, which then decodes as ASCII, so the two bytes before it
        // give one replacement.
        if (k >= text.size() || (byte(k) & 0xC0) != 0x80) {
            i = k;
            return -1;
        }
        // Each continuation adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        cp = (cp << 6) | (byte(k) & 0x3F);
    }
    i = k;
    // Rejects overlong forms (E0 80 80 decodes to 0, below the 0x800 minimum), values past
    // 0x10FFFF reachable from F4, and encoded surrogates.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return -1;
    }
    return cp;
}

// Indexed by byte minus 0x80 for the bytes 0x80-0x9F only. Every other byte of this code page
// equals its code point.
constexpr std::array<char16_t, 32> kCp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Indexed by byte minus 0x80; bytes below 0x80 pass through as ASCII.
constexpr std::array<char16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// The length of the run of ASCII units at the start of text, eight at a time where it can.
template <typename TChar> size_t AsciiPrefix(std::basic_string_view<TChar> text) {
    using TUnit = std::make_unsigned_t<TChar>;
    size_t i = 0;
    // OR-ing eight units gives 0x80 or more as soon as any one of them is non-ASCII. The byte-wise
    // loop below then finds the exact stop inside that group and handles the tail.
    while (i + 8 <= text.size()) {
        TUnit any = 0;
        for (int k = 0; k < 8; ++k) {
            any |= static_cast<TUnit>(text[i + k]);
        }
        if (any >= 0x80) {
            break;
        }
        i += 8;
    }
    while (i < text.size() && static_cast<TUnit>(text[i]) < 0x80) {
        ++i;
    }
    return i;
}

// Converted text goes out through a small buffer, so that the target grows by plain appends of
// whole blocks: texts can be tens of megabytes, and growing it unit by unit or zero-filling it
// first costs more than the conversion.
constexpr size_t kBlock = 4096;

} // namespace

void AppendUtf8AsUtf16(std::u16string& out, std::string_view text) {
    char16_t block[kBlock];
    size_t used = 0;
    size_t i = 0;
    while (i < text.size()) {
        // Two free units are kept for a surrogate pair; after the flush the block is empty.
        if (used + 2 > kBlock) {
            out.append(block, used);
            used = 0;
        }
        // Texts are mostly ASCII: such runs are widened without decoding.
        const size_t run = AsciiPrefix(text.substr(i, kBlock - used));
        for (size_t k = 0; k < run; ++k) {
            block[used + k] = static_cast<uint8_t>(text[i + k]);
        }
        used += run;
        i += run;
        // Looping back lets the flush check run before a decode. At a non-ASCII byte the next
        // AsciiPrefix returns 0 and decoding happens.
        if (run > 0) {
            continue;
        }
        // DecodeUtf8 advances i even when it fails, so bad input cannot stall the loop.
        const int32_t cp = DecodeUtf8(text, i);
        if (cp < 0) {
            block[used++] = kReplacement;
        } else if (cp >= 0x10000) {
            // For 0x1F600: 0x1F600 minus 0x10000 is 0xF600; shifted right 10 bits this is 0x3D,
            // giving 0xD83D, and its low ten bits are 0x200, giving 0xDE00.
            block[used++] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            block[used++] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            block[used++] = static_cast<char16_t>(cp);
        }
    }
    out.append(block, used);
}

size_t Utf16LengthOfUtf8(std::string_view text) {
    size_t length = 0;
    size_t i = 0;
    while (i < text.size()) {
        // Nothing is buffered here, so the ASCII run is not capped.
        if (const size_t run = AsciiPrefix(text.substr(i)); run > 0) {
            length += run;
            i += run;
            continue;
        }
        length += DecodeUtf8(text, i) >= 0x10000 ? 2 : 1;
    }
    return length;
}

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    // UTF-8 never yields more UTF-16 units than it has bytes, since four bytes make at most two
    // units and a failed decode consumes at least one byte. The reserve therefore covers the whole
    // result.
    out.reserve(text.size());
    AppendUtf8AsUtf16(out, text);
    return out;
}

void AppendUtf16AsUtf8(std::string& out, std::u16string_view text) {
    char block[kBlock];
    size_t used = 0;
    size_t i = 0;
    while (i < text.size()) {
        // Four free bytes are kept for the longest encoding, a four-byte sequence.
        if (used + 4 > kBlock) {
            out.append(block, used);
            used = 0;
        }
        const size_t run = AsciiPrefix(text.substr(i, kBlock - used));
        for (size_t k = 0; k < run; ++k) {
            block[used + k] = static_cast<char>(text[i + k]);
        }
        used += run;
        i += run;
        if (run > 0) {
            continue;
        }
        uint32_t cp = text[i++];
        if (cp >= 0xD800 && cp <= 0xDBFF && i < text.size() && text[i] >= 0xDC00 &&
            text[i] <= 0xDFFF) {
            // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A high
            // surrogate not followed by a low one falls to the next branch alone.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i++] - 0xDC00u);
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = kReplacement;
        }
        // Code points below 0x80 never get here because the ASCII run took them, so this branch
        // covers 0x80-0x7FF.
        if (cp < 0x800) {
            block[used++] = static_cast<char>(0xC0 | (cp >> 6));
            block[used++] = static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            block[used++] = static_cast<char>(0xE0 | (cp >> 12));
            block[used++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            block[used++] = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            block[used++] = static_cast<char>(0xF0 | (cp >> 18));
            block[used++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            block[used++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            block[used++] = static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    out.append(block, used);
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    // Only a lower bound: each non-ASCII unit needs two or three bytes.
    out.reserve(text.size());
    AppendUtf16AsUtf8(out, text);
    return out;
}

bool IsValidUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        // Stops at the first bad sequence; an empty text counts as valid.
        if (DecodeUtf8(text, i) < 0) {
            return false;
        }
    }
    return true;
}

std::u16string Cp1252ToUtf16(std::string_view bytes) {
    // Exactly one unit per byte, so the output is sized up front and filled by index.
    std::u16string out(bytes.size(), u'\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<uint8_t>(bytes[i]);
        out[i] = (b >= 0x80 && b < 0xA0) ? kCp1252High[b - 0x80] : static_cast<char16_t>(b);
    }
    return out;
}

std::string Utf16ToCp1252(std::u16string_view text) {
    std::string out(text.size(), '\0');
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        char b = '?';
        if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
            b = static_cast<char>(c);
        } else {
            // Linear reverse lookup over the 32 table entries. A unit 0x80-0x9F that is not in the
            // table, and each half of a surrogate pair, becomes "?".
            for (size_t k = 0; k < kCp1252High.size(); ++k) {
                if (kCp1252High[k] == c) {
                    b = static_cast<char>(0x80 + k);
                    break;
                }
            }
        }
        out[i] = b;
    }
    return out;
}

std::u16string Cp437ToUtf16(std::string_view bytes) {
    std::u16string out(bytes.size(), u'\0');
    for (size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<uint8_t>(bytes[i]);
        // No reverse conversion exists for this code page.
        out[i] = b < 0x80 ? static_cast<char16_t>(b) : kCp437High[b - 0x80];
    }
    return out;
}

char16_t AsciiLower(char16_t c) {
    // 32 is the distance from "A" to "a"; all other units, non-ASCII letters included, are
    // returned unchanged.
    return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c;
}

char16_t AsciiUpper(char16_t c) {
    return (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c;
}

std::u16string AsciiLower(std::u16string_view text) {
    std::u16string out(text);
    for (auto& c : out) {
        c = AsciiLower(c);
    }
    return out;
}

bool AsciiEqualsIgnoreCase(std::u16string_view a, std::u16string_view b) {
    // Units are compared one by one, so texts of different length never match.
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

// "b" gives 11, "F" gives 15, "g" gives -1.
int HexDigitValue(char16_t c) {
    if (c >= u'0' && c <= u'9') {
        return c - u'0';
    }
    if (c >= u'a' && c <= u'f') {
        return c - u'a' + 10;
    }
    if (c >= u'A' && c <= u'F') {
        return c - u'A' + 10;
    }
    return -1;
}

} // namespace Quillmark::Shared

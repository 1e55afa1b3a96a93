/*
 * Reads INI-style settings held in memory. DecodeTextLines turns raw bytes into lines, choosing
 * the encoding by the byte-order mark. SetStrings groups the lines into sections of key-value
 * pairs with uppercased names, and the Read methods look values up case-insensitively and convert
 * them. LoadFromBytes checks the size limit before any decoding. Integers are decimal, or
 * hexadecimal after "$" or "0x", and a boolean is any nonzero integer.
 */
#include "shared/IniFile.h"

#include "shared/Locale.h"
#include "shared/Text.h"

#include <algorithm>
#include <string>

namespace Quillmark::Platform {

namespace {

// ASCII letters are shifted directly; a lone surrogate half comes back unchanged, and any other
// unit goes to Shared::UnicodeUpperUnit, so case is compared one unit at a time.
char16_t UpperUnit(char16_t c) {
    if (c < 0x80) {
        return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 0x20) : c;
    }
    if (c >= 0xD800 && c <= 0xDFFF) {
        return c; // half of a pair: not a character by itself
    }
    return Shared::UnicodeUpperUnit(c);
}

// Covers every unit up to the space, so tabs, carriage returns and other control characters are
// trimmed too.
bool IsTrimmed(char16_t c) {
    return c <= 32;
}

std::u16string_view Trim(std::u16string_view text) {
    while (!text.empty() && IsTrimmed(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsTrimmed(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// The halving drops an odd trailing byte; after the mark, the bytes 00 41 give 0x0041 big-endian
// and 0x4100 little-endian.
std::u16string Utf16Units(std::span<const std::uint8_t> bytes, bool bigEndian) {
    std::u16string text(bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::uint8_t a = bytes[2 * i];
        const std::uint8_t b = bytes[2 * i + 1];
        text[i] = static_cast<char16_t>(bigEndian ? (a << 8) | b : (b << 8) | a);
    }
    return text;
}

} // namespace

std::u16string UnicodeUpper(std::u16string_view text) {
    std::u16string result(text);
    for (auto& c : result) {
        c = UpperUnit(c);
    }
    return result;
}

std::vector<std::u16string> DecodeTextLines(std::span<const std::uint8_t> bytes) {
    std::u16string text;
    auto startsWith = [&](std::initializer_list<std::uint8_t> mark) {
        return bytes.size() >= mark.size() && std::equal(mark.begin(), mark.end(), bytes.begin());
    };
    // The three-byte UTF-8 mark is checked and stripped first; bytes with no mark are read as
    // Windows-1252.
    if (startsWith({0xEF, 0xBB, 0xBF})) {
        const auto rest = bytes.subspan(3);
        text = Shared::Utf8ToUtf16({reinterpret_cast<const char*>(rest.data()), rest.size()});
    } else if (startsWith({0xFF, 0xFE})) {
        text = Utf16Units(bytes.subspan(2), false);
    } else if (startsWith({0xFE, 0xFF})) {
        text = Utf16Units(bytes.subspan(2), true);
    } else {
        text = Shared::Cp1252ToUtf16({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
    }
    // The text stops at the first NUL, so everything after it is ignored.
    if (const auto nul = text.find(u'\0'); nul != std::u16string::npos) {
        text.resize(nul);
    }

    std::vector<std::u16string> lines;
    std::size_t start = 0;
    // CR, LF and CRLF each end a line: "a\r\n\r\nb" yields "a", "", "b", and a final line break
    // adds no empty line.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'\r' || text[i] == u'\n') {
            lines.emplace_back(text, start, i - start);
            if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') {
                ++i;
            }
            start = i + 1;
        }
    }
    if (start < text.size()) {
        lines.emplace_back(text, start);
    }
    return lines;
}

bool TryParseIniInteger(std::u16string_view text, std::int32_t& value) {
    std::int64_t result = 0;
    // After "$" only hex digits may follow, with no sign, capped at INT32_MAX, so "$7FFFFFFF"
    // parses and "$80000000" fails.
    if (!text.empty() && text.front() == u'$') {
        text.remove_prefix(1);
        if (text.empty()) {
            return false;
        }
        for (const char16_t c : text) {
            const int digit = Shared::HexDigitValue(c);
            if (digit < 0) {
                return false;
            }
            result = result * 16 + digit;
            if (result > INT32_MAX) {
                return false;
            }
        }
        value = static_cast<std::int32_t>(result);
        return true;
    }
    bool negative = false;
    if (!text.empty() && (text.front() == u'+' || text.front() == u'-')) {
        negative = text.front() == u'-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return false;
    }
    for (const char16_t c : text) {
        const int digit = Shared::HexDigitValue(c);
        // HexDigitValue is reused with values above 9 refused, so "12a" fails.
        if (digit < 0 || digit > 9) {
            return false;
        }
        result = result * 10 + digit;
        // The magnitude may reach 2147483648 so that "-2147483648" parses; the check after the
        // sign is applied then rejects a plain "2147483648".
        if (result > std::int64_t{INT32_MAX} + 1) {
            return false;
        }
    }
    if (negative) {
        result = -result;
    }
    if (result > INT32_MAX) {
        return false;
    }
    value = static_cast<std::int32_t>(result);
    return true;
}

void TMemIniFile::SetStrings(const std::vector<std::u16string>& lines) {
    FSections.clear();
    TSection* current = nullptr;
    for (const auto& raw : lines) {
        const std::u16string_view line = Trim(raw);
        // Blank lines, and lines that start with ';' once trimmed, are skipped.
        if (line.empty() || line.front() == u';') {
            continue;
        }
        // A header must be bracketed after trimming: "[ Main ]" names section "MAIN", and a
        // repeated header starts a separate section.
        if (line.size() >= 2 && line.front() == u'[' && line.back() == u']') {
            FSections.push_back({UnicodeUpper(Trim(line.substr(1, line.size() - 2))), {}});
            current = &FSections.back();
            continue;
        }
        // Lines before the first section header belong to no section and are dropped.
        if (current == nullptr) {
            continue;
        }
        const auto equals = line.find(u'=');
        if (equals == std::u16string_view::npos) {
            // A line without '=' is kept with HasValue false, which Find never matches.
            current->Pairs.push_back({UnicodeUpper(line), {}, false});
        } else {
            current->Pairs.push_back({UnicodeUpper(Trim(line.substr(0, equals))),
                                      std::u16string(Trim(line.substr(equals + 1))), true});
        }
    }
}

void CheckSettingsTextSize(std::uint64_t size) {
    if (size > kMaxSettingsTextSize) {
        // The limit is shown in KiB by shifting ten bits out of kMaxSettingsTextSize.
        throw ESettingsError("the settings text has " + std::to_string(size) +
                             " bytes; settings of more than " +
                             std::to_string(kMaxSettingsTextSize >> 10) + " KiB are not read");
    }
}

void TMemIniFile::LoadFromBytes(std::span<const std::uint8_t> bytes) {
    CheckSettingsTextSize(bytes.size());
    SetStrings(DecodeTextLines(bytes));
}

const std::u16string* TMemIniFile::Find(std::u16string_view section,
                                        std::u16string_view ident) const {
    const std::u16string upperSection = UnicodeUpper(section);
    // Searching from the back picks the last section of that name, and only that one is searched:
    // with "[A] x=1" followed by "[a] y=2", asking A for x finds nothing.
    const auto sectionIt =
        std::find_if(FSections.rbegin(), FSections.rend(),
                     [&](const TSection& s) { return s.UpperName == upperSection; });
    if (sectionIt == FSections.rend()) {
        return nullptr;
    }
    const std::u16string upperIdent = UnicodeUpper(ident);
    // Within the section the last pair with the key wins, so "x=1" followed by "X=2" reads 2.
    const auto pairIt =
        std::find_if(sectionIt->Pairs.rbegin(), sectionIt->Pairs.rend(),
                     [&](const TPair& p) { return p.HasValue && p.UpperKey == upperIdent; });
    return pairIt == sectionIt->Pairs.rend() ? nullptr : &pairIt->Value;
}

std::u16string TMemIniFile::ReadString(std::u16string_view section, std::u16string_view ident,
                                       std::u16string_view def) const {
    const std::u16string* value = Find(section, ident);
    return value != nullptr ? *value : std::u16string(def);
}

std::int32_t TMemIniFile::ReadInteger(std::u16string_view section, std::u16string_view ident,
                                      std::int32_t def) const {
    std::u16string text = ReadString(section, ident, u"");
    // A "0x" prefix with at least one digit after it becomes "$", so "0x1F" reads 31; "0x" alone
    // stays as it is and fails to parse.
    if (text.size() >= 3 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X')) {
        text.replace(0, 2, u"$");
    }
    std::int32_t value = 0;
    // A missing key reads as "", which fails to parse, so it returns def just as malformed text
    // does.
    return TryParseIniInteger(text, value) ? value : def;
}

bool TMemIniFile::ReadBool(std::u16string_view section, std::u16string_view ident, bool def) const {
    // Any nonzero integer is true and "0" is false; unparsable text falls back to def through
    // ReadInteger.
    return ReadInteger(section, ident, def ? 1 : 0) != 0;
}

} // namespace Quillmark::Platform

/*
 * Finds the addresses that an HTML page or a style sheet would load by tokenizing UTF-16 markup
 * roughly as a browser does. PageAddresses jumps from one "<" to the next, skipping comments,
 * declarations and end tags, and hands start tags to ReadTag for their attributes. href and src
 * values are decoded by DecodeCharacterReferences, srcset values are split by SrcsetAddresses, and
 * style attributes and <style> element text go through StyleSheetAddresses. Elements that
 * HoldsText names have their content skipped up to EndTagAt, so markup inside them is never read
 * as tags. A tag or comment left open at the end of the text ends the scan there.
 */
#include "tools/pack/MarkupScan.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace Quillmark::Tools {

namespace {

using TView = std::u16string_view;
constexpr std::size_t npos = TView::npos;

bool IsSpace(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\f' || c == u'\r';
}
bool IsAsciiAlpha(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}
bool IsAsciiDigit(char16_t c) {
    return c >= u'0' && c <= u'9';
}
// Only ASCII letters are lowered, so every name comparison in this file ignores case for A to Z
// only.
char16_t Lower(char16_t c) {
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
}
// Whether text at offset at begins with word (written in small letters), in any letter case.
bool StartsWithNoCase(TView text, std::size_t at, TView word) {
    // The size check subtracts instead of adding at + word.size(), so a large at cannot wrap
    // around. An at past the end gives false.
    if (at > text.size() || text.size() - at < word.size()) {
        return false;
    }
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (Lower(text[at + i]) != word[i]) {
            return false;
        }
    }
    return true;
}
// Every code unit from 0x80 up counts as an identifier character. The scanners use this so that
// "url(" or "@import" that ends a longer identifier, as in "myurl(", is not taken as a keyword.
bool IsIdentChar(char16_t c) {
    return IsAsciiAlpha(c) || IsAsciiDigit(c) || c == u'-' || c == u'_' || c >= 0x80;
}
TView TrimSpace(TView text) {
    while (!text.empty() && IsSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsSpace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Value is a view into the scanned page, so it is valid only while that text lives. Offset is
// where the attribute's name starts.
struct TAttribute {
    std::u16string Name; // in small letters
    TView Value;         // as written, references not yet decoded
    std::size_t Offset = 0;
};

struct TTag {
    std::u16string Name; // in small letters
    std::vector<TAttribute> Attributes;
    std::size_t End = 0; // after its ">"
};

// Reads a tag whose name starts at at; false when the text ends inside it, which makes it no
// tag at all.
bool ReadTag(TView text, std::size_t at, TTag& tag) {
    const std::size_t n = text.size();
    std::size_t i = at;
    // The name runs to white space, "/" or ">", so "<a/b>" names the tag "a".
    while (i < n && !IsSpace(text[i]) && text[i] != u'/' && text[i] != u'>') {
        ++i;
    }
    tag.Name.clear();
    for (std::size_t k = at; k < i; ++k) {
        tag.Name += Lower(text[k]);
    }
    tag.Attributes.clear();
    for (;;) {
        // Slashes between attributes are skipped like white space, so a self-closing "/>" ends the
        // tag as ">" does.
        while (i < n && (IsSpace(text[i]) || text[i] == u'/')) {
            ++i;
        }
        if (i >= n) {
            return false;
        }
        if (text[i] == u'>') {
            tag.End = i + 1;
            return true;
        }
        // A name may begin with "=", which is then part of it.
        const std::size_t nameStart = i++;
        while (i < n && !IsSpace(text[i]) && text[i] != u'/' && text[i] != u'>' &&
               text[i] != u'=') {
            ++i;
        }
        TAttribute attribute;
        attribute.Offset = nameStart;
        for (std::size_t k = nameStart; k < i; ++k) {
            attribute.Name += Lower(text[k]);
        }
        // j only looks ahead. When no "=" follows, i stays at the end of the name, and the
        // attribute keeps an empty value.
        std::size_t j = i;
        while (j < n && IsSpace(text[j])) {
            ++j;
        }
        if (j < n && text[j] == u'=') {
            ++j;
            while (j < n && IsSpace(text[j])) {
                ++j;
            }
            if (j >= n) {
                return false;
            }
            // A quoted value runs to the next matching quote and may hold ">" or the other quote.
            // With no closing quote, the text ends inside the tag.
            if (text[j] == u'"' || text[j] == u'\'') {
                const std::size_t close = text.find(text[j], j + 1);
                if (close == npos) {
                    return false;
                }
                attribute.Value = text.substr(j + 1, close - j - 1);
                i = close + 1;
            } else {
                // An unquoted value stops at white space or ">" but not at "/", so href=a/b keeps
                // "a/b".
                std::size_t k = j;
                while (k < n && !IsSpace(text[k]) && text[k] != u'>') {
                    ++k;
                }
                attribute.Value = text.substr(j, k - j);
                i = k;
            }
        }
        // The first of two attributes with one name counts.
        if (std::none_of(tag.Attributes.begin(), tag.Attributes.end(),
                         [&](const TAttribute& other) { return other.Name == attribute.Name; })) {
            tag.Attributes.push_back(std::move(attribute));
        }
    }
}

// Elements whose content is text up to their end tag, with no tags inside.
bool HoldsText(const std::u16string& name) {
    static constexpr std::array<TView, 9> kNames = {u"script",  u"style",    u"textarea",
                                                    u"title",   u"xmp",      u"iframe",
                                                    u"noembed", u"noframes", u"plaintext"};
    return std::find(kNames.begin(), kNames.end(), TView(name)) != kNames.end();
}

// Where the end tag of element name stands from at on, or the text's end.
std::size_t EndTagAt(TView text, std::size_t at, TView name) {
    // The name must be followed by white space, "/", ">" or the end of the text. So "</STYLE >"
    // closes a style element, but "</styles>" does not.
    for (std::size_t i = text.find(u"</", at); i != npos; i = text.find(u"</", i + 2)) {
        const std::size_t after = i + 2 + name.size();
        if (StartsWithNoCase(text, i + 2, name) && (after >= text.size() || IsSpace(text[after]) ||
                                                    text[after] == u'/' || text[after] == u'>')) {
            return i;
        }
    }
    // An element that is never closed takes the rest of the text as its content.
    return text.size();
}

// The URLs of a srcset value, as the image candidate list is read: each runs to white space,
// its descriptors to the next comma outside parentheses.
void SrcsetAddresses(TView value, std::size_t offset, std::vector<TMarkupAddress>& out) {
    // For "a.png 1x, b.png 2x": the leading spaces and commas are skipped, "a.png" is read up to
    // the space, its descriptor " 1x" is skipped up to the comma, and then "b.png" is read the
    // same way.
    std::size_t i = 0;
    const std::size_t n = value.size();
    while (i < n) {
        while (i < n && (IsSpace(value[i]) || value[i] == u',')) {
            ++i;
        }
        if (i >= n) {
            break;
        }
        const std::size_t start = i;
        while (i < n && !IsSpace(value[i])) {
            ++i;
        }
        TView url = value.substr(start, i - start);
        // A URL that ends in commas, as "a.png," in "a.png, b.png", loses them and has no
        // descriptors, so the scan goes on at the space.
        if (url.back() == u',') {
            while (!url.empty() && url.back() == u',') {
                url.remove_suffix(1);
            }
        } else {
            // A comma inside parentheses does not end the descriptors. A ")" lowers the depth only
            // when it is above zero.
            int depth = 0;
            for (; i < n && (value[i] != u',' || depth > 0); ++i) {
                depth += value[i] == u'(' ? 1 : value[i] == u')' && depth > 0 ? -1 : 0;
            }
        }
        if (!url.empty()) {
            // Every candidate takes the offset of the srcset attribute itself.
            out.push_back({offset, std::u16string(url)});
        }
    }
}

// A CSS string that starts with its quote at at; returns its text and moves at past it.
TView CssString(TView sheet, std::size_t& at) {
    // A backslash skips the next character, so an escaped quote does not close the string. A
    // newline ends an unterminated string. Escapes are kept as written.
    const char16_t quote = sheet[at];
    std::size_t i = at + 1;
    while (i < sheet.size() && sheet[i] != quote && sheet[i] != u'\n') {
        i += sheet[i] == u'\\' ? 2 : 1;
    }
    // i can be one past the end when the sheet ends in a backslash. at can still end up past the
    // end, so callers clamp it.
    i = std::min(i, sheet.size());
    const TView text = sheet.substr(at + 1, i - at - 1);
    at = i + 1;
    return text;
}

} // namespace

std::u16string DecodeCharacterReferences(TView value) {
    // Text with no "&" is copied unchanged.
    if (value.find(u'&') == npos) {
        return std::u16string(value);
    }
    struct TNamed {
        TView Name;
        char16_t Character;
        bool Legacy; // also recognised without ";"
    };
    // Only these six names are decoded. "apos" needs its ";", while the others are also decoded
    // without one.
    static constexpr std::array<TNamed, 6> kNamed = {{{u"amp", u'&', true},
                                                      {u"lt", u'<', true},
                                                      {u"gt", u'>', true},
                                                      {u"quot", u'"', true},
                                                      {u"apos", u'\'', false},
                                                      {u"nbsp", u'\u00A0', true}}};
    std::u16string out;
    out.reserve(value.size());
    const std::size_t n = value.size();
    for (std::size_t i = 0; i < n;) {
        if (value[i] != u'&') {
            out += value[i++];
            continue;
        }
        std::size_t j = i + 1;
        if (j < n && value[j] == u'#') {
            const bool hex = j + 1 < n && (value[j + 1] == u'x' || value[j + 1] == u'X');
            j += hex ? 2 : 1;
            const std::size_t digits = j;
            std::uint32_t code = 0;
            for (; j < n; ++j) {
                const char16_t c = Lower(value[j]);
                int digit = -1;
                if (IsAsciiDigit(c)) {
                    digit = c - u'0';
                } else if (hex && c >= u'a' && c <= u'f') {
                    digit = c - u'a' + 10;
                }
                if (digit < 0) {
                    break;
                }
                // The clamp stops a long run of digits from overflowing. Any value this large
                // becomes U+FFFD below, so "&#99999999;" decodes to U+FFFD.
                code = std::min<std::uint32_t>(code * (hex ? 16 : 10) + digit, 0x110000);
            }
            // This also covers "&#x" with no hex digits: only the "&" is copied, and the rest
            // follows as plain text.
            if (j == digits) {
                out += value[i++]; // "&#" without digits stays as written
                continue;
            }
            // The ";" of a numeric reference is optional and is consumed when present.
            if (j < n && value[j] == u';') {
                ++j;
            }
            // Zero, values past U+10FFFF and surrogate code points all become U+FFFD.
            if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
                code = 0xFFFD;
            }
            // Code points above the BMP become a surrogate pair. For example, 0x1F600 becomes
            // 0xF600 after the subtraction, which gives D83D then DE00.
            if (code >= 0x10000) {
                code -= 0x10000;
                out += static_cast<char16_t>(0xD800 + (code >> 10));
                out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
            } else {
                out += static_cast<char16_t>(code);
            }
            i = j;
            continue;
        }
        while (j < n && (IsAsciiAlpha(value[j]) || IsAsciiDigit(value[j]))) {
            ++j;
        }
        const TView name = value.substr(i + 1, j - i - 1);
        const bool semicolon = j < n && value[j] == u';';
        const auto known = std::find_if(kNamed.begin(), kNamed.end(),
                                        [&](const TNamed& named) { return named.Name == name; });
        // Without ";", an attribute keeps "&name" before "=" or a letter or digit, as in
        // "?a=1&lang=en".
        const bool followed =
            j < n && (value[j] == u'=' || IsAsciiAlpha(value[j]) || IsAsciiDigit(value[j]));
        // "&lt;" and "&lt" both give "<", but "&ltx" and "&lt=" stay as written, and so does
        // "&apos" without ";".
        if (known != kNamed.end() && (semicolon || (known->Legacy && !followed))) {
            out += known->Character;
            i = semicolon ? j + 1 : j;
        } else {
            // An unknown reference copies only its "&" and scanning goes on from the next
            // character, so the name follows as text.
            out += value[i++];
        }
    }
    return out;
}

// Walks the sheet one character at a time and skips comments and quoted strings whole, so that
// "url(" inside them is never reported. An unterminated comment ends the scan.
void StyleSheetAddresses(TView sheet, std::size_t base, std::vector<TMarkupAddress>& out) {
    const std::size_t n = sheet.size();
    for (std::size_t i = 0; i < n;) {
        const char16_t c = sheet[i];
        if (c == u'/' && i + 1 < n && sheet[i + 1] == u'*') {
            const std::size_t end = sheet.find(u"*/", i + 2);
            if (end == npos) {
                break;
            }
            i = end + 2;
        } else if (c == u'"' || c == u'\'') {
            CssString(sheet, i);
        } else if ((c == u'u' || c == u'U') && StartsWithNoCase(sheet, i, u"url(") &&
                   (i == 0 || !IsIdentChar(sheet[i - 1]))) {
            std::size_t j = i + 4;
            while (j < n && IsSpace(sheet[j])) {
                ++j;
            }
            TView value;
            if (j < n && (sheet[j] == u'"' || sheet[j] == u'\'')) {
                // CssString may leave j past the end, so it is clamped before the search for ")".
                // The value is the string's text, without its quotes.
                value = CssString(sheet, j);
                j = std::min(sheet.find(u')', std::min(j, n)), n);
            } else {
                // An unquoted value runs to ")" or to the end of the sheet and is trimmed, so
                // "url( a.png )" gives "a.png".
                const std::size_t close = std::min(sheet.find(u')', j), n);
                value = TrimSpace(sheet.substr(j, close - j));
                j = close;
            }
            out.push_back({base + i, std::u16string(value)});
            // This steps past the ")". At the end of the sheet i goes beyond n, which ends the
            // loop.
            i = j + 1;
        } else if (c == u'@' && StartsWithNoCase(sheet, i, u"@import") &&
                   (i + 7 >= n || !IsIdentChar(sheet[i + 7]))) {
            std::size_t j = i + 7;
            while (j < n && IsSpace(sheet[j])) {
                ++j;
            }
            if (j < n && (sheet[j] == u'"' || sheet[j] == u'\'')) {
                out.push_back({base + i, std::u16string(CssString(sheet, j))});
            }
            // Only the quoted form is recorded here. For @import url(...), the loop goes on at j
            // and the url() branch reports it.
            i = j; // a url() form is read as any other
        } else {
            ++i;
        }
    }
}

std::vector<TMarkupAddress> PageAddresses(TView page) {
    std::vector<TMarkupAddress> out;
    const std::size_t n = page.size();
    TTag tag;
    // The loop needs a character after "<", so a "<" as the last character ends the scan.
    for (std::size_t i = page.find(u'<'); i != npos && i + 1 < n; i = page.find(u'<', i)) {
        const char16_t c = page[i + 1];
        if (c == u'!' && StartsWithNoCase(page, i, u"<!--")) {
            // A comment: "<!-->" and "<!--->" end at once; otherwise "-->" or "--!>" ends it.
            std::size_t j = i + 4;
            // These two checks handle the short comments named above.
            if (j < n && page[j] == u'>') {
                i = j + 1;
                continue;
            }
            if (j + 1 < n && page[j] == u'-' && page[j + 1] == u'>') {
                i = j + 2;
                continue;
            }
            // The search steps by one, so in "--->" the "--" that starts at the second dash is
            // found before ">".
            for (j = page.find(u"--", j); j != npos; j = page.find(u"--", j + 1)) {
                if (j + 2 < n && page[j + 2] == u'>') {
                    j += 3;
                    break;
                }
                if (j + 3 < n && page[j + 2] == u'!' && page[j + 3] == u'>') {
                    j += 4;
                    break;
                }
            }
            // An unterminated comment hides the rest of the page, so nothing after it is reported.
            if (j == npos) {
                break;
            }
            i = j;
        } else if (c == u'!' || c == u'?' ||
                   (c == u'/' && (i + 2 >= n || !IsAsciiAlpha(page[i + 2])))) {
            // A declaration, a processing instruction or a bogus end tag: up to the next ">".
            const std::size_t close = page.find(u'>', i + 2);
            // Without a closing ">", the rest of the page is a bogus comment and the scan stops.
            if (close == npos) {
                break;
            }
            i = close + 1;
        } else if (c == u'/') {
            // An end tag is parsed like a start tag, so a quoted ">" inside it does not end it
            // early.
            if (!ReadTag(page, i + 2, tag)) {
                break;
            }
            i = tag.End; // an end tag's attributes load nothing
        } else if (IsAsciiAlpha(c)) {
            if (!ReadTag(page, i + 1, tag)) {
                break;
            }
            for (const TAttribute& attribute : tag.Attributes) {
                if (attribute.Name == u"href" || attribute.Name == u"src") {
                    // The recorded offset is where the attribute's name starts in the page, not
                    // where its value starts.
                    out.push_back({attribute.Offset, DecodeCharacterReferences(attribute.Value)});
                } else if (attribute.Name == u"srcset") {
                    SrcsetAddresses(DecodeCharacterReferences(attribute.Value), attribute.Offset,
                                    out);
                } else if (attribute.Name == u"style") {
                    const std::size_t first = out.size();
                    // The decoded value is a separate string whose positions do not match the
                    // page. Its entries are therefore given offsets from 0 and then overwritten
                    // with the style attribute's offset.
                    StyleSheetAddresses(DecodeCharacterReferences(attribute.Value), 0, out);
                    for (std::size_t k = first; k < out.size(); ++k) {
                        out[k].Offset = attribute.Offset;
                    }
                }
            }
            i = tag.End;
            // After <plaintext> everything is text with no end, so the scan stops.
            if (tag.Name == u"plaintext") {
                break;
            }
            if (HoldsText(tag.Name)) {
                const std::size_t end = EndTagAt(page, i, tag.Name);
                if (tag.Name == u"style") {
                    // Only <style> text is scanned, with base i so its offsets point into the
                    // page. The text of the other elements is skipped unread.
                    StyleSheetAddresses(page.substr(i, end - i), i, out);
                }
                i = end;
            }
        } else {
            // A "<" followed by anything else, such as "< b" or "<3", is plain text.
            ++i; // a "<" in text
        }
    }
    return out;
}

} // namespace Quillmark::Tools

/*
 * Keeps a per-book record of sealing keys as text lines: it parses and writes that record, names a
 * book for it, and judges a copy's seal against it. CheckPin is the only step that changes pins,
 * when it records a first key, so the caller must write FormatPins's text back afterwards for that
 * pin to last. PinWarningText reads the same map to name the remembered key id.
 */
#include "runtime/SealPin.h"

#include "runtime/BookIdentity.h"

#include "shared/Text.h"

#include <algorithm>
#include <cctype>

namespace Quillmark::Runtime {

namespace {

// Two lowercase digits per byte, high half first: byte 0x3a gives "3a".
std::string Hex(std::span<const std::uint8_t> bytes) {
    static const char* const digits = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

std::string PinValue(const Shared::TSealKey& key) {
    return Hex(key.PublicKey) + " " + Shared::KeyIdText(key.Id);
}

bool IsHex(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

} // namespace

TPins ParsePins(std::string_view text) {
    TPins pins;
    while (!text.empty()) {
        // A last line without a newline runs to the text's end, because npos is cut down to the
        // size. The prefix removal is capped the same way so it never goes past the end.
        const std::size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        const std::size_t tab = line.find('\t');
        // A line with no tab, or with an empty book name, is skipped.
        if (tab == std::string_view::npos || tab == 0) {
            continue;
        }
        const std::string_view value = line.substr(tab + 1);
        // The value must be exactly 64 hex digits, a space and 16 hex digits, 81 characters in
        // all. A later line for the same book replaces an earlier one.
        if (value.size() != 64 + 1 + 16 || value[64] != ' ' || !IsHex(value.substr(0, 64)) ||
            !IsHex(value.substr(65))) {
            continue;
        }
        pins[std::string(line.substr(0, tab))] = std::string(value);
    }
    return pins;
}

std::string FormatPins(const TPins& pins) {
    std::string text;
    // std::map yields the books in sorted order, and every line ends with a newline, so the output
    // parses back to the same pins.
    for (const auto& [book, value] : pins) {
        text += book + "\t" + value + "\n";
    }
    return text;
}

std::string PinBookOf(const Platform::IArchive& archive, std::u16string_view programPath) {
    // The "id:" and "file:" prefixes keep identity names and file names apart even when the two
    // texts coincide.
    if (const std::string id = BookIdentity(archive, programPath).Id; !id.empty()) {
        return "id:" + id;
    }
    // Either separator counts: "C:\Books\Tale.exe" gives "file:Tale.exe".
    const std::size_t slash = programPath.find_last_of(u"/\\");
    const std::u16string_view name =
        slash == std::u16string_view::npos ? programPath : programPath.substr(slash + 1);
    // Tabs and line ends would break the pin file's lines.
    std::string file = Shared::Utf16ToUtf8(name);
    std::replace_if(
        file.begin(), file.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
    return "file:" + file;
}

TPinVerdict CheckPin(TPins& pins, const std::string& book,
                     const std::optional<Shared::TSealKey>& key) {
    const auto it = pins.find(book);
    if (!key) {
        return it == pins.end() ? TPinVerdict::None : TPinVerdict::LostSeal;
    }
    if (it == pins.end()) {
        pins[book] = PinValue(*key);
        return TPinVerdict::First;
    }
    // Only the first 64 characters, the key in hex, are compared, so a differing key id alone
    // still gives Same.
    return it->second.substr(0, 64) == Hex(key->PublicKey) ? TPinVerdict::Same
                                                           : TPinVerdict::OtherKey;
}

std::u16string PinWarningText(TPinVerdict verdict, const TPins& pins, const std::string& book,
                              const std::optional<Shared::TSealKey>& key) {
    const auto it = pins.find(book);
    // The remembered key id starts after the 64 hex digits and the space. The text is "?" when the
    // book has no pin.
    const std::string first = it == pins.end() ? std::string("?") : it->second.substr(65);
    std::string text;
    // Any verdict other than LostSeal gets the other-key wording.
    if (verdict == TPinVerdict::LostSeal) {
        text = "This copy of the book is not sealed, but the copy this computer opened first was "
               "sealed by key " +
               first + ".";
    } else {
        text = "This copy of the book is sealed by key " +
               (key ? Shared::KeyIdText(key->Id) : std::string("?")) +
               ", but the copy this computer opened first was sealed by key " + first + ".";
    }
    text += " It may not come from the book's author.\n\nOpen it anyway?";
    return Shared::Utf8ToUtf16(text);
}

} // namespace Quillmark::Runtime

/*
 * Holds the rules of the token-guarded media route. A server path is checked against the per-run
 * token and rewritten into a content-protocol request. A Range header and the entity's size become
 * a status with at most one byte span. The file extension picks the media type that the player is
 * told. The functions keep no state between calls, so the server's thread may call them at any
 * time.
 */
#include "shared/MediaRoute.h"

#include "shared/Text.h"

#include <array>
#include <limits>
#include <random>

namespace Quillmark::Shared {

namespace {

// Strips only spaces and tabs; any other white space stays and makes the number beside it fail to
// parse.
std::string_view TrimSpaces(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// Digits only; a value past 64 bits saturates, which no entity reaches.
std::optional<std::uint64_t> ParseNumber(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // This is value*10+digit > max rearranged so that it cannot overflow; once saturated,
        // later digits keep the maximum, so a huge first position answers 416 and a huge last
        // position is clamped to the end.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            value = std::numeric_limits<std::uint64_t>::max();
        } else {
            value = value * 10 + digit;
        }
    }
    return value;
}

// Status 200 with a span over every byte, also the fallback for any header form this reader does
// not take.
TRangeAnswer Whole(std::uint64_t size) {
    return {200, 0, size};
}

// Compares after conversion to UTF-16 and ignores ASCII case only, so "Bytes" and ".MP4" match.
bool IEquals(std::string_view a, std::string_view b) {
    return AsciiEqualsIgnoreCase(Utf8ToUtf16(a), Utf8ToUtf16(b));
}

} // namespace

// Four 32-bit draws give eight hex digits each, lowest nibble first, 32 characters in all.
std::string NewMediaToken() {
    std::random_device source;
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string token;
    for (int word = 0; word < 4; ++word) {
        const std::uint32_t bits = source();
        for (int nibble = 0; nibble < 8; ++nibble) {
            token += kDigits[(bits >> (nibble * 4)) & 0xF];
        }
    }
    return token;
}

// A length mismatch returns at once; otherwise every byte pair is XORed into one accumulator, so
// the loop runs the full length wherever the bytes differ.
bool SameToken(std::string_view a, std::string_view token) {
    if (a.size() != token.size()) {
        return false;
    }
    unsigned char difference = 0;
    for (std::size_t i = 0; i < token.size(); ++i) {
        difference |= static_cast<unsigned char>(a[i] ^ token[i]);
    }
    return difference == 0;
}

// With token "ab", "/ab/x.mp4" passes the slash checks and the token comparison and gives
// "//x.mp4"; "/ab/" is too short and "/abx/y" has no slash at position 3. The size test comes
// first so that both indexes exist.
std::optional<std::string> MediaRequestOfPath(std::string_view path, std::string_view token) {
    if (token.empty() || path.size() < token.size() + 3 || path[0] != '/' ||
        path[token.size() + 1] != '/') {
        return std::nullopt;
    }
    if (!SameToken(path.substr(1, token.size()), token)) {
        return std::nullopt;
    }
    return "//" + std::string(path.substr(token.size() + 2));
}

// For a 1000-byte entity: "bytes=500-" gives 206 from 500 for 500 bytes, "bytes=-200" gives 206
// from 800 for 200, "bytes=0-5000" is clamped to 206 from 0 for 1000, "bytes=1000-" gives 416 and
// "bytes=9-3" gives 200.
TRangeAnswer AnswerRange(std::optional<std::string_view> rangeHeader, std::uint64_t size) {
    if (!rangeHeader) {
        return Whole(size);
    }
    const std::string_view header = TrimSpaces(*rangeHeader);
    const auto equals = header.find('=');
    if (equals == std::string_view::npos ||
        !IEquals(TrimSpaces(header.substr(0, equals)), "bytes")) {
        return Whole(size);
    }
    const std::string_view rangeText = TrimSpaces(header.substr(equals + 1));
    // Several ranges would need a multipart answer; the whole entity is a valid answer too.
    if (rangeText.find(',') != std::string_view::npos) {
        return Whole(size);
    }
    const auto dash = rangeText.find('-');
    if (dash == std::string_view::npos) {
        return Whole(size);
    }
    const std::string_view firstText = TrimSpaces(rangeText.substr(0, dash));
    const std::string_view lastText = TrimSpaces(rangeText.substr(dash + 1));
    // Suffix form "-N" selects the last N bytes, or all of them when N exceeds the size; "-0" and
    // any suffix of an empty entity select nothing, hence 416.
    if (firstText.empty()) {
        const auto suffix = ParseNumber(lastText);
        if (!suffix) {
            return Whole(size);
        }
        if (*suffix == 0 || size == 0) {
            return {416, 0, 0};
        }
        const std::uint64_t length = *suffix < size ? *suffix : size;
        return {206, size - length, length};
    }
    const auto first = ParseNumber(firstText);
    std::optional<std::uint64_t> last;
    // The assignment inside the condition parses lastText only when it is not empty; an open end
    // leaves last unset, and the span then runs to the entity's end.
    if (!first || (!lastText.empty() && !(last = ParseNumber(lastText))) ||
        (last && *last < *first)) {
        return Whole(size);
    }
    if (*first >= size) {
        return {416, 0, 0};
    }
    const std::uint64_t end = last && *last < size ? *last + 1 : size;
    return {206, *first, end - *first};
}

std::string_view MediaContentType(std::string_view path) {
    struct TType {
        std::string_view Extension;
        std::string_view Type;
    };
    static constexpr std::array<TType, 14> kTypes{{
        {".webm", "video/webm"},
        {".mkv", "video/x-matroska"},
        {".mp4", "video/mp4"},
        {".m4v", "video/mp4"},
        {".mov", "video/quicktime"},
        {".ogv", "video/ogg"},
        {".ogg", "audio/ogg"},
        {".oga", "audio/ogg"},
        {".opus", "audio/ogg"},
        {".wav", "audio/wav"},
        {".mp3", "audio/mpeg"},
        {".m4a", "audio/mp4"},
        {".flac", "audio/flac"},
        {".weba", "audio/webm"},
    }};
    // The dot must come after the last slash, so "/a.b/film" has no extension; the extension keeps
    // its dot for the comparison.
    const auto dot = path.rfind('.');
    if (dot != std::string_view::npos && path.find('/', dot) == std::string_view::npos) {
        const std::string_view extension = path.substr(dot);
        for (const TType& type : kTypes) {
            if (IEquals(extension, type.Extension)) {
                return type.Type;
            }
        }
    }
    return "application/octet-stream";
}

} // namespace Quillmark::Shared

/*
 * Turns a TStyleDefinition into its stored bytes and back, and parses and compares colours from
 * its palette. The encoder writes every field as little-endian words and UTF-16 texts, compresses
 * the body with libdeflate's zlib format and puts kStyleHeader in front. The decoder checks the
 * header and inflates into a buffer that doubles up to kMaxBody. It then reads the fields back in
 * the same order through a TReader. That reader checks the bounds of each read, and the body must
 * end exactly after the style sheet.
 */
#include "shared/StyleDefinition.h"
#include "shared/Text.h"

#include <libdeflate.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace Quillmark::Shared {

namespace {

// Real definitions inflate to a few tens of kilobytes; anything far beyond is not one of ours.
constexpr std::size_t kMaxBody = 4u << 20;
// Checked before the palette is resized, so a damaged count cannot force a huge allocation; 1025
// entries is rejected as "bad palette".
constexpr std::uint32_t kMaxPalette = 1024;

// Least significant byte first, so 0x01020304 is written as 04 03 02 01.
void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
}

// The count is in code units, not bytes: u"ab" becomes 02 00 00 00 61 00 62 00.
void PutText(std::vector<std::uint8_t>& out, std::u16string_view text) {
    PutU32(out, static_cast<std::uint32_t>(text.size()));
    for (char16_t c : text) {
        out.push_back(static_cast<std::uint8_t>(c & 0xFF));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
}

// A forward-only cursor over the inflated body. FPos only advances after a bounds check, so it
// never passes the end. A false return makes the decoder give up at once.
class TReader {
public:
    explicit TReader(std::span<const std::uint8_t> data) : FData(data) {}

    bool U32(std::uint32_t& v) {
        // This compares the remaining bytes instead of FPos + 4, which cannot underflow because
        // FPos never exceeds the size.
        if (FData.size() - FPos < 4) {
            return false;
        }
        v = 0;
        for (int i = 0; i < 4; ++i) {
            v |= static_cast<std::uint32_t>(FData[FPos + i]) << (8 * i);
        }
        FPos += 4;
        return true;
    }

    bool Text(std::u16string& text) {
        std::uint32_t count = 0;
        // Halving the remainder avoids overflow in count * 2, and an odd trailing byte cannot
        // count as a unit. With 5 bytes left, a count of 3 fails because 5 / 2 is 2.
        if (!U32(count) || (FData.size() - FPos) / 2 < count) {
            return false;
        }
        text.resize(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            text[i] = static_cast<char16_t>(FData[FPos] | (FData[FPos + 1] << 8));
            FPos += 2;
        }
        return true;
    }

    // Lets the decoder reject bytes left over after the last field.
    bool AtEnd() const { return FPos == FData.size(); }

private:
    std::span<const std::uint8_t> FData;
    std::size_t FPos = 0;
};

struct TCompressorDeleter {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
struct TDecompressorDeleter {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// Always returns false. The error pointer may be null, and then only the result carries the
// failure.
bool Fail(std::string* error, const char* reason) {
    if (error) {
        *error = reason;
    }
    return false;
}

// The sRGB transfer function: from a 0..1 channel value to linear light, as used for relative
// luminance.
double Linear(double channel) {
    return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

} // namespace

// A linear search in palette order, so the first of duplicate keys wins. A missing key and an
// empty value both give an empty view.
std::u16string_view TStyleDefinition::Value(std::u16string_view key) const {
    for (const auto& [k, v] : Palette) {
        if (k == key) {
            return v;
        }
    }
    return {};
}

// The field order here must match DecodeStyleDefinition exactly: five texts, palette count and
// pairs, then the CSS.
std::vector<std::uint8_t> EncodeStyleDefinition(const TStyleDefinition& style) {
    std::vector<std::uint8_t> body;
    for (const auto* text :
         {&style.Name, &style.Version, &style.Author, &style.Email, &style.Url}) {
        PutText(body, *text);
    }
    PutU32(body, static_cast<std::uint32_t>(style.Palette.size()));
    for (const auto& [key, value] : style.Palette) {
        PutText(body, key);
        PutText(body, value);
    }
    PutText(body, style.Css);

    std::unique_ptr<libdeflate_compressor, TCompressorDeleter> compressor(
        libdeflate_alloc_compressor(12));
    std::vector<std::uint8_t> out(kStyleHeader.begin(), kStyleHeader.end());
    // The buffer is sized for the worst case and then cut down to what the compressor actually
    // wrote.
    const std::size_t bound = libdeflate_zlib_compress_bound(compressor.get(), body.size());
    out.resize(kStyleHeader.size() + bound);
    const std::size_t written = libdeflate_zlib_compress(compressor.get(), body.data(), body.size(),
                                                         out.data() + kStyleHeader.size(), bound);
    out.resize(kStyleHeader.size() + written);
    return out;
}

std::optional<TStyleDefinition> DecodeStyleDefinition(std::span<const std::uint8_t> bytes,
                                                      std::string* error) {
    if (bytes.size() < kStyleHeader.size() ||
        std::memcmp(bytes.data(), kStyleHeader.data(), kStyleHeader.size()) != 0) {
        Fail(error, "not a style definition");
        return std::nullopt;
    }
    const auto packed = bytes.subspan(kStyleHeader.size());
    std::unique_ptr<libdeflate_decompressor, TDecompressorDeleter> decompressor(
        libdeflate_alloc_decompressor());
    std::vector<std::uint8_t> body;
    // Starts at four times the packed size, with at least 4096 bytes; a 10,000-byte stream starts
    // with 40,000.
    std::size_t capacity = std::max<std::size_t>(packed.size() * 4, 4096);
    for (;;) {
        // The clamp comes before the resize, so even a first guess above kMaxBody allocates no
        // more than kMaxBody.
        capacity = std::min(capacity, kMaxBody);
        body.resize(capacity);
        std::size_t actual = 0;
        const auto result = libdeflate_zlib_decompress(
            decompressor.get(), packed.data(), packed.size(), body.data(), capacity, &actual);
        // With an actual-size pointer, libdeflate succeeds on output shorter than the buffer and
        // reports its length.
        if (result == LIBDEFLATE_SUCCESS) {
            body.resize(actual);
            break;
        }
        // Only a lack of space is retried. Lack of space at kMaxBody means "body too large", and
        // any other result means damaged data. From 4096 the buffer doubles until it succeeds or
        // reaches kMaxBody.
        if (result != LIBDEFLATE_INSUFFICIENT_SPACE || capacity == kMaxBody) {
            Fail(error, result == LIBDEFLATE_INSUFFICIENT_SPACE ? "body too large"
                                                                : "damaged compressed body");
            return std::nullopt;
        }
        capacity *= 2;
    }

    TStyleDefinition style;
    TReader reader(body);
    // The same order as the encoder; any text that runs past the body aborts the decode.
    for (auto* text : {&style.Name, &style.Version, &style.Author, &style.Email, &style.Url}) {
        if (!reader.Text(*text)) {
            Fail(error, "truncated header texts");
            return std::nullopt;
        }
    }
    std::uint32_t count = 0;
    if (!reader.U32(count) || count > kMaxPalette) {
        Fail(error, "bad palette");
        return std::nullopt;
    }
    style.Palette.resize(count);
    for (auto& [key, value] : style.Palette) {
        if (!reader.Text(key) || !reader.Text(value)) {
            Fail(error, "truncated palette");
            return std::nullopt;
        }
    }
    // The CSS is the last field, so any bytes left after it mark the definition as malformed.
    if (!reader.Text(style.Css) || !reader.AtEnd()) {
        Fail(error, "bad style sheet");
        return std::nullopt;
    }
    // A nameless definition is rejected because styles are looked up and listed by name.
    if (style.Name.empty()) {
        Fail(error, "style without a name");
        return std::nullopt;
    }
    return style;
}

// Accepts only "#" plus 3 or 6 hex digits. A short digit d stands for dd, hence d * 17: "#8" gives
// 136 and "#f" gives 255. "#ff8000" yields R 1, G 128/255 ≈ 0.502 and B 0.
std::optional<TRgb> ParseColor(std::u16string_view text) {
    if (text.empty() || text[0] != u'#' || (text.size() != 4 && text.size() != 7)) {
        return std::nullopt;
    }
    const bool shortForm = text.size() == 4;
    double channels[3];
    for (int i = 0; i < 3; ++i) {
        int value = 0;
        if (shortForm) {
            const int d = HexDigitValue(text[1 + i]);
            if (d < 0) {
                return std::nullopt;
            }
            value = d * 17;
        } else {
            const int hi = HexDigitValue(text[1 + 2 * i]);
            const int lo = HexDigitValue(text[2 + 2 * i]);
            if (hi < 0 || lo < 0) {
                return std::nullopt;
            }
            value = hi * 16 + lo;
        }
        channels[i] = value / 255.0;
    }
    return TRgb{channels[0], channels[1], channels[2]};
}

// Relative luminance weights the linearised channels. The ratio puts the lighter one on top, so
// argument order does not matter. White against black is (1 + 0.05) / (0 + 0.05) = 21, and any
// colour against itself is 1.
double ContrastRatio(const TRgb& a, const TRgb& b) {
    const auto luminance = [](const TRgb& c) {
        return 0.2126 * Linear(c.R) + 0.7152 * Linear(c.G) + 0.0722 * Linear(c.B);
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

} // namespace Quillmark::Shared

#include "shared/StrUtils.h"

#include "shared/Locale.h"
#include "shared/Text.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <random>

namespace Quillmark::Shared {

namespace {

constexpr char16_t kHexUpper[] = u"0123456789ABCDEF";

// Channel format of ColorToWebRGB: width 2, space-padded; the spaces become "0" afterwards.
constexpr const char* kChannelFormat = "%2X";

// Default system colours (the usual Windows 10 values), by system colour index. Indexes the
// table does not hold resolve to black, as an unknown index does on Windows.
constexpr std::array<TColor, 31> kSystemColors = {
    0xC8C8C8, // scroll bar
    0x000000, // desktop background
    0xD1B499, // active caption
    0xDBCDBF, // inactive caption
    0xF0F0F0, // menu
    0xFFFFFF, // window
    0x646464, // window frame
    0x000000, // menu text
    0x000000, // window text
    0x000000, // caption text
    0xB4B4B4, // active border
    0xFCF7F4, // inactive border
    0xABABAB, // application workspace
    0xD77800, // highlight
    0xFFFFFF, // highlight text
    0xF0F0F0, // button face
    0xA0A0A0, // button shadow
    0x6D6D6D, // grey text
    0x000000, // button text
    0x000000, // inactive caption text
    0xFFFFFF, // button highlight
    0x696969, // 3-D dark shadow
    0xE3E3E3, // 3-D light
    0x000000, // tooltip text
    0xE1FFFF, // tooltip background
    0x000000, // (unused)
    0xCC6600, // hot-tracked item
    0xEAD1B9, // gradient of the active caption
    0xF2E4D7, // gradient of the inactive caption
    0xD77800, // menu highlight
    0xF0F0F0, // menu bar
};

std::u16string AsciiToUtf16(std::string_view text) {
    return std::u16string(text.begin(), text.end());
}

} // namespace

std::u16string TStrUtils::GetGUID() {
    std::random_device device;
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        const std::uint32_t value = device();
        for (std::size_t k = 0; k < 4; ++k) {
            bytes[i + k] = static_cast<std::uint8_t>(value >> (8 * k));
        }
    }
    // Version 4 (random), variant 1, as the platform GUID generators make them.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);

    std::u16string result;
    result.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            result += u'-';
        }
        result += kHexUpper[bytes[i] >> 4];
        result += kHexUpper[bytes[i] & 0x0F];
    }
    return result;
}

std::u16string TStrUtils::UrlEncode(std::u16string_view str) {
    std::u16string result;
    result.reserve(str.size());
    for (const char16_t c : str) {
        const bool plain = (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') ||
                           (c >= u'a' && c <= u'z') || c == u'-' || c == u'.' || c == u'_';
        if (plain) {
            result += c;
            continue;
        }
        result += u'%';
        int digits = c > 0xFFF ? 4 : c > 0xFF ? 3 : 2;
        while (digits-- > 0) {
            result += kHexUpper[(c >> (4 * digits)) & 0x0F];
        }
    }
    return result;
}

std::u16string TStrUtils::UrlDecode(std::u16string_view str) {
    std::u16string result;
    result.reserve(str.size());
    std::size_t i = 0;
    while (i < str.size()) {
        const char16_t c = str[i];
        if (c == u'+') {
            result += u' ';
            ++i;
            continue;
        }
        if (c != u'%') {
            result += c;
            ++i;
            continue;
        }
        // One or two digits after "%"; anything unreadable discards the whole text.
        const std::size_t available = std::min<std::size_t>(2, str.size() - i - 1);
        if (available == 0) {
            return {};
        }
        unsigned value = 0;
        for (std::size_t k = 1; k <= available; ++k) {
            // A "+" inside an escape has already become a space, which is not a digit.
            const int digit = HexDigitValue(str[i + k]);
            if (digit < 0) {
                return {};
            }
            value = value * 16 + static_cast<unsigned>(digit);
        }
        result += static_cast<char16_t>(value);
        i += 1 + available;
    }
    return result;
}

std::u16string FormatByteSizeWithSeparator(std::int64_t bytes,
                                           std::u16string_view decimalSeparator) {
    struct TUnit {
        std::int64_t divisor;
        const char* word;
    };
    static constexpr std::array<TUnit, 3> units = {TUnit{1073741824, " GB"}, TUnit{1048576, " MB"},
                                                   TUnit{1024, " KB"}};

    for (const TUnit& unit : units) {
        if (bytes <= unit.divisor) {
            continue;
        }
        // Exact fixed-point arithmetic: the divisors are powers of two, so this is the
        // floating-point quotient rounded half away from zero to two decimals.
        const std::int64_t whole = bytes / unit.divisor;
        const std::int64_t scaled = (bytes % unit.divisor) * 100;
        std::int64_t cents = scaled / unit.divisor;
        if (2 * (scaled % unit.divisor) >= unit.divisor) {
            ++cents;
        }
        std::int64_t integral = whole;
        if (cents == 100) {
            ++integral;
            cents = 0;
        }
        std::u16string result = AsciiToUtf16(std::to_string(integral));
        if (cents != 0) {
            result += decimalSeparator;
            result += static_cast<char16_t>(u'0' + cents / 10);
            if (cents % 10 != 0) {
                result += static_cast<char16_t>(u'0' + cents % 10);
            }
        }
        return result + AsciiToUtf16(unit.word);
    }
    // Whole bytes; the number pattern writes zero as nothing.
    std::u16string result = bytes == 0 ? std::u16string() : AsciiToUtf16(std::to_string(bytes));
    return result + u" bytes";
}

std::u16string TStrUtils::FormatByteSize(std::int64_t bytes) {
    return FormatByteSizeWithSeparator(bytes, UserDecimalSeparator());
}

std::u16string TStrUtils::RandomString(std::int32_t strLen) {
    static constexpr char16_t alphabet[] = u"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // Reseeded at every call so that two calls within one clock tick still differ; per thread
    // so that callers on several threads never share generator state.
    thread_local std::mt19937 generator;
    const auto ticks =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::array<std::uint32_t, 4> seed{static_cast<std::uint32_t>(ticks),
                                      static_cast<std::uint32_t>(ticks >> 32), 0, 0};
    try {
        std::random_device device;
        seed[2] = device();
        seed[3] = device();
    } catch (const std::exception&) {
        // No entropy source: the clock alone still changes from call to call.
    }
    std::seed_seq sequence(seed.begin(), seed.end());
    generator.seed(sequence);

    std::uniform_int_distribution<int> pick(0, 51);
    std::u16string result;
    if (strLen > 0) {
        result.reserve(static_cast<std::size_t>(strLen));
        for (std::int32_t i = 0; i < strLen; ++i) {
            result += alphabet[pick(generator)];
        }
    }
    return result;
}

std::u16string TStrUtils::RemoveSideSlashes(std::u16string_view str) {
    const std::size_t first = str.find_first_not_of(u'/');
    if (first == std::u16string_view::npos) {
        return {};
    }
    const std::size_t last = str.find_last_not_of(u'/');
    return std::u16string(str.substr(first, last - first + 1));
}

std::u16string TStrUtils::RemoveQueryFromUri(std::u16string_view uri) {
    return std::u16string(uri.substr(0, uri.find_first_of(u"?#")));
}

std::u16string TStrUtils::RepeatString(std::u16string_view str, std::uint32_t count) {
    std::u16string result;
    result.reserve(str.size() * count);
    for (std::uint32_t i = 0; i < count; ++i) {
        result += str;
    }
    return result;
}

TArrayStrings TStrUtils::ExplodeStrings(std::u16string_view separator, std::u16string_view str) {
    TArrayStrings result;
    if (!separator.empty()) {
        std::size_t position;
        while ((position = str.find(separator)) != std::u16string_view::npos) {
            result.emplace_back(str.substr(0, position));
            str.remove_prefix(position + separator.size());
        }
    }
    result.emplace_back(str);
    return result;
}

std::u16string TStrUtils::ImplodeStrings(std::u16string_view separator,
                                         const TArrayStrings& aArray) {
    std::u16string result;
    for (std::size_t i = 0; i < aArray.size(); ++i) {
        if (i != 0) {
            result += separator;
        }
        result += aArray[i];
    }
    return result;
}

TColor TStrUtils::ColorToRGB(TColor color) {
    if ((color & 0x80000000u) == 0) {
        return color;
    }
    const std::size_t index = color & 0xFF;
    return index < kSystemColors.size() ? kSystemColors[index] : 0;
}

std::u16string TStrUtils::ColorToWebRGB(TColor ColorToConvert, bool IncludePrefixChar) {
    const TColor rgb = ColorToRGB(ColorToConvert);
    std::u16string result = IncludePrefixChar ? u"#" : u"";
    for (int shift = 0; shift <= 16; shift += 8) {
        char channel[8];
        std::snprintf(channel, sizeof channel, kChannelFormat, (rgb >> shift) & 0xFF);
        for (const char* p = channel; *p != '\0'; ++p) {
            result += *p == ' ' ? u'0' : static_cast<char16_t>(*p);
        }
    }
    return result;
}

TColor TStrUtils::GetInvertedColor(TColor color) {
    const TColor rgb = ColorToRGB(color);
    TColor result = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
        result |= ((((rgb >> shift) & 0xFF) + 128) & 0xFF) << shift;
    }
    return result;
}

} // namespace Quillmark::Shared

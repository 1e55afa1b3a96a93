/*
 * Checks the TStrUtils string helpers and the byte-size formatter against fixed tables of input
 * and expected output. It also runs statistical and threading checks on the random-text and GUID
 * generators. Each table test feeds every row through the helper and prints a failing input as
 * UTF-8 through Show. The locale test does part of its work in a child process, so its environment
 * changes cannot reach later tests.
 */
#include "shared/StrUtils.h"
#include "shared/Text.h"

#include "Environment.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace Quillmark::Shared;

namespace {

// One row of a table-driven test: the UTF-16 input and the exact result the helper must return.
struct TTextCase {
    std::u16string input;
    std::u16string expected;
};

// Converts to UTF-8 so that a failing row can be streamed into the gtest message.
std::string Show(std::u16string_view text) {
    return Utf16ToUtf8(text);
}

} // namespace

TEST(StrUtils, UrlDecode) {
    // A "+" becomes a space, and each "%" takes up to two hex digits of either case, giving one
    // UTF-16 code unit. A single digit is accepted only at the end, so "%4" gives U+0004. Any
    // malformed escape, such as a bare "%" or a non-hex digit, empties the whole result rather
    // than leaving it partly decoded.
    const TTextCase cases[] = {
        {u"a+b%20c", u"a b c"},
        {u"%2B", u"+"},
        {u"%41%4a%4A", u"AJJ"},
        {u"%4", u"\u0004"},
        {u"x%4", u"x\u0004"},
        {u"%C3%A9", u"\u00C3\u00A9"}, // one code unit per escape, no UTF-8
        {u"%ff%00z", std::u16string(u"\u00FF") + u'\0' + u"z"},
        {u"\u20AC%20", u"\u20AC "},
        {u"ab%", u""},
        {u"%G1", u""},
        {u"%4G", u""},
        {u"abc%2", u"abc\u0002"},
        {u"ok%-1", u""},   // a sign is not a digit
        {u"ok% 1", u""},   // nor a space
        {u"ok%+1", u""},   // nor a "+", which became a space first
        {u"a%20%zz", u""}, // what was decoded before the fault is discarded too
        {u"", u""},
        {u"site/index.html", u"site/index.html"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TStrUtils::UrlDecode(c.input), c.expected) << Show(c.input);
    }
}

TEST(StrUtils, UrlEncode) {
    // Letters, digits and "-._" pass through. Every other code unit becomes "%" and its uppercase
    // hex value, padded to two digits ("\n" gives "%0A") but never cut, so U+0100 gives "%100" and
    // U+20AC gives "%20AC".
    const TTextCase cases[] = {
        {u" ", u"%20"},      {u"~", u"%7E"},         {u"\n", u"%0A"},
        {u"-._", u"-._"},    {u"AZaz09", u"AZaz09"}, {u"a/b?c", u"a%2Fb%3Fc"},
        {u"\u00E9", u"%E9"}, {u"\u0100", u"%100"},   {u"\u20AC", u"%20AC"},
        {u"", u""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TStrUtils::UrlEncode(c.input), c.expected) << Show(c.input);
    }
}

TEST(StrUtils, UrlEncodeThenDecodeGivesBackLatin1Text) {
    // Only code units 0 to 255 are tried, because their escapes have exactly the two digits the
    // decoder reads back.
    std::u16string all;
    for (char16_t c = 0; c < 256; ++c) {
        all += c;
    }
    EXPECT_EQ(TStrUtils::UrlDecode(TStrUtils::UrlEncode(all)), all);
}

TEST(StrUtils, RemoveSideSlashes) {
    // Only forward slashes are trimmed, any number of them at either end. Backslashes and inner
    // runs such as "a//b" stay.
    const TTextCase cases[] = {
        {u"//a/b//", u"a/b"}, {u"\\a\\", u"\\a\\"}, {u"///", u""},       {u"/", u""},
        {u"", u""},           {u"a", u"a"},         {u"/a//b", u"a//b"}, {u"a/", u"a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TStrUtils::RemoveSideSlashes(c.input), c.expected) << Show(c.input);
    }
}

TEST(StrUtils, RemoveQueryFromUri) {
    // The text is cut at whichever of "?" and "#" comes first, so "p.htm#top?x" and
    // "p.htm?x=1#top" both leave "p.htm".
    const TTextCase cases[] = {
        {u"p.htm?x=1#top", u"p.htm"},
        {u"p.htm#top?x", u"p.htm"},
        {u"a/b.htm", u"a/b.htm"},
        {u"?x", u""},
        {u"#", u""},
        {u"", u""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TStrUtils::RemoveQueryFromUri(c.input), c.expected) << Show(c.input);
    }
}

TEST(StrUtils, ExplodeStrings) {
    struct TCase {
        std::u16string separator;
        std::u16string text;
        TArrayStrings expected;
    };
    // Empty fields are kept, so n separators give n+1 parts and "" gives one empty part. An empty
    // separator leaves the text whole. Matches are taken from the left without overlap: ":::"
    // split on "::" yields "" and then the leftover ":".
    const TCase cases[] = {
        {u",", u"a,,b,", {u"a", u"", u"b", u""}},
        {u",", u"", {u""}},
        {u"", u"a,b", {u"a,b"}},
        {u"::", u"a::b:c::", {u"a", u"b:c", u""}},
        {u"::", u":::", {u"", u":"}},
        {u" ", u"zip mp3 mp4", {u"zip", u"mp3", u"mp4"}},
        {u",", u",a", {u"", u"a"}},
        {u"x", u"aXb", {u"aXb"}}, // exact, case-sensitive match
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TStrUtils::ExplodeStrings(c.separator, c.text), c.expected) << Show(c.text);
    }
}

TEST(StrUtils, ImplodeStrings) {
    EXPECT_EQ(TStrUtils::ImplodeStrings(u", ", {u"a", u"b"}), u"a, b");
    EXPECT_EQ(TStrUtils::ImplodeStrings(u", ", {}), u"");
    EXPECT_EQ(TStrUtils::ImplodeStrings(u",", {u"", u"", u"x"}), u",,x");
    EXPECT_EQ(TStrUtils::ImplodeStrings(u",", {u"only"}), u"only");
    // The last two checks show that splitting and joining with the same separator undo each other,
    // empty fields included.
    const TArrayStrings parts = {u"a", u"", u"b", u""};
    EXPECT_EQ(TStrUtils::ImplodeStrings(u"-", TStrUtils::ExplodeStrings(u"-", u"a--b-")), u"a--b-");
    EXPECT_EQ(TStrUtils::ExplodeStrings(u";", TStrUtils::ImplodeStrings(u";", parts)), parts);
}

TEST(StrUtils, RepeatString) {
    EXPECT_EQ(TStrUtils::RepeatString(u"ab", 3), u"ababab");
    EXPECT_EQ(TStrUtils::RepeatString(u"ab", 0), u"");
    EXPECT_EQ(TStrUtils::RepeatString(u"", 5), u"");
    EXPECT_EQ(TStrUtils::RepeatString(u"\u20AC", 1), u"\u20AC");
}

TEST(StrUtils, RandomStringIsLettersOfTheRequestedLength) {
    // The 52 ASCII letters of both cases; any other character fails the find_first_not_of check.
    // Zero and negative lengths must give an empty string.
    const std::u16string letters = u"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    for (const int length : {1, 10, 200}) {
        const std::u16string text = TStrUtils::RandomString(length);
        ASSERT_EQ(text.size(), static_cast<std::size_t>(length));
        EXPECT_EQ(text.find_first_not_of(letters), std::u16string::npos) << Show(text);
    }
    EXPECT_EQ(TStrUtils::RandomString(0), u"");
    EXPECT_EQ(TStrUtils::RandomString(-3), u"");
}

TEST(StrUtils, RandomStringCallsInQuickSuccessionDiffer) {
    // Back-to-back calls land in the same clock tick of a coarse clock; each must still differ.
    std::set<std::u16string> seen;
    // A single repeat among the 1000 ten-letter results shrinks the set below 1000.
    for (int i = 0; i < 1000; ++i) {
        seen.insert(TStrUtils::RandomString(10));
    }
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(StrUtils, RandomStringUsesTheWholeAlphabet) {
    // 52 000 draws: a letter that never comes up, or one far off its share, means a biased pick.
    std::vector<int> counts(128, 0);
    const std::u16string text = TStrUtils::RandomString(52000);
    for (const char16_t c : text) {
        ++counts[c];
    }
    for (char16_t c = u'a'; c <= u'z'; ++c) {
        EXPECT_GT(counts[c], 700) << static_cast<char>(c);
        EXPECT_LT(counts[c], 1300) << static_cast<char>(c);
        const char16_t upper = static_cast<char16_t>(c - u'a' + u'A');
        EXPECT_GT(counts[upper], 700) << static_cast<char>(upper);
        EXPECT_LT(counts[upper], 1300) << static_cast<char>(upper);
    }
}

TEST(StrUtils, RandomStringOnSeveralThreads) {
    // Each thread writes only its own slot, and all threads are joined before the results are
    // read, so the test itself needs no lock.
    std::vector<std::u16string> results(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&results, i] { results[i] = TStrUtils::RandomString(16); });
    }
    for (auto& t : threads) {
        t.join();
    }
    const std::set<std::u16string> distinct(results.begin(), results.end());
    EXPECT_EQ(distinct.size(), results.size());
}

TEST(StrUtils, GetGUIDHasTheStandardForm) {
    // Only uppercase hex is accepted. The layout is 8-4-4-4-12, with dashes at 8, 13, 18 and 23.
    const std::u16string hex = u"0123456789ABCDEF";
    std::set<std::u16string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::u16string guid = TStrUtils::GetGUID();
        ASSERT_EQ(guid.size(), 36u) << Show(guid);
        for (std::size_t k = 0; k < guid.size(); ++k) {
            if (k == 8 || k == 13 || k == 18 || k == 23) {
                EXPECT_EQ(guid[k], u'-') << Show(guid);
            } else {
                EXPECT_NE(hex.find(guid[k]), std::u16string::npos) << Show(guid);
            }
        }
        EXPECT_EQ(guid[14], u'4') << Show(guid); // random GUID version
        // The digit after the third dash must be 8, 9, A or B.
        EXPECT_NE(std::u16string(u"89AB").find(guid[19]), std::u16string::npos) << Show(guid);
        seen.insert(guid);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(StrUtils, FormatByteSizeUnitsAndRounding) {
    struct TCase {
        std::int64_t bytes;
        std::u16string expected;
    };
    // Values up to 1024 stay in bytes, and anything above switches to the next unit (1025 is "1
    // KB"). The result has at most two decimals, with trailing zeros dropped. 5000000000 divided
    // by 1024 three times is 4.6566, shown as "4.66 GB". INT64_MAX divides to just under
    // 8589934592 and rounds up to it. Negative values are never scaled.
    const TCase cases[] = {
        {0, u" bytes"},
        {1, u"1 bytes"},
        {1024, u"1024 bytes"},
        {1025, u"1 KB"},
        {1536, u"1.5 KB"},
        {1152, u"1.13 KB"}, // 1.125 exactly: half away from zero
        {1034, u"1.01 KB"},
        {2047, u"2 KB"}, // 1.999 rounds up into the next whole number
        {1048576, u"1024 KB"},
        {1048577, u"1 MB"},
        {1073741824, u"1024 MB"},
        {1073741825, u"1 GB"},
        {5000000000, u"4.66 GB"},
        {-2000, u"-2000 bytes"},
        {-1, u"-1 bytes"},
        {INT64_MAX, u"8589934592 GB"},
        {INT64_MIN, u"-9223372036854775808 bytes"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatByteSizeWithSeparator(c.bytes, u"."), c.expected) << c.bytes;
    }
    // The separator argument stands in for the decimal point, and a whole number gets no
    // separator.
    EXPECT_EQ(FormatByteSizeWithSeparator(1536, u","), u"1,5 KB");
    EXPECT_EQ(FormatByteSizeWithSeparator(1025, u","), u"1 KB");
}

TEST(StrUtils, FormatByteSizeUsesTheEnvironmentDefaultLocale) {
    {
        // TScopedEnv sets LC_ALL for this block only, so this check sees the "C" locale with a
        // point.
        Quillmark::Testing::TScopedEnv all("LC_ALL", "C");
        EXPECT_EQ(TStrUtils::FormatByteSize(1536), u"1.5 KB");
    }
#ifdef _WIN32
    GTEST_SKIP() << "the locale below is built for the GNU C library";
#else
    const Quillmark::Testing::TTempDir locales("qm-locale");
    // The test is skipped rather than failed when the German locale cannot be built into the
    // temporary folder.
    if (!Quillmark::Testing::CompileGermanLocale(locales.Path())) {
        GTEST_SKIP() << "localedef could not build de_DE (package locales missing)";
    }
    // The death test matches the child's stderr against the expected text. std::_Exit ends the
    // child at once with status 0, after fprintf has written to stderr, which is not fully
    // buffered.
    const std::string locPath = locales.Path().string();
    // In a child process: glibc keeps what it allocates for a locale loaded from LOCPATH.
    EXPECT_EXIT(
        {
            setenv("LOCPATH", locPath.c_str(), 1);
            setenv("LC_ALL", "de_DE.UTF-8", 1);
            // The process itself stays in the "C" locale; only the environment's default counts.
            const std::u16string text = TStrUtils::FormatByteSize(1536) + u";" +
                                        TStrUtils::FormatByteSize(5000000000) + u";" +
                                        TStrUtils::FormatByteSize(1024);
            std::fprintf(stderr, "<%s>", Utf16ToUtf8(text).c_str());
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "<1,5 KB;4,66 GB;1024 bytes>");
#endif
}

TEST(StrUtils, ColorToWebRGB) {
    struct TCase {
        TColor color;
        bool prefix;
        std::u16string expected;
    };
    // TColor keeps red in the low byte, so 0x0000FF prints as "#FF0000", and the flag only adds
    // "#". Values with clSystemColor set are resolved as system colours first, and index 200 gives
    // black.
    const TCase cases[] = {
        {0x0000FF, true, u"#FF0000"},
        {0x0000FF, false, u"FF0000"},
        {0x0A0B0C, true, u"#0C0B0A"},
        {0x000000, true, u"#000000"},
        {0xFFFFFF, false, u"FFFFFF"},
        {0x00000A, false, u"0A0000"},
        {clSystemColor | 5, true, u"#FFFFFF"},  // window background
        {clSystemColor | 13, true, u"#0078D7"}, // highlight
        {clSystemColor | 200, true, u"#000000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TStrUtils::ColorToWebRGB(c.color, c.prefix), c.expected) << std::hex << c.color;
    }
}

TEST(StrUtils, GetInvertedColor) {
    struct TCase {
        TColor color;
        TColor expected;
    };
    // Each channel gets 0x80 added modulo 256 on its own, so 0xFF becomes 0x7F with no carry into
    // the next byte, and 0x017F80 gives 0x81FF00. A system colour is resolved first: index 8 is
    // black, giving 0x808080.
    const TCase cases[] = {
        {0x000000, 0x808080}, {0x808080, 0x000000},
        {0xFFFFFF, 0x7F7F7F}, {0x0000FF, 0x80807F},          // no carry between channels
        {0x017F80, 0x81FF00}, {clSystemColor | 8, 0x808080}, // window text, black
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TStrUtils::GetInvertedColor(c.color), c.expected) << std::hex << c.color;
    }
}

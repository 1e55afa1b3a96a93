/*
 * Checks the text conversions between UTF-8, UTF-16, code page 1252 and code page 437, along with
 * the memory stream, the attached-archive footer and the zip encryption keys. The UTF tests target
 * the converters' block boundaries: ASCII runs next to multi-byte characters, and invalid bytes or
 * lone surrogates at each offset around an eight-unit run and a 4096-unit block. Invalid input
 * must become U+FFFD rather than vanish.
 */
#include "shared/Text.h"
#include "shared/Attachment.h"
#include "shared/Streams.h"
#include "shared/ZipCrypto.h"

#include <gtest/gtest.h>

#include <vector>

using namespace Quillmark::Shared;
using namespace Quillmark::Platform;

TEST(Text, Utf8RoundTripKeepsAstralCharacters) {
    // One-, two-, three- and four-byte sequences; the last becomes a surrogate pair in UTF-16.
    const std::string utf8 = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    const std::u16string text = Utf8ToUtf16(utf8);
    EXPECT_EQ(text, u"a\u00E9\u20AC\U0001F600");
    EXPECT_EQ(Utf16ToUtf8(text), utf8);
}

// ASCII runs are converted eight at a time: a non-ASCII character or a bad byte at every place
// of such a block, and runs that end short of one, must come out as they would one by one.
TEST(Text, AsciiRunsOfAnyLengthAroundOtherCharacters) {
    // before runs from 0 to 19, so the special characters start at each of the eight offsets
    // within a run at least twice; after, from 0 to 11, does the same for the run that follows
    // them.
    for (std::size_t before = 0; before < 20; ++before) {
        for (std::size_t after = 0; after < 12; ++after) {
            const std::string ascii(before, 'a');
            const std::string tail(after, 'z');
            const std::u16string wide = std::u16string(before, u'a') + u"\u00e9\u65e5\U0001F600" +
                                        std::u16string(after, u'z');
            const std::string utf8 = ascii + "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80" + tail;
            EXPECT_EQ(Utf16ToUtf8(wide), utf8) << before << " " << after;
            EXPECT_EQ(Utf8ToUtf16(utf8), wide) << before << " " << after;
            // A lone 0xFF becomes one U+FFFD, and the ASCII on both sides survives.
            EXPECT_EQ(Utf8ToUtf16(ascii + "\xFF" + tail),
                      std::u16string(before, u'a') + u"\uFFFD" + std::u16string(after, u'z'));
            // A lone low surrogate is written as the three UTF-8 bytes of U+FFFD.
            EXPECT_EQ(
                Utf16ToUtf8(std::u16string(before, u'a') + u'\xDC00' + std::u16string(after, u'z')),
                ascii + "\xEF\xBF\xBD" + tail);
        }
    }
    // The Append forms add to the existing text instead of replacing it.
    std::u16string appended = u"x";
    AppendUtf8AsUtf16(appended, "y\xC3\xA9");
    EXPECT_EQ(appended, u"xy\u00e9");
    std::string narrow = "x";
    AppendUtf16AsUtf8(narrow, u"y\u00e9");
    EXPECT_EQ(narrow, "xy\xC3\xA9");
}

// Conversions write through blocks of 4096 units: a character of two units or several bytes,
// or a bad byte, at each place around a block's end comes out whole, and the length reckoned
// ahead of a conversion is the one it makes.
TEST(Text, CharactersAcrossConversionBlocks) {
    const struct {
        std::u16string Wide;
        std::string Utf8;
    } specials[] = {
        {u"\u00e9", "\xC3\xA9"}, {u"\u65e5", "\xE6\x97\xA5"}, {u"\U0001F600", "\xF0\x9F\x98\x80"},
        {u"\uFFFD", "\xFF"},     {u"\uFFFD", "\xF0\x9F\x98"}, // cut short
    };
    // before runs from 4088 to 4099, putting the special character's first unit anywhere from
    // eight places before the 4096 boundary to three after it; the 5000 trailing units force
    // another block.
    for (std::size_t before = 4088; before < 4100; ++before) {
        const std::u16string head(before, u'a');
        const std::string narrowHead(before, 'a');
        for (const auto& special : specials) {
            const std::u16string wide = head + special.Wide + std::u16string(5000, u'z');
            const std::string utf8 = narrowHead + special.Utf8 + std::string(5000, 'z');
            EXPECT_EQ(Utf8ToUtf16(utf8), wide) << before;
            // The length pass must count replacements and surrogate pairs exactly as the
            // conversion emits them.
            EXPECT_EQ(Utf16LengthOfUtf8(utf8), wide.size()) << before;
        }
        EXPECT_EQ(Utf16ToUtf8(head + u"\U0001F600\u00e9"), narrowHead + "\xF0\x9F\x98\x80\xC3\xA9");
        // A high surrogate followed by a non-surrogate is replaced on its own, and 'b' still
        // follows.
        EXPECT_EQ(Utf16ToUtf8(head + u'\xD800' + u"b"), narrowHead + "\xEF\xBF\xBD" + "b");
    }
    EXPECT_EQ(Utf16LengthOfUtf8(""), 0u);
}

// A truncated sequence gives one U+FFFD and keeps the '(' that cut it short; the two-byte overlong
// form gives one U+FFFD per byte.
TEST(Text, InvalidUtf8IsReplacedNotDropped) {
    EXPECT_EQ(Utf8ToUtf16("a\xC3(b"), u"a\uFFFD(b");
    EXPECT_EQ(Utf8ToUtf16("\xED\xA0\x80"), u"\uFFFD");   // encoded surrogate
    EXPECT_EQ(Utf8ToUtf16("\xC0\xAF"), u"\uFFFD\uFFFD"); // overlong
    EXPECT_FALSE(IsValidUtf8("\xC3"));
    EXPECT_TRUE(IsValidUtf8("caf\xC3\xA9"));
    EXPECT_EQ(Utf16ToUtf8(u"\xD800x"), "\xEF\xBF\xBDx");
}

// Each of the 256 bytes decodes to one unit and encodes back to itself; 0x81 passes through as
// U+0081, and a character outside the code page encodes as '?'.
TEST(Text, Cp1252MapsEveryByteBackToItself) {
    std::string all;
    for (int b = 0; b < 256; ++b) {
        all.push_back(static_cast<char>(b));
    }
    const std::u16string text = Cp1252ToUtf16(all);
    ASSERT_EQ(text.size(), 256u);
    EXPECT_EQ(text[0x80], u'\u20AC');
    EXPECT_EQ(text[0x81], u'\u0081');
    EXPECT_EQ(text[0xE9], u'\u00E9');
    EXPECT_EQ(Utf16ToCp1252(text), all);
    EXPECT_EQ(Utf16ToCp1252(u"\u4E2D"), "?");
}

TEST(Text, Cp437DecodesTheOemTable) {
    EXPECT_EQ(Cp437ToUtf16("\x80\x81\xE1\xFF"), u"\u00C7\u00FC\u00DF\u00A0");
    EXPECT_EQ(Cp437ToUtf16("plain/name.txt"), u"plain/name.txt");
}

// Only ASCII letters fold: É and é differ, and strings of different lengths never match.
TEST(Text, AsciiCaseFoldingLeavesOtherLettersAlone) {
    EXPECT_TRUE(AsciiEqualsIgnoreCase(u"Site/INDEX.html", u"site/index.HTML"));
    EXPECT_FALSE(AsciiEqualsIgnoreCase(u"\u00C9", u"\u00E9"));
    EXPECT_FALSE(AsciiEqualsIgnoreCase(u"a", u"ab"));
}

// Writing after SetPosition overwrites and extends: 9,9,9 at position 1 of 1,2,3 gives 1,9,9,9.
// Reads stop at the end, and seeking 10 back from position 4 clamps to 0.
TEST(MemoryStream, WritesAtThePositionAndGrows) {
    TMemoryStream s;
    s.WriteBytes(std::vector<std::uint8_t>{1, 2, 3});
    s.SetPosition(1);
    s.WriteBytes(std::vector<std::uint8_t>{9, 9, 9});
    EXPECT_EQ(std::vector<std::uint8_t>(s.Bytes().begin(), s.Bytes().end()),
              (std::vector<std::uint8_t>{1, 9, 9, 9}));
    s.SetPosition(2);
    std::uint8_t buf[8];
    EXPECT_EQ(s.Read(buf, sizeof buf), 2u);
    EXPECT_EQ(s.Read(buf, sizeof buf), 0u);
    EXPECT_EQ(s.Seek(-10, TSeekOrigin::Current), 0);
}

// MakeFooter(3) frames the three bytes before it, so the archive is 'PK!' and stripping keeps the
// first three bytes.
TEST(Attachment, FooterFramesTheArchive) {
    std::vector<std::uint8_t> image = {'E', 'L', 'F', 'P', 'K', '!'};
    const auto footer = MakeFooter(3);
    image.insert(image.end(), footer.begin(), footer.end());
    const auto archive = FindAttachedArchive(image);
    ASSERT_TRUE(archive.has_value());
    EXPECT_EQ(std::string(archive->begin(), archive->end()), "PK!");
    EXPECT_EQ(StripAttachment(image).size(), 3u);
}

TEST(Attachment, MissingOrLyingFooterIsNoArchive) {
    std::vector<std::uint8_t> image(40, 'x');
    EXPECT_FALSE(FindAttachedArchive(image).has_value());
    // A footer claiming 1000 bytes in a 40-byte image is rejected; a lone footer claiming zero
    // bytes yields an empty archive, which is distinct from no archive.
    const auto footer = MakeFooter(1000);
    image.insert(image.end(), footer.begin(), footer.end());
    EXPECT_FALSE(FindAttachedArchive(image).has_value());
    const auto zero = MakeFooter(0);
    std::vector<std::uint8_t> zeroImage(zero.begin(), zero.end());
    ASSERT_TRUE(FindAttachedArchive(zeroImage).has_value());
    EXPECT_TRUE(FindAttachedArchive(zeroImage)->empty());
}

TEST(ZipCrypto, EncryptThenDecryptRestoresAndDiffers) {
    std::vector<std::uint8_t> data = {'h', 'e', 'l', 'l', 'o', 0, 255};
    auto copy = data;
    // Encryption and decryption each use a fresh TZipKeys built from the same text.
    TZipKeys(std::string_view("secret")).Encrypt(copy);
    EXPECT_NE(copy, data);
    TZipKeys(std::string_view("secret")).Decrypt(copy);
    EXPECT_EQ(copy, data);
}

/*
 * Checks how settings bytes become lines and how the in-memory store answers queries.
 * DecodeTextLines picks the encoding from a leading byte-order mark: UTF-8, UTF-16 little-endian
 * or UTF-16 big-endian, and code page 1252 when there is no mark. It then splits the text at CR
 * LF, LF or CR and stops at the first NUL. TMemIniFile is filled by LoadFromBytes or SetStrings
 * and read through ReadString, ReadInteger and ReadBool, each of which answers its default when
 * the section or key is not found. Raw, Utf16WithMark and Load only build the byte inputs and
 * loaded stores that the tables feed in.
 */
#include "shared/IniFile.h"
#include "shared/Text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Quillmark::Platform;
using Quillmark::Shared::Utf16ToUtf8;

namespace {

// Copies the bytes unchanged. A string_view built with an explicit length keeps its embedded NULs,
// which the NUL cases depend on.
std::vector<std::uint8_t> Raw(std::string_view bytes) {
    return {bytes.begin(), bytes.end()};
}

// UTF-16 code units laid out with the given byte order, after the matching mark.
std::vector<std::uint8_t> Utf16WithMark(std::u16string_view text, bool bigEndian) {
    // Each code unit is written as two bytes in the chosen order. For example, u'a' (0x0061)
    // becomes 00 61 big-endian and 61 00 little-endian. A character outside the BMP is already two
    // code units in the u16string, so each unit is written on its own.
    std::vector<std::uint8_t> bytes = bigEndian ? Raw("\xFE\xFF") : Raw("\xFF\xFE");
    for (const char16_t c : text) {
        const auto high = static_cast<std::uint8_t>(c >> 8);
        const auto low = static_cast<std::uint8_t>(c & 0xFF);
        bytes.push_back(bigEndian ? high : low);
        bytes.push_back(bigEndian ? low : high);
    }
    return bytes;
}

// Each row gives raw bytes and the exact lines expected, so a label identifies the failing row.
TEST(IniDecode, MarksLineEndsAndNul) {
    using TLines = std::vector<std::u16string>;
    const struct {
        const char* Label;
        std::vector<std::uint8_t> Bytes;
        TLines Lines;
    } cases[] = {
        {"empty", {}, {}},
        {"UTF-8 mark",
         Raw("\xEF\xBB\xBF"
             "a=\xE2\x82\xAC"),
         {u"a=\u20AC"}},
        {"mark alone", Raw("\xEF\xBB\xBF"), {}},
        {"UTF-16 LE", Utf16WithMark(u"a=\u20AC\r\nb", false), {u"a=\u20AC", u"b"}},
        {"UTF-16 BE", Utf16WithMark(u"a=\u20AC\nb", true), {u"a=\u20AC", u"b"}},
        // Without a mark the ANSI code page (1252) holds, even for bytes that are UTF-8.
        {"ANSI", Raw("a=\x80\xE9"), {u"a=\u20AC\u00E9"}},
        {"UTF-8 without mark is ANSI", Raw("a=\xC3\xA9"), {u"a=\u00C3\u00A9"}},
        {"CR LF, LF and CR", Raw("a\r\nb\nc\rd"), {u"a", u"b", u"c", u"d"}},
        {"LF CR is two breaks", Raw("a\n\rb"), {u"a", u"", u"b"}},
        {"empty lines kept", Raw("a\r\n\r\n\nb\r\n"), {u"a", u"", u"", u"b"}},
        {"trailing CR", Raw("a\r"), {u"a"}},
        {"NUL ends the text", Raw(std::string_view("a=1\nb=2\0\nc=3", 13)), {u"a=1", u"b=2"}},
        {"NUL in UTF-16", Utf16WithMark(std::u16string_view(u"a\0b", 3), false), {u"a"}},
        {"odd UTF-16 byte dropped",
         Raw(std::string_view("\xFF\xFE"
                              "a\0b",
                              5)),
         {u"a"}},
    };
    // The rows pin the line rules down. A final break adds no empty line ("trailing CR" gives one
    // line), while inner empty lines survive. LF followed by CR counts as two breaks, not one. A
    // lone trailing byte of UTF-16 text is dropped: FF FE, 'a' 00, 'b' decodes to just u"a".
    for (const auto& c : cases) {
        EXPECT_EQ(DecodeTextLines(c.Bytes), c.Lines) << c.Label;
    }
}

// Narrow text has no mark, so it is read as code page 1252. Plain ASCII therefore passes through
// unchanged.
TMemIniFile Load(std::string_view text) {
    TMemIniFile ini;
    ini.LoadFromBytes(Raw(text));
    return ini;
}

TEST(IniParse, SectionsKeysAndValues) {
    // Rules this text fixes. Blanks and tabs around names and values are trimmed, but quotes are
    // kept. A value is everything after the first '=', so "a=b=c" keeps "b=c". ';' starts a
    // comment but '#' does not. A line without '=' defines no key. "ExtractFileExts=" is present
    // with an empty value, so it answers "" and not the default. A repeated key answers its last
    // value. "[ Other ]" is trimmed inside its brackets. The unclosed "[Quillmark" is no header,
    // so "Broken" stays in Other. A key above every section belongs to none.
    const TMemIniFile ini = Load("Orphan=above every section\r\n"
                                 "[QUILLMARK]\r\n"
                                 "  appwindowwidth   =  1024  \r\n"
                                 "AppTitle=\"Quoted Title\"\r\n"
                                 "Formula=a=b=c\r\n"
                                 "Path=C:\\pages\\index.html\r\n"
                                 "#Hash=not a comment\r\n"
                                 ";AppPassword=secret\r\n"
                                 "\tTabbed\t=\tvalue\t\r\n"
                                 "NoEquals\r\n"
                                 "ExtractFileExts=\r\n"
                                 "Twice=first\r\n"
                                 "Twice=second\r\n"
                                 "[ Other ]\r\n"
                                 "Only=other\r\n"
                                 "[Quillmark\r\n"
                                 "Broken=still Other\r\n");
    const struct {
        const char16_t* Section;
        const char16_t* Key;
        const char16_t* Expected;
    } cases[] = {
        {u"Quillmark", u"AppWindowWidth", u"1024"},
        {u"quillmark", u"APPWINDOWWIDTH", u"1024"},
        {u"Quillmark", u"AppTitle", u"\"Quoted Title\""},
        {u"Quillmark", u"Formula", u"a=b=c"},
        {u"Quillmark", u"Path", u"C:\\pages\\index.html"},
        {u"Quillmark", u"#Hash", u"not a comment"},
        {u"Quillmark", u";AppPassword", u"<default>"},
        {u"Quillmark", u"AppPassword", u"<default>"},
        {u"Quillmark", u"Tabbed", u"value"},
        {u"Quillmark", u"NoEquals", u"<default>"},
        {u"Quillmark", u"ExtractFileExts", u""},
        {u"Quillmark", u"Twice", u"second"},
        {u"Quillmark", u"Orphan", u"<default>"},
        {u"Other", u"Only", u"other"},
        {u"Other", u"Broken", u"still Other"},
        {u"Quillmark", u"Broken", u"<default>"},
        {u"Missing", u"Only", u"<default>"},
    };
    // The first two rows show that section and key names compare without regard to letter case.
    for (const auto& c : cases) {
        EXPECT_EQ(ini.ReadString(c.Section, c.Key, u"<default>"), c.Expected)
            << Utf16ToUtf8(c.Section) << "/" << Utf16ToUtf8(c.Key);
    }
}

// The second [quillmark] shadows the first as a whole. UseTrayIcon exists only in the first one,
// so ReadBool answers its default, false.
TEST(IniParse, OnlyTheLastSectionOfANameIsSearched) {
    const TMemIniFile ini = Load("[Quillmark]\nAppTitle=first\nUseTrayIcon=1\n"
                                 "[Other]\nx=1\n"
                                 "[quillmark]\nAppTitle=second\n");
    EXPECT_EQ(ini.ReadString(u"Quillmark", u"AppTitle", u""), u"second");
    EXPECT_EQ(ini.ReadBool(u"Quillmark", u"UseTrayIcon", false), false);
}

// Names are compared after Unicode upper-casing. "ß" stays one character on both sides, so "Größe"
// matches "GRÖßE".
TEST(IniParse, SectionAndKeyNamesCompareWithUnicodeUpperCasing) {
    TMemIniFile ini;
    ini.SetStrings({u"[\u00DCbersicht]", u"Gr\u00F6\u00DFe=1"});
    EXPECT_EQ(ini.ReadString(u"\u00FcBERSICHT", u"GR\u00D6\u00DFE", u"d"), u"1");
    // Upper-casing goes beyond Latin-1: ÿ (U+00FF) becomes Ÿ (U+0178) and the Cyrillic д becomes
    // Д.
    EXPECT_EQ(UnicodeUpper(u"abc\u00E9\u00FF\u0434"), u"ABC\u00C9\u0178\u0414");
}

// A second load replaces the store's content instead of merging into it, so AppTitle is gone
// afterwards.
TEST(IniParse, LoadingReplacesTheContent) {
    TMemIniFile ini = Load("[Quillmark]\nAppTitle=old\n");
    ini.LoadFromBytes(Raw("[Quillmark]\nIndexPage=new\n"));
    EXPECT_EQ(ini.ReadString(u"Quillmark", u"AppTitle", u"d"), u"d");
    EXPECT_EQ(ini.ReadString(u"Quillmark", u"IndexPage", u"d"), u"new");
}

// A settings text of short lines costs about ten times its size to parse: one beyond the
// bound is refused whole, with a message, and the store keeps what it held.
TEST(IniParse, ATextBeyondTheSizeBoundIsRefused) {
    // Padding with LF to exactly kMaxSettingsTextSize bytes is still read, so the bound itself is
    // allowed.
    std::string text = "[Quillmark]\nAppTitle=kept\n";
    text.resize(kMaxSettingsTextSize, '\n');
    TMemIniFile ini;
    ini.LoadFromBytes(Raw(text));
    EXPECT_EQ(ini.ReadString(u"Quillmark", u"AppTitle", u""), u"kept");

    text = "[Quillmark]\nAppTitle=new\n";
    // The text grows by four-byte lines until it passes the bound, so it ends one to four bytes
    // past it. The message then quotes that exact size.
    while (text.size() <= kMaxSettingsTextSize) {
        text += "k=v\n";
    }
    try {
        ini.LoadFromBytes(Raw(text));
        ADD_FAILURE() << "a text of " << text.size() << " bytes was read";
    } catch (const ESettingsError& e) {
        EXPECT_EQ(std::string(e.what()), "the settings text has " + std::to_string(text.size()) +
                                             " bytes; settings of more than 1024 KiB are not read");
    }
    // The refused load left the earlier content in place.
    EXPECT_EQ(ini.ReadString(u"Quillmark", u"AppTitle", u""), u"kept");
}

TEST(IniParse, TheSameSettingsInEveryEncodingGiveTheSameValues) {
    const std::u16string text =
        u"[Quillmark]\r\nAppTitle=Caf\u00E9 \u20AC\r\nAppWindowWidth=$400\r\n";
    const std::string utf8 = "\xEF\xBB\xBF" + Quillmark::Shared::Utf16ToUtf8(text);
    // The last input is code page 1252, where E9 and 80 decode to é and € as in the ANSI decode
    // row. All four inputs must give the same value, and "$400" read as hexadecimal gives 1024.
    for (const auto& bytes :
         {Raw(utf8), Utf16WithMark(text, false), Utf16WithMark(text, true),
          Raw("[Quillmark]\r\nAppTitle=Caf\xE9 \x80\r\nAppWindowWidth=$400\r\n")}) {
        TMemIniFile ini;
        ini.LoadFromBytes(bytes);
        EXPECT_EQ(ini.ReadString(u"Quillmark", u"AppTitle", u""), u"Caf\u00E9 \u20AC");
        EXPECT_EQ(ini.ReadInteger(u"Quillmark", u"AppWindowWidth", 800), 1024);
    }
}

// Rules the rows fix for ReadInteger: a decimal number with an optional sign, or hexadecimal after
// 0x, 0X or $, within the 32-bit signed range. Anything else, including an empty value, overflow,
// stray characters or "$80000000", which does not wrap to a negative number, answers the default
// 7. ReadBool gives true for any parsed nonzero integer and false for 0. For a value that does not
// parse, it answers its own default.
TEST(IniQueries, IntegersAndBooleans) {
    const struct {
        const char* Value; // nullptr: the key is missing
        std::int32_t FromDefault7;
        bool BoolFromTrue;
        bool BoolFromFalse;
    } cases[] = {
        {nullptr, 7, true, false},
        {"", 7, true, false},
        {"1024", 1024, true, true},
        {"+12", 12, true, true},
        {"-1", -1, true, true},
        {"0", 0, false, false},
        {"2", 2, true, true},
        {"0x400", 1024, true, true},
        {"0X400", 1024, true, true},
        {"$400", 1024, true, true},
        {"$7FFFFFFF", 2147483647, true, true},
        {"$80000000", 7, true, false},
        {"0x", 7, true, false},
        {"0x0", 0, false, false},
        {"$", 7, true, false},
        {"x400", 7, true, false},
        {"2147483647", 2147483647, true, true},
        {"-2147483648", -2147483647 - 1, true, true},
        {"2147483648", 7, true, false},
        {"-2147483649", 7, true, false},
        {"99999999999999999999", 7, true, false},
        {"12px", 7, true, false},
        {"1 2", 7, true, false},
        {"1e3", 7, true, false},
        {"- 1", 7, true, false},
        {"+", 7, true, false},
        {"true", 7, true, false},
        {"yes", 7, true, false},
        {"\xEF\xBC\x91", 7, true, false}, // a full-width digit is no digit
    };
    for (const auto& c : cases) {
        TMemIniFile ini;
        if (c.Value != nullptr) {
            // Values are written as UTF-8 and converted, so the full-width digit row reaches the
            // parser as a single non-ASCII character.
            ini.SetStrings({u"[Quillmark]", u"Key=" + Quillmark::Shared::Utf8ToUtf16(c.Value)});
        }
        const std::string label = c.Value != nullptr ? c.Value : "(missing)";
        EXPECT_EQ(ini.ReadInteger(u"Quillmark", u"Key", 7), c.FromDefault7) << label;
        EXPECT_EQ(ini.ReadBool(u"Quillmark", u"Key", true), c.BoolFromTrue) << label;
        EXPECT_EQ(ini.ReadBool(u"Quillmark", u"Key", false), c.BoolFromFalse) << label;
    }
}

// A store that was never loaded answers every query with its default.
TEST(IniQueries, AnEmptyStoreAnswersEveryDefault) {
    const TMemIniFile ini;
    EXPECT_EQ(ini.ReadString(u"Quillmark", u"AppTheme", u"Windows"), u"Windows");
    EXPECT_EQ(ini.ReadString(u"Quillmark", u"AppTitle", u""), u"");
    EXPECT_EQ(ini.ReadInteger(u"Quillmark", u"AppWindowWidth", 800), 800);
    EXPECT_EQ(ini.ReadBool(u"Quillmark", u"HideJsErrors", true), true);
    EXPECT_EQ(ini.ReadBool(u"Quillmark", u"UseTrayIcon", false), false);
}

} // namespace

/*
 * Exercises the style catalogue: listing and case-insensitive selection through TStylesUtils,
 * preview drawing, the stored definitions with their palettes, and the external style compiler.
 * TRecordingEngine stands in for the drawing engine and records every style applied, error shown
 * and preview drawn, so tests check effects by inspecting its lists. The active style and the
 * engine are global to TStyleManager. For that reason the fixture installs the recorder before
 * each test, then restores the system style and detaches it afterwards, so nothing carries into
 * later tests. The compiler tests write sources into a temporary folder and judge only by the
 * tool's exit status and its output file.
 */
#include "shared/StylesUtils.h"
#include "shared/StyleDefinition.h"
#include "shared/Text.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

using namespace Quillmark::Shared;

namespace {

// Engine that draws nothing real and only records calls, in call order.
class TRecordingEngine : public IStyleEngine {
public:
    // A null style stands for the native look and is recorded as "<native>".
    void ApplyStyle(const TStyleDefinition* style) override {
        Applied.push_back(style ? style->Name : u"<native>");
    }
    void ShowStyleError(std::u16string_view text) override { Errors.emplace_back(text); }
    // Records the style name and caption joined by "|". It returns a bitmap of exactly the
    // requested size filled with one colour, so callers can be checked for the size they asked
    // for.
    TPreviewBitmap DrawPreview(const TStyleDefinition& style, std::u16string_view caption,
                               int width, int height) override {
        Drawn.push_back(style.Name + u"|" + std::u16string(caption));
        TPreviewBitmap bitmap{width, height, {}};
        bitmap.Pixels.assign(static_cast<std::size_t>(width) * height, 0xFF102030u);
        return bitmap;
    }

    std::vector<std::u16string> Applied;
    std::vector<std::u16string> Errors;
    std::vector<std::u16string> Drawn;
};

// Preview target with a fixed 120 by 80 client area that keeps the last picture it was given.
class TTarget : public IPreviewTarget {
public:
    int ClientWidth() const override { return 120; }
    int ClientHeight() const override { return 80; }
    void SetPicture(const TPreviewBitmap& bitmap) override { Picture = bitmap; }
    TPreviewBitmap Picture;
};

class StylesUtils : public ::testing::Test {
protected:
    // TStyleManager keeps this engine pointer, so TearDown must detach it before FEngine is
    // destroyed with the fixture.
    void SetUp() override { TStyleManager::SetEngine(&FEngine); }
    void TearDown() override {
        // The reset comes before detaching so that FEngine receives it, and the next test starts
        // from the system style.
        TStyleManager::TrySetStyle(kSystemStyleName);
        TStyleManager::SetEngine(nullptr);
    }
    TRecordingEngine FEngine;
};

std::string Show(std::u16string_view text) {
    return Utf16ToUtf8(text);
}

// The 34 names GetAvailables must report: "Windows" for the native look, then the 33 stored
// styles. The lower-case spellings "khaki" and "sepia" are part of the catalogue.
const std::vector<std::u16string> kCatalogue = {u"Windows",
                                                u"Amakrits",
                                                u"Amethyst Kamri",
                                                u"Aqua Graphite",
                                                u"Aqua Light Slate",
                                                u"Auric",
                                                u"Blue Graphite",
                                                u"Carbon",
                                                u"Charcoal Dark Slate",
                                                u"Cobalt XEMedia",
                                                u"Cyan Dusk",
                                                u"Cyan Night",
                                                u"Emerald Light Slate",
                                                u"Golden Graphite",
                                                u"Green Graphite",
                                                u"Iceberg Classico",
                                                u"khaki",
                                                u"Lavender Classico",
                                                u"Light Green",
                                                u"Lilac",
                                                u"Metro Black",
                                                u"Metro Blue",
                                                u"Metro Green",
                                                u"Orange",
                                                u"Orange Graphite",
                                                u"Pink",
                                                u"Ruby Graphite",
                                                u"Sapphire Kamri",
                                                u"sepia",
                                                u"Sky",
                                                u"Slate Classico",
                                                u"Smokey Quartz Kamri",
                                                u"Turquoise Gray",
                                                u"Yellow Graphite"};

} // namespace

TEST_F(StylesUtils, CatalogueHoldsTheThirtyFourNamesWithTheirStoredHeaders) {
    std::vector<std::u16string> names;
    TStylesUtils::GetAvailables(names, false);
    ASSERT_EQ(names.size(), 34u);
    EXPECT_EQ(names.front(), u"Windows");
    EXPECT_EQ(std::set<std::u16string>(names.begin(), names.end()),
              std::set<std::u16string>(kCatalogue.begin(), kCatalogue.end()));

    // There is one stored resource per style except "Windows", which has no stored definition.
    ASSERT_EQ(StoredStyles().size(), 33u);
    for (const auto& stored : StoredStyles()) {
        std::string error;
        const auto style = DecodeStyleDefinition(stored.Bytes, &error);
        ASSERT_TRUE(style) << stored.ResourceName << ": " << error;
        EXPECT_EQ(style->Version, u"1.0");
        // The resource is named after the style, in capitals and without blanks.
        std::string expected;
        // For "Metro Blue", for example, the expected resource name is "METROBLUE".
        for (char16_t c : style->Name) {
            if (c != u' ') {
                expected += static_cast<char>(AsciiUpper(c));
            }
        }
        EXPECT_EQ(stored.ResourceName, expected);
    }
}

TEST_F(StylesUtils, SortedListIgnoresCaseAndUnsortedStartsWithWindows) {
    std::vector<std::u16string> sorted;
    TStylesUtils::GetAvailables(sorted, true);
    ASSERT_EQ(sorted.size(), 34u);
    // Order is checked on ASCII lower case, so capitals must not sort ahead of lower-case names.
    EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        return AsciiLower(a) < AsciiLower(b);
    }));
    // "khaki" and "sepia" are lower case and must not sink below every capital.
    const auto khaki = std::find(sorted.begin(), sorted.end(), u"khaki");
    ASSERT_NE(khaki, sorted.end());
    EXPECT_EQ(*(khaki - 1), u"Iceberg Classico");
    EXPECT_EQ(*(khaki + 1), u"Lavender Classico");
    EXPECT_EQ(sorted.back(), u"Yellow Graphite");

    // The list is filled afresh: the leftover entry must be gone, leaving exactly 34 names.
    std::vector<std::u16string> unsorted{u"left over"};
    TStylesUtils::GetAvailables(unsorted, false);
    ASSERT_EQ(unsorted.size(), 34u);
    EXPECT_EQ(unsorted.front(), u"Windows");
}

TEST_F(StylesUtils, TrySetStyleFindsNamesWithoutRegardToCase) {
    struct TCase {
        std::u16string given;
        std::u16string active;
    };
    // Lookup ignores case, but GetActiveTheme reports the catalogue's own spelling. Choosing
    // "Windows" applies the null style, which is recorded as "<native>".
    const TCase cases[] = {
        {u"metro blue", u"Metro Blue"}, {u"KHAKI", u"khaki"},
        {u"Khaki", u"khaki"},           {u"SMOKEY quartz KAMRI", u"Smokey Quartz Kamri"},
        {u"windows", u"Windows"},       {u"Sepia", u"sepia"},
    };
    for (const auto& c : cases) {
        TStylesUtils::TrySetStyle(c.given, true);
        EXPECT_EQ(TStylesUtils::GetActiveTheme(), c.active) << Show(c.given);
        ASSERT_FALSE(FEngine.Applied.empty());
        EXPECT_EQ(FEngine.Applied.back(), c.active == u"Windows" ? u"<native>" : c.active);
    }
    EXPECT_TRUE(FEngine.Errors.empty());
}

TEST_F(StylesUtils, UnknownOrEmptyNameKeepsTheActiveStyleAndReportsWhenAsked) {
    TStylesUtils::TrySetStyle(u"Cyan Night", true);
    const auto appliedBefore = FEngine.Applied.size();

    // A leading blank or an extra word is neither trimmed nor matched partially, and the empty
    // name is refused as well. Each failure goes through ShowStyleError with the name quoted, and
    // "Cyan Night" stays active.
    const std::u16string unknown[] = {u"Cyan Nights", u"", u" Carbon", u"Windows 10"};
    for (const auto& name : unknown) {
        TStylesUtils::TrySetStyle(name, true);
        ASSERT_FALSE(FEngine.Errors.empty());
        EXPECT_EQ(FEngine.Errors.back(), u"Style '" + name + u"' not found");
        EXPECT_EQ(TStylesUtils::GetActiveTheme(), u"Cyan Night");
    }
    EXPECT_EQ(FEngine.Errors.size(), 4u);

    // With reporting off, an unknown name is dropped silently: no error, no apply, and the active
    // style is unchanged.
    TStylesUtils::TrySetStyle(u"nothing", false);
    EXPECT_EQ(FEngine.Errors.size(), 4u);
    EXPECT_EQ(FEngine.Applied.size(), appliedBefore);
    EXPECT_EQ(TStylesUtils::GetActiveTheme(), u"Cyan Night");
}

TEST_F(StylesUtils, ActiveStyleReachesAnEngineInstalledLater) {
    // With no engine the choice is still stored. Installing an engine later applies the stored
    // style to it once, immediately.
    TStyleManager::SetEngine(nullptr);
    TStylesUtils::TrySetStyle(u"auric", true);
    EXPECT_EQ(TStylesUtils::GetActiveTheme(), u"Auric");
    TRecordingEngine late;
    TStyleManager::SetEngine(&late);
    ASSERT_EQ(late.Applied.size(), 1u);
    EXPECT_EQ(late.Applied[0], u"Auric");
    // FEngine is put back so that TearDown's reset reaches it rather than the local engine, which
    // dies when the test ends.
    TStyleManager::SetEngine(&FEngine);
}

TEST_F(StylesUtils, PreviewNeedsTheExactStoredName) {
    // Previews look names up by exact spelling, so "metro blue" fails. "Windows" has no stored
    // definition and is refused with its own message.
    TTarget target;
    try {
        TStylesUtils::DrawThemePreview(u"Windows", target);
        FAIL() << "no error for the native look";
    } catch (const EStyleError& e) {
        EXPECT_EQ(e.Message(), u"Not available \"Windows\" preview.");
    }
    EXPECT_THROW(TStylesUtils::DrawThemePreview(u"metro blue", target), EStyleError);
    EXPECT_THROW(TStylesUtils::DrawThemePreview(u"Nowhere", target), EStyleError);
    EXPECT_TRUE(FEngine.Drawn.empty());

    // On success the engine draws the style, captioned with its own name, at the target's client
    // size. The active style and the applied list stay untouched.
    TStylesUtils::DrawThemePreview(u"Metro Blue", target);
    ASSERT_EQ(FEngine.Drawn.size(), 1u);
    EXPECT_EQ(FEngine.Drawn[0], u"Metro Blue|Metro Blue");
    EXPECT_EQ(target.Picture.Width, 120);
    EXPECT_EQ(target.Picture.Height, 80);
    EXPECT_EQ(TStylesUtils::GetActiveTheme(), u"Windows");
    EXPECT_TRUE(FEngine.Applied.empty());
}

// Every text of a style is drawn on one of its backgrounds; each pair must read at 4.5:1.
TEST(StyleCatalogue, BodyTextContrastOfEveryPalette) {
    // Each text key is paired with every background it can be drawn on. Both values must parse as
    // colours before the ratio is taken.
    const std::pair<const char16_t*, std::vector<const char16_t*>> pairs[] = {
        {u"window_fg", {u"window_bg"}},
        {u"title_fg", {u"title_bg", u"title_bg2"}},
        {u"button_fg", {u"button_bg", u"button_bg2", u"button_hover_bg"}},
        {u"base_fg", {u"base_bg"}},
        {u"selected_fg", {u"selected_bg"}},
        {u"menu_fg", {u"menu_bg"}},
        {u"tooltip_fg", {u"tooltip_bg"}},
    };
    ASSERT_EQ(TStyleManager::Catalogue().size(), 33u);
    for (const auto& style : TStyleManager::Catalogue()) {
        for (const auto& [fgKey, bgKeys] : pairs) {
            const auto fg = ParseColor(style.Value(fgKey));
            ASSERT_TRUE(fg) << Show(style.Name) << " " << Show(fgKey);
            for (const auto* bgKey : bgKeys) {
                const auto bg = ParseColor(style.Value(bgKey));
                ASSERT_TRUE(bg) << Show(style.Name) << " " << Show(bgKey);
                EXPECT_GE(ContrastRatio(*fg, *bg), 4.5)
                    << Show(style.Name) << ": " << Show(fgKey) << " on " << Show(bgKey);
            }
        }
        // The sheet uses the palette it was stored with.
        EXPECT_NE(style.Css.find(u"@define-color qm_window_bg " +
                                 std::u16string(style.Value(u"window_bg")) + u";"),
                  std::u16string::npos)
            << Show(style.Name);
        // A leftover "${" would be a placeholder that was never filled in.
        EXPECT_EQ(style.Css.find(u"${"), std::u16string::npos) << Show(style.Name);
    }
}

// A style's look is keyed by window background, title background and accent together, so two
// styles may share any one of these but not all three.
TEST(StyleCatalogue, PalettesAreDistinct) {
    std::set<std::u16string> looks;
    for (const auto& style : TStyleManager::Catalogue()) {
        std::u16string look(style.Value(u"window_bg"));
        look += style.Value(u"title_bg");
        look += style.Value(u"accent");
        looks.insert(look);
    }
    EXPECT_EQ(looks.size(), TStyleManager::Catalogue().size());
}

TEST(StyleDefinition, ContrastRatioMatchesKnownValues) {
    // Black on white gives the largest ratio, 21. "#777" on white comes to about 4.48, just under
    // the 4.5 the catalogue needs. Equal colours give 1 whatever the hex case. ParseColor needs a
    // leading "#" followed by three or six hex digits.
    EXPECT_NEAR(ContrastRatio(*ParseColor(u"#000000"), *ParseColor(u"#ffffff")), 21.0, 1e-9);
    EXPECT_NEAR(ContrastRatio(*ParseColor(u"#777"), *ParseColor(u"#ffffff")), 4.48, 0.01);
    EXPECT_NEAR(ContrastRatio(*ParseColor(u"#0063b1"), *ParseColor(u"#0063B1")), 1.0, 1e-9);
    EXPECT_FALSE(ParseColor(u"0063b1"));
    EXPECT_FALSE(ParseColor(u"#0063b"));
    EXPECT_FALSE(ParseColor(u"#00g3b1"));
}

TEST(StyleDefinition, RoundTripAndDamagedInput) {
    TStyleDefinition style;
    style.Name = u"Probe \u00e9";
    style.Version = u"1.0";
    style.Author = u"A";
    style.Url = u"https://example.org/";
    style.Palette = {{u"window_bg", u"#123456"}, {u"radius", u"3"}};
    style.Css = u"window { color: red; }";
    // Email is left unset and must come back empty.
    const auto bytes = EncodeStyleDefinition(style);
    // Encoded data starts with the 12-byte text header "QM_STYLE 1.0".
    ASSERT_EQ(std::string(bytes.begin(), bytes.begin() + 12), "QM_STYLE 1.0");

    const auto back = DecodeStyleDefinition(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Name, style.Name);
    EXPECT_EQ(back->Email, u"");
    EXPECT_EQ(back->Url, style.Url);
    EXPECT_EQ(back->Palette, style.Palette);
    EXPECT_EQ(back->Css, style.Css);

    // Every truncation and a flipped byte in each position are refused or decoded, never a crash.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
        // Every shorter prefix, down to zero bytes, must be refused.
        EXPECT_FALSE(DecodeStyleDefinition(std::span(bytes).first(n))) << n;
        auto damaged = bytes;
        // XOR with 0x5A changes the byte at each position in turn. A refusal must come with a
        // non-empty error text.
        damaged[n] ^= 0x5A;
        std::string error;
        const auto decoded = DecodeStyleDefinition(damaged, &error);
        if (!decoded) {
            EXPECT_FALSE(error.empty());
        }
    }

    TStyleDefinition empty;
    EXPECT_FALSE(DecodeStyleDefinition(EncodeStyleDefinition(empty))); // no name
}

namespace {

namespace fs = std::filesystem;

// Runs the build's style compiler over a folder of sources; its exit status.
int CompileStyles(const fs::path& folder, const fs::path& output) {
#ifdef _WIN32
    // cmd.exe takes double quotes, and the whole line once more in quotes of its own.
    const std::string command = "\"\"" + std::string(QM_BINARY_DIR) + "/quillmark-stylec.exe\" \"" +
                                output.string() + "\" \"" + folder.string() + "\" 2>NUL\"";
#else
    // Paths are wrapped in single quotes for the shell, and the tool's stderr is discarded.
    // std::system returns the shell's status, which callers test only for zero or non-zero.
    const std::string command = std::string(QM_BINARY_DIR) + "/quillmark-stylec '" +
                                output.string() + "' '" + folder.string() + "' 2>/dev/null";
#endif
    return std::system(command.c_str());
}

void WriteFile(const fs::path& path, const std::string& text) {
    // Parent folders are created first. Binary mode keeps "\n" unchanged on every platform, and
    // the temporary stream is flushed and closed at the end of the statement.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Builds a complete source: the header lines, every palette key set to #102030, then the accent
// and a radius of 2. An empty accent leaves the accent line out, giving a source that lacks that
// colour.
std::string Source(const std::string& name, const std::string& accent) {
    std::string text = "name = " + name + "\nversion = 1.0\nfamily = flat\n[palette]\n";
    for (const char* key :
         {"window_bg",     "window_fg", "border",        "title_bg",      "title_bg2",
          "title_fg",      "button_bg", "button_bg2",    "button_fg",     "button_hover_bg",
          "button_border", "base_bg",   "base_fg",       "selected_bg",   "selected_fg",
          "menu_bg",       "menu_fg",   "scroll_trough", "scroll_slider", "tooltip_bg",
          "tooltip_fg"}) {
        text += std::string(key) + " = #102030\n";
    }
    if (!accent.empty()) {
        text += "accent = " + accent + "\n";
    }
    return text + "radius = 2\n";
}

} // namespace

TEST(StyleCompiler, RefusesIncompleteOrAmbiguousSources) {
    const Quillmark::Testing::TTempDir scratch("qm-stylec");
    const fs::path& folder = scratch.Path();
    // The two sheets refer to ${radius} and @qm_accent, both of which every complete source
    // defines.
    WriteFile(folder / "families/base.css", "window { border-radius: ${radius}px; }\n");
    WriteFile(folder / "families/flat.css", "button { color: @qm_accent; }\n");
    const fs::path output = folder / "out.cpp";

    WriteFile(folder / "ONE.style", Source("One", "#abcdef"));
    ASSERT_EQ(CompileStyles(folder, output), 0);
    std::ifstream in(output);
    const std::string generated((std::istreambuf_iterator<char>(in)), {});
    // The generated code must map "ONE" to the first generated style.
    EXPECT_NE(generated.find("{\"ONE\", kStyle0}"), std::string::npos);

    struct TCase {
        const char* what;
        std::string source;
    };
    // Each bad source overwrites the same file, so only one faulty file sits beside ONE.style at a
    // time. The name "ONE" clashes with "One" because names are compared without regard to case.
    const TCase bad[] = {
        {"missing colour", Source("Two", "")},
        {"bad colour", Source("Two", "#abcdeg")},
        {"same name in other case", Source("ONE", "#abcdef")},
        {"no version", "name = Two\n[palette]\n"},
    };
    for (const auto& c : bad) {
        WriteFile(folder / "TWO.style", c.source);
        EXPECT_NE(CompileStyles(folder, output), 0) << c.what;
    }
    // With the bad file gone, the sources are valid again, so the failure that follows comes only
    // from ${margin}, a value no source defines.
    fs::remove(folder / "TWO.style");
    WriteFile(folder / "families/base.css", "window { margin: ${margin}px; }\n");
    EXPECT_NE(CompileStyles(folder, output), 0) << "unknown value in a sheet";
}

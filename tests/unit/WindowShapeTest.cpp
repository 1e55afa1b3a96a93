/*
 * Tests for how the reader's window is shaped from settings: what each border style implies, the
 * window read from a [Quillmark] INI section with its defaults, the publication icon taken from an
 * archive entry, and clamping a size between stored limits. Settings builds the in-memory INI that
 * each test reads. TEntryArchive stands in for the archive, serving named entries and letting
 * chosen ones fail after writing partial bytes.
 */
#include "runtime/WindowShape.h"

#include "runtime/ExeHtmlSite.h"
#include "shared/IniFile.h"
#include "shared/Streams.h"
#include "shared/ZipEntryReader.h"
#include "shared/ZipFile.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using namespace Quillmark;
using namespace Quillmark::Runtime;

namespace {

// The keys are placed under the section header, so an empty list gives a section with no keys and
// every field falls back to its default.
Platform::TMemIniFile Settings(const std::vector<std::u16string>& keys) {
    std::vector<std::u16string> lines{u"[Quillmark]"};
    lines.insert(lines.end(), keys.begin(), keys.end());
    Platform::TMemIniFile ini;
    ini.SetStrings(lines);
    return ini;
}

// The first flag is false only for None, the second is true only for the two sizeable styles, and
// the kind follows the dialog and tool styles.
TEST(WindowShapeTest, BorderStylesAndWhatTheyMean) {
    struct TCase {
        TFormBorderStyle Style;
        TBorderTraits Traits;
    };
    const TCase cases[] = {
        {TFormBorderStyle::None, {false, false, TWindowKind::Normal}},
        {TFormBorderStyle::Single, {true, false, TWindowKind::Normal}},
        {TFormBorderStyle::Sizeable, {true, true, TWindowKind::Normal}},
        {TFormBorderStyle::Dialog, {true, false, TWindowKind::Dialog}},
        {TFormBorderStyle::ToolWindow, {true, false, TWindowKind::Tool}},
        {TFormBorderStyle::SizeToolWin, {true, true, TWindowKind::Tool}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BorderTraits(c.Style), c.Traits) << static_cast<int>(c.Style);
    }
}

TEST(WindowShapeTest, NoSettingsGiveTheDefaultWindow) {
    TWindowShape expected;
    expected.Width = 800;
    expected.Height = 600;
    // Without a width or height key, the window is 800x600 with the stored limits, a sizeable
    // border and a centred position.
    const auto shape = ReadWindowShape(Settings({}));
    EXPECT_EQ(shape, expected);
    EXPECT_EQ(shape.Limits, kStoredConstraints);
    EXPECT_EQ(shape.Border, TFormBorderStyle::Sizeable);
    EXPECT_TRUE(shape.Centred());
}

TEST(WindowShapeTest, SettingsFillEveryField) {
    // AppBorderStyle is read as an index in the enum's order, so 4 gives ToolWindow.
    // AppWindowOrder=1 keeps the window above others, and the title also serves as the tray hint.
    const auto shape =
        ReadWindowShape(Settings({u"AppTitle=Field Guide", u"UseTrayIcon=1", u"AppWindowWidth=1024",
                                  u"AppWindowHeight=700", u"AppBorderStyle=4", u"AppWindowOrder=1",
                                  u"AppWindowMinWidth=500", u"AppWindowMaxHeight=900"}));
    EXPECT_EQ(shape.Title, u"Field Guide");
    EXPECT_EQ(shape.TrayHint, u"Field Guide");
    EXPECT_TRUE(shape.TrayIcon);
    EXPECT_EQ(shape.Width, 1024);
    EXPECT_EQ(shape.Height, 700);
    EXPECT_EQ(shape.Limits, (TSizeConstraints{500, 0, 200, 900}));
    EXPECT_EQ(shape.Border, TFormBorderStyle::ToolWindow);
    EXPECT_TRUE(shape.KeepAbove);
    EXPECT_FALSE(shape.Maximized);
    EXPECT_TRUE(shape.Centred());
}

// AppWindowStyle=1 maximises the window, and the border, order and limit keys are then not read; a
// width of 100 still comes back as 300.
TEST(WindowShapeTest, MaximisedReadsNoBorderOrderOrLimits) {
    const auto shape =
        ReadWindowShape(Settings({u"AppWindowStyle=1", u"AppWindowOrder=1", u"AppBorderStyle=0",
                                  u"AppWindowMaxWidth=250", u"AppWindowWidth=100"}));
    EXPECT_TRUE(shape.Maximized);
    EXPECT_FALSE(shape.Centred());
    EXPECT_FALSE(shape.KeepAbove);
    EXPECT_EQ(shape.Border, TFormBorderStyle::Sizeable);
    EXPECT_EQ(shape.Limits, kStoredConstraints);
    EXPECT_EQ(shape.Width, 300);
}

// An archive of named entries, some of which fail to extract.
class TEntryArchive final : public Platform::IArchive {
public:
    // Entry contents by name; an entry listed in Failures fails before these are looked at.
    std::map<std::u16string, std::string> Entries;
    std::map<std::u16string, Platform::TZipResult> Failures;

    int FindFile(std::u16string_view name) const override {
        return Entries.count(std::u16string(name)) ? 0 : -1;
    }
    // The result is dropped, since this signature returns nothing.
    void ExtractToStream(std::u16string_view name, Shared::TStream& target) const override {
        TryExtractToStream(name, target);
    }
    Platform::TZipResult TryExtractToStream(std::u16string_view name,
                                            Shared::TStream& target) const override {
        if (const auto failure = Failures.find(std::u16string(name)); failure != Failures.end()) {
            // Bytes are written before the failure is reported, so a test sees whether a caller
            // keeps a half-extracted stream.
            target.Write("partial", 7);
            return failure->second;
        }
        const auto found = Entries.find(std::u16string(name));
        if (found == Entries.end()) {
            return Platform::TZipResult::NotFound;
        }
        target.Write(found->second.data(), found->second.size());
        return Platform::TZipResult::Ok;
    }
    // Access by index, entry sizes and entry readers are never served; only extraction by name is
    // exercised.
    Platform::TZipResult Extract(int, Shared::TStream&) const override {
        return Platform::TZipResult::NotFound;
    }
    std::uint64_t EntrySize(int) const override { return 0; }
    std::unique_ptr<Platform::TZipEntryReader>
    OpenEntry(int, Platform::TZipResult& result) const override {
        result = Platform::TZipResult::NotFound;
        return nullptr;
    }
};

TEST(WindowShapeTest, TheIconIsTheBooksOwnEntryOrNothing) {
    TEntryArchive archive;
    EXPECT_TRUE(PublicationIconBytes(archive).empty());
    // The explicit length keeps the embedded zero byte, where a C-string constructor would stop.
    archive.Entries[std::u16string(kIconEntry)] = std::string("\x89PNG\r\n\x1a\n\0\x01", 10);
    const auto bytes = PublicationIconBytes(archive);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), std::string("\x89PNG\r\n\x1a\n\0\x01", 10));
    // A damaged entry shows no half picture.
    archive.Failures[std::u16string(kIconEntry)] = Platform::TZipResult::CrcMismatch;
    // Failures is checked before Entries, so the entry is still present but its extraction now
    // fails after writing partial bytes.
    EXPECT_TRUE(PublicationIconBytes(archive).empty());
}

} // namespace

// What a host keeps the reader's resizing within: the limits as the settings left them.
TEST(ConstrainedSizeTest, LimitsOfZeroOrLessAreNotRead) {
    struct TCase {
        int Size, Minimum, Maximum, Expected;
    };
    // A limit of 0 or less is skipped. With no maximum, 500 stays 500; 100 is raised to the
    // minimum of 300; 900 drops to the maximum of 800; limits of -5 leave 100 alone. Both bounds
    // are inclusive.
    const TCase cases[] = {
        {500, 300, 0, 500}, {100, 300, 0, 300},   {900, 300, 800, 800}, {100, 0, 800, 100},
        {100, -5, -5, 100}, {800, 300, 800, 800}, {300, 300, 800, 300},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Quillmark::Runtime::ConstrainedSize(c.Size, c.Minimum, c.Maximum), c.Expected)
            << c.Size << " within " << c.Minimum << ".." << c.Maximum;
    }
}

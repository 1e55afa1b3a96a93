/*
 * Exercises the runtime's start from a program file that carries a zip archive after its image,
 * followed by a footer from Platform::MakeFooter. The fixture writes such files into a temporary
 * folder and starts the site with a fixed pass phrase. It records every message box in FShown and
 * ends the site after each test, so Runtime::AppHtmlSite never carries over. The tests cover
 * reading settings and pages, falling back to defaults, an empty archive, damaged or missing
 * files, an oversized settings text and the footer's size check.
 */
#include "runtime/ExeHtmlSite.h"
#include "BridgeDoubles.h"
#include "ZipFixtures.h"
#include "shared/Attachment.h"
#include "shared/Streams.h"
#include "tools/pack/ZipWriter.h"

#include <gtest/gtest.h>

using namespace Quillmark;
using namespace QmTest;

namespace {

// Written into every archive built by Archive unless another is given, and passed to the start. An
// archive written under another phrase cannot have its entries extracted.
constexpr std::string_view kPass = "ExeHtmlSite-test-pass-phrase-0123456";

// One message shown through the start's callback: its text and its caption.
struct TShown {
    std::u16string Text;
    std::u16string Caption;
};

class ExeHtmlSiteTest : public ::testing::Test {
protected:
    // After this call AppHtmlSite is nullptr again, as the first test checks, so a site started by
    // one test is not seen by the next.
    void TearDown() override { Runtime::ExeHtmlSiteEnd(); }

    // A stand-in runtime image with the archive and footer after it, as the packer writes.
    std::string Program(const TBytes& archive, bool withFooter = true) {
        // Leading bytes that imitate the start of an executable; the archive is located from the
        // footer at the end, not from this prefix.
        TBytes image = Bytes("\x7F"
                             "ELF stand-in runtime image");
        image.insert(image.end(), archive.begin(), archive.end());
        // Without the footer the archive cannot be found; the "no footer" case relies on this.
        if (withFooter) {
            const auto footer = Platform::MakeFooter(archive.size());
            image.insert(image.end(), footer.begin(), footer.end());
        }
        // The counter gives every program its own file, so a test that builds several does not
        // overwrite one with the next.
        const std::string path = FFolder / ("program" + std::to_string(++FPrograms));
        WriteFile(path, image);
        return path;
    }

    // Builds the archive in memory: each entry's Load returns the captured bytes, and
    // WriteZipArchive writes all entries under passphrase into a vector sink whose bytes are
    // returned.
    static TBytes Archive(const std::vector<std::pair<std::string, TBytes>>& files,
                          std::string_view passphrase = kPass) {
        std::vector<Tools::TZipSourceEntry> entries;
        for (const auto& [name, data] : files) {
            Tools::TZipSourceEntry entry;
            entry.Name = name;
            entry.Load = [data] { return data; };
            entries.push_back(entry);
        }
        Tools::TVectorSink sink;
        Tools::WriteZipArchive(entries, passphrase, sink);
        return sink.Bytes;
    }

    // Every message the start shows is appended to FShown, so tests can check both that exactly
    // one was shown and that none was.
    Runtime::TSiteStartResult Start(const std::string& path) {
        return Runtime::ExeHtmlSiteStartFromFile(
            path, kPass, [this](std::u16string_view text, std::u16string_view caption) {
                FShown.push_back({std::u16string(text), std::u16string(caption)});
            });
    }

    TTempFolder FFolder;
    int FPrograms = 0;
    std::vector<TShown> FShown;
};

// The settings are found whatever the case of the section and key: "[quillmark]" matches
// kSettingsSection and "appwindowwidth" is read as AppWindowWidth. CRLF lines are accepted, and
// 0x400 reads as 1024. A missing key gives the caller's default, so height stays 600. FindFile
// matches the page name regardless of case.
TEST_F(ExeHtmlSiteTest, OpensThePublicationAndItsSettings) {
    const auto start = Start(Program(Archive({
        {"qm-config", Bytes("[quillmark]\r\nAppTitle = Book\r\nappwindowwidth=0x400\r\n")},
        {"site/index.html", Bytes("<h1>Hi</h1>")},
    })));
    ASSERT_TRUE(start.Started) << start.Message;
    ASSERT_NE(Runtime::AppHtmlSite, nullptr);
    EXPECT_TRUE(FShown.empty());
    const auto& ini = Runtime::AppHtmlSite->IniFile();
    EXPECT_EQ(ini.ReadString(Runtime::kSettingsSection, u"AppTitle", u""), u"Book");
    EXPECT_EQ(ini.ReadInteger(Runtime::kSettingsSection, u"AppWindowWidth", 800), 1024);
    EXPECT_EQ(ini.ReadInteger(Runtime::kSettingsSection, u"AppWindowHeight", 600), 600);
    const auto& zip = Runtime::AppHtmlSite->ZipFile();
    EXPECT_EQ(zip.FindFile(u"SITE/Index.html"), 1);
    Shared::TMemoryStream page;
    zip.ExtractToStream(u"site/index.html", page);
    EXPECT_EQ(TBytes(page.Bytes().begin(), page.Bytes().end()), Bytes("<h1>Hi</h1>"));

    Runtime::ExeHtmlSiteEnd();
    EXPECT_EQ(Runtime::AppHtmlSite, nullptr);
}

// Two programs: one with no qm-config entry at all, one whose qm-config was written under another
// pass phrase. Both must start without a message and read only defaults, so the hidden title and
// tray setting must not appear.
TEST_F(ExeHtmlSiteTest, WithoutUsableSettingsEverySettingTakesItsDefault) {
    const std::string programs[] = {
        Program(Archive({{"site/index.html", Bytes("x")}})),
        // Settings under another pass phrase cannot be extracted; that is not reported.
        Program(Archive({{"qm-config", Bytes("[Quillmark]\nAppTitle=Hidden\nUseTrayIcon=1\n")}},
                        "Some-other-pass-phrase-of-36-letters!")),
    };
    for (const auto& program : programs) {
        const auto start = Start(program);
        ASSERT_TRUE(start.Started) << start.Message;
        const auto& ini = Runtime::AppHtmlSite->IniFile();
        EXPECT_EQ(ini.ReadString(Runtime::kSettingsSection, u"AppTheme", u"Windows"), u"Windows");
        EXPECT_EQ(ini.ReadString(Runtime::kSettingsSection, u"AppTitle", u""), u"");
        EXPECT_EQ(ini.ReadInteger(Runtime::kSettingsSection, u"AppWindowWidth", 800), 800);
        EXPECT_EQ(ini.ReadInteger(Runtime::kSettingsSection, u"AppWindowHeight", 600), 600);
        EXPECT_FALSE(ini.ReadBool(Runtime::kSettingsSection, u"UseTrayIcon", false));
    }
}

// Program({}) attaches a zero-length archive with its footer. Unlike the damaged files below, this
// shows exactly one message box and ends with exit code 0.
TEST_F(ExeHtmlSiteTest, AnEmptyArchiveShowsTheMessageAndEndsWithExitCodeZero) {
    const auto start = Start(Program({}));
    EXPECT_FALSE(start.Started);
    EXPECT_EQ(start.ExitCode, 0);
    ASSERT_EQ(FShown.size(), 1u);
    EXPECT_EQ(FShown[0].Text, u"This is not a valid Windows application");
    EXPECT_EQ(FShown[0].Caption, u"Error");
    EXPECT_EQ(Runtime::AppHtmlSite, nullptr);
}

TEST_F(ExeHtmlSiteTest, AMissingOrUnreadableArchiveEndsWithAMessage) {
    const TBytes good = Archive({{"qm-config", Bytes("[Quillmark]\n")}});
    // In order: no footer, a footer over bytes that are no zip, an archive missing its last byte,
    // a path that does not exist, a folder, and an empty path.
    const std::string cases[] = {
        Program(good, false),                                 // no footer
        Program(Bytes("not a zip archive at all, honestly")), // footer over garbage
        Program(TBytes(good.begin(), good.end() - 1)),        // end record cut short
        FFolder / "does-not-exist",
        FFolder.Path(), // a folder
        "",
    };
    // Each must fail with a nonzero code and a one-line message, show no dialog and leave
    // AppHtmlSite unset.
    for (const auto& path : cases) {
        const auto start = Start(path);
        EXPECT_FALSE(start.Started) << path;
        EXPECT_NE(start.ExitCode, 0) << path;
        EXPECT_FALSE(start.Message.empty()) << path;
        EXPECT_EQ(start.Message.find('\n'), std::string::npos) << path;
        EXPECT_EQ(Runtime::AppHtmlSite, nullptr) << path;
    }
    EXPECT_TRUE(FShown.empty());
}

// Short lines cost about ten times their size to parse (64 MiB took 707 MB) at every start.
// Refused on the size the archive gives, before anything is extracted: the program does not
// start with defaults, which would drop an access password among them.
TEST_F(ExeHtmlSiteTest, AnOversizedSettingsTextEndsWithAMessage) {
    // The text begins with a password, so refusing the whole start rather than falling back to
    // defaults matters. The resize pads it with newlines to one byte past kMaxSettingsTextSize.
    // The message must name the settings and the limit as 1024 KiB.
    TBytes settings = Bytes("[Quillmark]\nAppPassword=secret\n");
    settings.resize(Platform::kMaxSettingsTextSize + 1, '\n');
    const auto start = Start(Program(Archive({{"qm-config", settings}})));
    EXPECT_FALSE(start.Started);
    EXPECT_EQ(start.ExitCode, 1);
    EXPECT_NE(start.Message.find("settings"), std::string::npos) << start.Message;
    EXPECT_NE(start.Message.find("1024 KiB"), std::string::npos) << start.Message;
    EXPECT_EQ(Runtime::AppHtmlSite, nullptr);
    EXPECT_TRUE(FShown.empty());
}

// A footer claiming 1000 archive bytes behind only 7 image bytes is no archive: nothing is found
// and stripping keeps the whole image. With a real 3-byte archive, the archive is found exactly,
// and stripping leaves the 7 bytes of "runtime".
TEST_F(ExeHtmlSiteTest, AFooterThatClaimsMoreThanTheFileIsNoArchive) {
    TBytes image = Bytes("runtime");
    const auto footer = Platform::MakeFooter(1000);
    image.insert(image.end(), footer.begin(), footer.end());
    EXPECT_FALSE(Platform::FindAttachedArchive(image).has_value());
    EXPECT_EQ(Platform::StripAttachment(image).size(), image.size());

    const TBytes archive = Bytes("zip");
    TBytes program = Bytes("runtime");
    program.insert(program.end(), archive.begin(), archive.end());
    const auto realFooter = Platform::MakeFooter(archive.size());
    program.insert(program.end(), realFooter.begin(), realFooter.end());
    const auto found = Platform::FindAttachedArchive(program);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(TBytes(found->begin(), found->end()), archive);
    EXPECT_EQ(Platform::StripAttachment(program).size(), 7u);
}

// The start without a file reads the running executable. The test binary has no archive attached,
// so it fails with "No publication archive" and shows nothing through the recording dialogs.
TEST_F(ExeHtmlSiteTest, TheTestProgramItselfCarriesNoArchive) {
    Tests::TRecordingDialogs dialogs;
    const auto start = Runtime::ExeHtmlSiteStart(dialogs);
    EXPECT_FALSE(start.Started);
    EXPECT_NE(start.ExitCode, 0);
    EXPECT_NE(start.Message.find("No publication archive"), std::string::npos) << start.Message;
    EXPECT_TRUE(dialogs.Messages.empty());
}

} // namespace

#include "runtime/Program.h"
#include "BridgeDoubles.h"
#include "ZipFixtures.h"
#include "runtime/CommandLine.h"
#include "runtime/SealPin.h"
#include "shared/Attachment.h"
#include "shared/FileSystem.h"
#include "shared/FolderArchive.h"
#include "shared/TemporalFiles.h"
#include "shared/Text.h"
#include "tools/pack/ZipWriter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <stdexcept>

using namespace Quillmark;
using namespace QmTest;

namespace {

constexpr std::string_view kPass = "RunProgram-test-pass-phrase-0123456789";
constexpr std::string_view kIdOne = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kIdTwo = "fedcba9876543210fedcba9876543210";

std::u16string U(const std::string& text) {
    return Shared::Utf8ToUtf16(text);
}

// The folder path as the runtime joins it: name by name, each followed by the delimiter.
std::u16string Folder(std::u16string path, std::initializer_list<std::u16string_view> names) {
    // A delimiter is added between names only where the path does not already end in one, and
    // always once at the end. For "/t/data" with quillmark and x this gives "/t/data/quillmark/x/"
    // (with / as the delimiter). path must not be empty, since its last character is read.
    for (const auto name : names) {
        if (!Shared::IsPathDelimiter(path.back())) {
            path += Shared::kPathDelimiter;
        }
        path += name;
    }
    return path + Shared::kPathDelimiter;
}

// Serves a folder on disk as the preview's archive, with empty settings. Its page-files folder is
// preview-files under the home it is given.
class TPreviewDouble final : public Runtime::IPreviewBook {
public:
    explicit TPreviewDouble(const std::string& folder) : FArchive(folder) {}
    const Platform::IArchive& Archive() const override { return FArchive; }
    const Platform::TMemIniFile& Settings() const override { return FSettings; }
    std::u16string PageFilesFolder(std::u16string_view home) const override {
        return Folder(std::u16string(home), {u"preview-files"});
    }

private:
    Platform::TFolderArchive FArchive;
    Platform::TMemIniFile FSettings;
};

// Records what the start order asks of the host, and what the program looks like while the
// main window runs.
class TRecordingHost final : public Runtime::IProgramHost {
public:
    Shared::IDialogService& Dialogs() override { return FDialogs; }
    Shared::IApplicationHost& ApplicationHost() override { return FApplicationHost; }
    Shared::IShell& Shell() override { return FShell; }
    Shared::ISoundPlayer& SoundPlayer() override { return FSoundPlayer; }
    void StartFailed(const std::string& message) override {
        Calls.push_back("failed");
        Failure = message;
    }
    std::unique_ptr<Runtime::IPreviewBook> OpenPreview() override {
        Calls.push_back("preview");
        if (PreviewFails) {
            throw std::runtime_error("no such folder");
        }
        // An empty PreviewFolder gives a null book, a host without a preview. PreviewFails gives
        // an exception instead.
        return PreviewFolder.empty() ? nullptr : std::make_unique<TPreviewDouble>(PreviewFolder);
    }
    bool AcceptBook(std::u16string_view) override {
        Calls.push_back("accept");
        return Accept;
    }
    Runtime::TReaderHomes ReaderHomes() override { return Homes; }
    bool FolderWritable(const std::u16string&) override { return Writable; }
    std::span<const std::u16string_view> SystemFolders() override { return {}; }
    bool StartEngine(const Runtime::TEngineStart& start) override {
        Calls.push_back("engine");
        Engine = start;
        return EngineStarts;
    }
    void EndEngine() override {
        Calls.push_back("end-engine");
        // Records whether the book's site is still open at the moment the engine ends.
        SiteAtEngineEnd = Runtime::AppHtmlSite != nullptr;
    }
    // The snapshot is taken here because the globals are cleared once RunProgram returns. ZipFile
    // is either the book's archive or the preview's.
    int RunMainWindow(Runtime::TMainFormContext context, Runtime::IPreviewBook* preview) override {
        Calls.push_back("window");
        Context = std::move(context);
        PreviewArchive = preview ? &preview->Archive() : nullptr;
        SiteOpen = Runtime::AppHtmlSite != nullptr;
        TemporalFiles = Shared::AppTemporalFiles != nullptr;
        if (Context->ZipFile != nullptr) {
            PageFound = Context->ZipFile->FindFile(u"site/index.html") >= 0;
        }
        return ExitCode;
    }

    // Homes through ExitCode steer the start and are set before Run; Calls and the fields after it
    // record what happened.
    Runtime::TReaderHomes Homes;
    bool Writable = false;
    bool Accept = true;
    bool EngineStarts = true;
    bool PreviewFails = false;
    std::string PreviewFolder;
    int ExitCode = 0;

    std::vector<std::string> Calls;
    std::string Failure;
    Runtime::TEngineStart Engine;
    std::optional<Runtime::TMainFormContext> Context;
    const Platform::IArchive* PreviewArchive = nullptr;
    bool SiteOpen = false;
    bool TemporalFiles = false;
    bool PageFound = false;
    bool SiteAtEngineEnd = false;

private:
    Tests::TRecordingDialogs FDialogs;
    Tests::TRecordingApplicationHost FApplicationHost;
    Tests::TRecordingShell FShell;
    Tests::TRecordingSoundPlayer FSoundPlayer;
};

class RunProgramTest : public ::testing::Test {
protected:
    // Both reader homes lie inside a fresh temporary folder, so each test starts with no page
    // files.
    RunProgramTest() { FHost.Homes = {U(FFolder / "data"), U(FFolder / "cache")}; }

    // A stand-in runtime image at path with the book's archive after it, as the packer writes.
    static void WriteBook(const std::string& path, std::optional<std::string_view> id) {
        // Every book carries a config and one page. A qm-id entry, with a trailing newline, is
        // added only when id is given, and it decides whether the folders are named by identity or
        // by file name.
        std::vector<std::pair<std::string, TBytes>> files = {
            {"qm-config", Bytes("[Quillmark]\r\nAppTitle=Book\r\n")},
            {"site/index.html", Bytes("<h1>Hi</h1>")},
        };
        if (id) {
            files.emplace_back("qm-id", Bytes(std::string(*id) + "\n"));
        }
        std::vector<Tools::TZipSourceEntry> entries;
        for (const auto& [name, data] : files) {
            Tools::TZipSourceEntry entry;
            entry.Name = name;
            // The loader captures its own copy of the entry's bytes.
            entry.Load = [data] { return data; };
            entries.push_back(entry);
        }
        Tools::TVectorSink sink;
        Tools::WriteZipArchive(entries, kPass, sink);
        // The image only begins with MZ and is not a real runtime. The footer after the zip
        // records the zip's size.
        TBytes image = Bytes("MZ stand-in runtime image");
        image.insert(image.end(), sink.Bytes.begin(), sink.Bytes.end());
        const auto footer = Platform::MakeFooter(sink.Bytes.size());
        image.insert(image.end(), footer.begin(), footer.end());
        WriteFile(path, image);
    }

    // Argument 0 is the program path, as on a real command line. StartSite opens the archive from
    // the file with kPass, and its callback does nothing with the two texts it is given.
    int Run(const std::string& path, std::vector<std::string> arguments = {}) {
        Runtime::TProgramStart start;
        start.ProgramPath = U(path);
        arguments.insert(arguments.begin(), path);
        start.Arguments = arguments;
        start.StartSite = [path] {
            return Runtime::ExeHtmlSiteStartFromFile(
                path, kPass, [](std::u16string_view, std::u16string_view) {});
        };
        return Runtime::RunProgram(FHost, start);
    }

    std::u16string Data(std::initializer_list<std::u16string_view> names) const {
        return Folder(FHost.Homes.Data, names);
    }

    TTempFolder FFolder;
    TRecordingHost FHost;
};

TEST_F(RunProgramTest, TheBooksIdentityNamesItsFoldersWhateverTheProgramFileIsCalled) {
    WriteBook(FFolder / "a/Book", kIdOne);
    WriteBook(FFolder / "b/Renamed copy", kIdOne);
    WriteBook(FFolder / "c/Book", kIdTwo);
    WriteBook(FFolder / "d/Book", std::nullopt);
    const std::u16string one = u"book-" + U(std::string(kIdOne));
    const std::u16string two = u"book-" + U(std::string(kIdTwo));
    struct TCase {
        std::string Program;
        std::u16string EngineData;
        std::u16string EngineCache;
        std::u16string PageFiles;
    } cases[] = {
        {"a/Book", Data({u"quillmark", one, u"engine"}),
         Folder(FHost.Homes.Cache, {u"quillmark", one}), Data({u"quillmark", one, u"files"})},
        // A renamed copy keeps the book's folders.
        {"b/Renamed copy", Data({u"quillmark", one, u"engine"}),
         Folder(FHost.Homes.Cache, {u"quillmark", one}), Data({u"quillmark", one, u"files"})},
        // Another book of the same file name has folders of its own.
        {"c/Book", Data({u"quillmark", two, u"engine"}),
         Folder(FHost.Homes.Cache, {u"quillmark", two}), Data({u"quillmark", two, u"files"})},
        // Without an identity the engine keeps its own folder and pages the file's name.
        {"d/Book", u"", u"", Data({u"quillmark", u"Book"})},
    };
    // Calls and Context are reset for each case, so a case that never reaches the window cannot
    // pass on the previous case's context.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Program);
        FHost.Calls.clear();
        FHost.Context.reset();
        EXPECT_EQ(Run(FFolder / c.Program), 0);
        ASSERT_TRUE(FHost.Context.has_value());
        EXPECT_EQ(FHost.Engine.DataFolder, c.EngineData);
        EXPECT_EQ(FHost.Engine.CacheFolder, c.EngineCache);
        EXPECT_EQ(FHost.Context->UserDataDir, c.PageFiles);
        // ProgramDir follows the file's own folder, while the identity folders are shared by a and
        // b.
        EXPECT_EQ(FHost.Context->ProgramDir, Runtime::FolderOfPath(U(FFolder / c.Program)));
    }
}

TEST_F(RunProgramTest, ABookInAWritableFolderKeepsItsPageFilesBesideItself) {
    WriteBook(FFolder / "portable/Book", kIdOne);
    // A writable folder makes UserDataDir empty, which keeps page files beside the book.
    FHost.Writable = true;
    EXPECT_EQ(Run(FFolder / "portable/Book"), 0);
    ASSERT_TRUE(FHost.Context.has_value());
    EXPECT_EQ(FHost.Context->UserDataDir, u"");
    // The engine's storage is the reader's, wherever the book lies.
    EXPECT_EQ(FHost.Engine.DataFolder,
              Data({u"quillmark", u"book-" + U(std::string(kIdOne)), u"engine"}));
}

TEST_F(RunProgramTest, ABookWithAnIdentityTakesOverThePageFilesOfItsFileName) {
    WriteBook(FFolder / "a/Book", kIdOne);
    // Leaves a file where a book named Book without an identity keeps its page files.
    WriteFile(FFolder / "data/quillmark/Book/notes.txt", Bytes("kept"));
    EXPECT_EQ(Run(FFolder / "a/Book"), 0);
    const std::u16string files = Data({u"quillmark", u"book-" + U(std::string(kIdOne)), u"files"});
    EXPECT_EQ(ReadFile(Shared::Utf16ToUtf8(files) + "notes.txt"), Bytes("kept"));
    // The old folder is gone, so the files were moved rather than copied.
    EXPECT_FALSE(std::filesystem::exists(FFolder / "data/quillmark/Book"));
}

TEST_F(RunProgramTest, TheModulesRunAroundTheMainWindowAndEndAfterIt) {
    WriteBook(FFolder / "a/Book", kIdOne);
    // The main window's return value becomes RunProgram's exit code.
    FHost.ExitCode = 5;
    EXPECT_EQ(Run(FFolder / "a/Book", {"--one", "two"}), 5);
    // There is no "preview" step because the file carries a book. The engine starts after the book
    // is accepted and ends after the window closes.
    EXPECT_EQ(FHost.Calls, (std::vector<std::string>{"accept", "engine", "window", "end-engine"}));
    EXPECT_TRUE(FHost.SiteOpen);
    EXPECT_TRUE(FHost.TemporalFiles);
    EXPECT_TRUE(FHost.PageFound);
    // The engine ends before the book it reads from is closed.
    EXPECT_TRUE(FHost.SiteAtEngineEnd);
    // Both globals are cleared after the window and the engine have ended.
    EXPECT_EQ(Runtime::AppHtmlSite, nullptr);
    EXPECT_EQ(Shared::AppTemporalFiles, nullptr);
    EXPECT_TRUE(FHost.Engine.MediaRoute.starts_with("http://127.0.0.1:"))
        << FHost.Engine.MediaRoute;
    ASSERT_TRUE(FHost.Context.has_value());
    // The program path comes first, followed by the arguments, all converted to UTF-16.
    EXPECT_EQ(FHost.Context->CommandLine,
              (std::vector<std::u16string>{U(FFolder / "a/Book"), u"--one", u"two"}));
    EXPECT_NE(FHost.Context->Dialogs, nullptr);
    EXPECT_NE(FHost.Context->Shell, nullptr);
    EXPECT_NE(FHost.Context->SoundPlayer, nullptr);
    EXPECT_NE(FHost.Context->ApplicationHost, nullptr);
    EXPECT_NE(FHost.Context->IniFile, nullptr);
}

TEST_F(RunProgramTest, AStartThatFailsEndsBeforeTheMainWindowWithItsExitCode) {
    WriteBook(FFolder / "a/Book", kIdOne);
    WriteFile(FFolder / "plain", Bytes("MZ a runtime without any book"));
    // An ExitCode of -1 means any non-zero code, as checked below. "plain" has no book, and the
    // host has no preview because PreviewFolder is empty, so the start fails. A refused book ends
    // with kSealKeyChangedExitCode before any engine call, and an engine that fails to start gives
    // 1.
    struct TCase {
        const char* Name;
        std::string Program;
        bool Accept;
        bool EngineStarts;
        int ExitCode;
        std::vector<std::string> Calls;
    } cases[] = {
        {"no book attached", "plain", true, true, -1, {"preview", "failed"}},
        {"the seal's key changed",
         "a/Book",
         false,
         true,
         Runtime::kSealKeyChangedExitCode,
         {"accept"}},
        {"no engine", "a/Book", true, false, 1, {"accept", "engine"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        FHost.Calls.clear();
        FHost.Accept = c.Accept;
        FHost.EngineStarts = c.EngineStarts;
        const int code = Run(FFolder / c.Program);
        if (c.ExitCode >= 0) {
            EXPECT_EQ(code, c.ExitCode);
        } else {
            EXPECT_NE(code, 0);
        }
        EXPECT_EQ(FHost.Calls, c.Calls);
        // Every failing path also releases the site and the temporary files.
        EXPECT_EQ(Runtime::AppHtmlSite, nullptr);
        EXPECT_EQ(Shared::AppTemporalFiles, nullptr);
    }
    // Only the first case calls StartFailed, so Failure holds its message.
    EXPECT_FALSE(FHost.Failure.empty());
}

TEST_F(RunProgramTest, AProgramWithoutABookShowsTheAuthorsFolderWhenTheHostHasOne) {
    WriteFile(FFolder / "plain", Bytes("MZ a runtime without any book"));
    WriteFile(FFolder / "folder/site/index.html", Bytes("<h1>Hi</h1>"));
    // The author's folder serves the site/index.html written above as the preview.
    FHost.PreviewFolder = FFolder / "folder";
    EXPECT_EQ(Run(FFolder / "plain"), 0);
    EXPECT_EQ(FHost.Calls, (std::vector<std::string>{"preview", "engine", "window", "end-engine"}));
    ASSERT_NE(FHost.PreviewArchive, nullptr);
    ASSERT_TRUE(FHost.Context.has_value());
    // The window receives the very archive object the preview book exposes.
    EXPECT_EQ(FHost.Context->ZipFile, FHost.PreviewArchive);
    EXPECT_TRUE(FHost.PageFound);
    // Both the program folder and the user-data folder are the preview's page-files folder under
    // the data home, and the engine gets no data folder.
    EXPECT_EQ(FHost.Context->ProgramDir, Data({u"preview-files"}));
    EXPECT_EQ(FHost.Context->UserDataDir, Data({u"preview-files"}));
    EXPECT_EQ(FHost.Engine.DataFolder, u"");

    FHost.Calls.clear();
    // The exception thrown by OpenPreview is passed to StartFailed as the failure message, and the
    // run exits with code 1.
    FHost.PreviewFails = true;
    EXPECT_EQ(Run(FFolder / "plain"), 1);
    EXPECT_EQ(FHost.Calls, (std::vector<std::string>{"preview", "failed"}));
    EXPECT_EQ(FHost.Failure, "no such folder");
}

} // namespace

// The main window's page services against a temporary program folder and an archive packed
// with zip at test time (with the project's writer on Windows), with recording doubles for the
// shell, the sound player and dialogs.
#include "BridgeDoubles.h"
#include "Environment.h"
#include "TempDir.h"

#include "runtime/CommandLine.h"
#include "runtime/MainForm.h"
#include "runtime/PageFiles.h"
#include "shared/BrowserJs.h"
#include "shared/FileSystem.h"
#include "shared/GlobalMainForm.h"
#include "shared/JsConstants.h"
#include "shared/Passphrase.h"
#include "shared/TemporalFiles.h"
#include "shared/Text.h"
#include "shared/ZipFile.h"
#include "tools/pack/ZipWriter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include "platform/win32/WidePath.h"

#include <windows.h>

#include <aclapi.h>
#include <shellapi.h>
#else
#include "platform/gio/GioShell.h"

#include <glib.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace Quillmark::Tests {
namespace {

namespace fs = std::filesystem;
using Runtime::TMainForm;
using Runtime::TMainFormContext;
using Shared::EScriptError;
using Shared::Utf16ToUtf8;
using Shared::Utf8ToUtf16;

// Short form of the UTF-8 to UTF-16 conversion, used for paths and expected messages throughout.
std::u16string U(const std::string& text) {
    return Utf8ToUtf16(text);
}

// Binary mode keeps CR LF pairs and mark bytes exactly as stored. A file that cannot be opened
// reads as an empty string.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes the parent folders first. Binary mode stops Windows from turning "\n" into CR LF.
void WriteText(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The system's words for an error, as the services put them after a file name: the POSIX
// error's or the Windows error's.
#ifdef _WIN32
#define SYSTEM_REASON(posixError, windowsError) Platform::Win32::ErrorOf(windowsError).Text
#else
// The words that strerror gives for the POSIX error, converted to UTF-16 so they can be compared
// with service messages.
#define SYSTEM_REASON(posixError, windowsError) U(std::strerror(posixError))
#endif

// Text that a regular expression matches literally.
std::string Literal(const std::string& text) {
    // Puts a backslash before each regex metacharacter; "$&" stands for the matched character. For
    // example, "a.b" becomes "a\.b". Temporary paths can hold dots and other such characters.
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

#ifdef _WIN32
// A private file on Windows: its access list lets no one in but the user (and the system
// itself, which Wine adds to every file).
void ExpectPrivate(const std::string& path, unsigned /*posixMode*/) {
    // Reads the file's access list, takes the current user's SID from the process token, then
    // walks the entries. Every allowing entry must name the user or LocalSystem, and at least one
    // must name the user.
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(Platform::Win32::WidePath(U(path)).c_str(), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl, nullptr,
                                    &descriptor),
              DWORD(ERROR_SUCCESS))
        << path;
    HANDLE token = nullptr;
    unsigned char user[256];
    DWORD length = 0;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, user, sizeof user, &length));
    CloseHandle(token);
    const PSID userSid = reinterpret_cast<TOKEN_USER*>(user)->User.Sid;
    ACL_SIZE_INFORMATION size{};
    ASSERT_NE(acl, nullptr) << path;
    ASSERT_TRUE(GetAclInformation(acl, &size, sizeof size, AclSizeInformation));
    bool userAllowed = false;
    for (DWORD i = 0; i < size.AceCount; ++i) {
        void* ace = nullptr;
        ASSERT_TRUE(GetAce(acl, i, &ace));
        const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        // Only allowing entries can let an account in, so deny entries and other types are
        // skipped.
        if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) {
            continue;
        }
        // The SID of an allowing entry starts at its SidStart field.
        const PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        userAllowed = userAllowed || EqualSid(sid, userSid);
        EXPECT_TRUE(EqualSid(sid, userSid) || IsWellKnownSid(sid, WinLocalSystemSid))
            << path << ": access entry " << i << " lets another account in";
    }
    EXPECT_TRUE(userAllowed) << path;
    // The descriptor owns the access list read above, so freeing it ends the use of acl.
    LocalFree(descriptor);
}
#else
mode_t ModeOf(const std::string& path) {
    struct stat info {};
    // lstat reads a link's own mode and not its target's. The 07777 mask drops the file-type bits
    // but keeps the setuid, setgid and sticky bits.
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// A private file here: its mode, 0600 or 0700 for programs.
void ExpectPrivate(const std::string& path, unsigned mode) {
    // The mode must match exactly, so any extra group or other bit fails the check.
    EXPECT_EQ(ModeOf(path), mode) << path;
}
#endif

std::vector<std::string> FolderNames(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(folder)) {
        names.push_back(item.path().filename().string());
    }
    // Sorted because directory order is unspecified, which lets the tests compare against fixed
    // lists.
    std::sort(names.begin(), names.end());
    return names;
}

#ifndef _WIN32
// Runs a program with the arguments in the folder; the exit status.
int RunProgram(const std::vector<std::string>& args, const std::string& folder) {
    // The child builds a NUL-terminated argv, moves into the folder, and execvp searches PATH for
    // argv[0]. Exit code 127 means that chdir or exec failed. The parent reports -1 when the child
    // did not exit normally.
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        if (::chdir(folder.c_str()) == 0) {
            ::execvp(argv[0], argv.data());
        }
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The arguments a parameter text becomes when it is split as a shell splits words.
std::vector<std::string> SplitLikeShell(const std::u16string& text) {
    int argc = 0;
    char** argv = nullptr;
    std::vector<std::string> args;
    // Uses GLib's shell-word rules. Text that g_shell_parse_argv refuses gives an empty vector.
    if (g_shell_parse_argv(Utf16ToUtf8(text).c_str(), &argc, &argv, nullptr)) {
        args.assign(argv, argv + argc);
        g_strfreev(argv);
    }
    return args;
}
#else
// The arguments a started program finds in the parameter text (CommandLineToArgvW's rules).
std::vector<std::string> SplitLikeShell(const std::u16string& text) {
    // A dummy program name goes first because CommandLineToArgvW parses the first token by
    // different rules. Index 0 is skipped below. Copying char16_t into wchar_t unit by unit works
    // because wchar_t has 16 bits on Windows.
    const std::wstring line = L"program.exe " + std::wstring(text.begin(), text.end());
    int count = 0;
    wchar_t** items = CommandLineToArgvW(line.c_str(), &count);
    std::vector<std::string> args;
    for (int i = 1; items != nullptr && i < count; ++i) {
        args.push_back(Utf16ToUtf8(Platform::Win32::FromWide(items[i])));
    }
    LocalFree(items);
    return args;
}
#endif

// Writes its argument count and arguments to $QM_SERVICES_OUT, complete or not at all.
constexpr const char* kReportingScript =
    "#!/bin/sh\n"
    "{ printf '%s\\n' \"$#\"; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; } "
    "> \"$QM_SERVICES_OUT.part\" && mv \"$QM_SERVICES_OUT.part\" \"$QM_SERVICES_OUT\"\n";

#ifndef _WIN32
// What a started program reported; waits for it to end, up to a bound far beyond any start.
std::optional<std::string> AwaitReport(const std::string& path) {
    // Polls 1000 times, 20 ms apart, which is about twenty seconds. The script renames its .part
    // file into place, so a file that exists is complete.
    for (int i = 0; i < 1000; ++i) {
        if (fs::exists(path)) {
            return ReadText(path);
        }
        ::usleep(20000);
    }
    return std::nullopt;
}
#endif

// Changes the current folder and restores it on destruction, so an early return from a failed
// assertion still restores it.
class TCurrentFolder {
public:
    explicit TCurrentFolder(const std::string& folder) : FSaved(fs::current_path()) {
        fs::current_path(folder);
    }
    ~TCurrentFolder() { fs::current_path(FSaved); }

private:
    fs::path FSaved;
};

// The archive is built once per suite and kept as bytes in ArchiveBytes. Each test then gets fresh
// program, temporary and work folders, a TZipFile over those bytes, its own TTemporalFiles
// installed as AppTemporalFiles, and a form rooted at "docs".
class MainFormServicesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The staging folder goes away when SetUpTestSuite returns; only the archive bytes outlive
        // it.
        const Testing::TTempDir stagingDir("qm-services");
        const std::string staging = stagingDir.Path().string();
        // Files are staged under docs/, so entry names begin with the root name "docs" that
        // MakeForm gives the form.
        for (const auto& [name, text] : ArchiveFiles()) {
            WriteText(staging + "/docs/" + name, text);
        }
        WriteText(staging + "/docs/bad.wav", "RIFF bad sound");
        WriteText(staging + "/docs/bad.exe", "bad program");
#ifdef _WIN32
        // No zip program here: the project's writer, and the entries that must not be read
        // spoilt as another pass phrase spoils them, in the check byte of their encryption
        // header.
        std::vector<Tools::TZipSourceEntry> entries;
        // The bad entries come first, so their names appear in their local headers before any
        // later occurrence. Local headers precede the central directory.
        for (const std::string name : {"bad.wav", "bad.exe"}) {
            const std::string text = ReadText(staging + "/docs/" + name);
            entries.push_back({"docs/" + name, {}, Tools::kArchiveAttribute, [text] {
                                   return std::vector<std::uint8_t>(text.begin(), text.end());
                               }});
        }
        for (const auto& [name, text] : ArchiveFiles()) {
            entries.push_back({"docs/" + name, {}, Tools::kArchiveAttribute, [text] {
                                   return std::vector<std::uint8_t>(text.begin(), text.end());
                               }});
        }
        Tools::TVectorSink sink;
        Tools::TZipWriterOptions options;
        options.Threads = 1;
        Tools::WriteZipArchive(entries, Platform::ArchivePassphrase(), sink, options);
        std::vector<std::uint8_t>& bytes = sink.Bytes;
        for (const std::string name : {"docs/bad.wav", "docs/bad.exe"}) {
            // The first of the bad entries' names is in their local header.
            const auto at = std::search(bytes.begin(), bytes.end(), name.begin(), name.end());
            ASSERT_NE(at, bytes.end());
            // A ZIP local file header has 30 fixed bytes before the name.
            const std::size_t header = std::size_t(at - bytes.begin()) - 30;
            // Bytes 28 and 29 of the header hold the extra field's length, little-endian.
            const std::size_t extra = bytes[header + 28] | std::size_t(bytes[header + 29]) << 8;
            // The encryption header starts right after the name and the extra field.
            bytes[header + 30 + name.size() + extra + 11] ^= 0xFF;
        }
        // Kept on the heap so it outlives this scope; TearDownTestSuite frees it.
        ArchiveBytes = new std::vector<std::uint8_t>(std::move(bytes));
#else
        const std::string archive = staging + "/archive.zip";
        const std::string passphrase(Platform::ArchivePassphrase());
        // Runs in the staging folder so that entry names start with "docs/". The first pass adds
        // everything except bad.* under the archive pass phrase. The second pass adds the two bad
        // files to the same archive under a different phrase.
        ASSERT_EQ(
            RunProgram({"zip", "-q", "-r", "-P", passphrase, archive, "docs", "-x", "docs/bad.*"},
                       staging),
            0);
        // Entries under another pass phrase cannot be read: the archive's failure case.
        ASSERT_EQ(RunProgram({"zip", "-q", "-P", "another pass phrase", archive, "docs/bad.wav",
                              "docs/bad.exe"},
                             staging),
                  0);
        const std::string bytes = ReadText(archive);
        ArchiveBytes = new std::vector<std::uint8_t>(bytes.begin(), bytes.end());
#endif
    }
    static void TearDownTestSuite() {
        delete ArchiveBytes;
        ArchiveBytes = nullptr;
    }

    // Both archive builders share this list. run.sh holds the reporting script, so archive copies
    // of it can actually be started by the real-shell test.
    static std::vector<std::pair<std::string, std::string>> ArchiveFiles() {
        return {
            {"both.txt", "archive both"},
            {"only.txt", "archive only\r\n"},
            {"tools/setup.exe", "archive setup program"},
            {"song.mp3", "ID3 archive song"},
            {"sound.wav", "RIFF archive sound WAVE"},
            {"viewer.bin", "archive viewer program"},
            {"data.txt", "archive data"},
            {"install.exe", "archive install program"},
            {"run.sh", kReportingScript},
            {"my file.txt", "archive file with blanks"},
            // Removing the root name "docs" from this entry's address leaves "..".
            {".docs./escape.exe", "archive escape program"},
        };
    }

    // The program folder shares both.txt, sound.wav and tools/setup.exe with the archive, so
    // lookup order can be observed. ponly.wav, sub/inner.txt, tools/my.exe and viewer.sh exist
    // only on disk, and given.txt lies outside the program folder. Every folder path ends in "/",
    // so appending a name gives a path.
    void SetUp() override {
        RootDir = std::make_unique<Testing::TTempDir>("qm-services");
        Root = RootDir->Path().string();
        ProgramDir = Root + "/program/";
        TempDir = Root + "/temp/";
        WorkDir = Root + "/work/";
        for (const std::string& folder : {ProgramDir, TempDir, WorkDir}) {
            fs::create_directories(folder);
        }
        WriteText(ProgramDir + "both.txt", "disk both");
        WriteText(ProgramDir + "sound.wav", "RIFF disk sound WAVE");
        WriteText(ProgramDir + "ponly.wav", "RIFF program-folder sound WAVE");
        WriteText(ProgramDir + "sub/inner.txt", "disk inner");
        WriteText(ProgramDir + "tools/setup.exe", "disk setup program");
        WriteText(ProgramDir + "tools/my.exe", "disk my program");
        WriteText(ProgramDir + "viewer.sh", "disk viewer program");
        WriteText(WorkDir + "given.txt", "disk given");
        Zip = std::make_unique<Platform::TZipFile>(*ArchiveBytes, Platform::ArchivePassphrase());
        // The form's services register their temporary copies with AppTemporalFiles. Pointing it
        // at this test's store lets the tests inspect what was registered; TearDown restores the
        // saved pointer.
        SavedTemporalFiles = Shared::AppTemporalFiles;
        Temporal = std::make_unique<Shared::TTemporalFiles>(std::chrono::milliseconds(1),
                                                            std::chrono::milliseconds(50));
        Shared::AppTemporalFiles = Temporal.get();
        Form = MakeForm(u"docs");
    }

    void TearDown() override {
        // The form goes first, before the temporary-files store it registers with is destroyed.
        Form.reset();
        Shared::AppTemporalFiles = SavedTemporalFiles;
        Temporal.reset();
        RootDir.reset(); // after the temporary files it holds are deleted
    }

    // Every form gets the recording dialogs and sound player, the archive, and the given shell or
    // else the recording one. The command line's first item is the program path. The root name,
    // title and temporary folder are set after construction. The title is the caption expected on
    // message dialogs. An empty userDataDir means there is no per-user folder.
    std::unique_ptr<TMainForm> MakeForm(std::u16string rootDir, Shared::IShell* shell = nullptr,
                                        std::u16string userDataDir = {}) {
        TMainFormContext context;
        context.Dialogs = &Dialogs;
        context.Shell = shell != nullptr ? shell : &Shell;
        context.SoundPlayer = &Sound;
        context.ZipFile = Zip.get();
        context.CommandLine = {U(ProgramDir + "reader")};
        context.ProgramDir = U(ProgramDir);
        context.UserDataDir = std::move(userDataDir);
        auto form = std::make_unique<TMainForm>(std::move(context));
        form->FAppRootDir = std::move(rootDir);
        form->FAppTitle = u"Sample Book";
        form->FTemporalDir = U(TempDir);
        return form;
    }

    // The temporary copies made so far, by name.
    std::vector<std::string> TemporalCopies() const {
        return FolderNames(TempDir);
    }

    // The last path component, so a copy's generated name can be matched against a pattern.
    static std::string NameOf(const std::u16string& path) {
        return fs::path(Utf16ToUtf8(path)).filename().string();
    }

    static inline std::vector<std::uint8_t>* ArchiveBytes = nullptr;
    std::unique_ptr<Testing::TTempDir> RootDir;
    std::string Root, ProgramDir, TempDir, WorkDir;
    TRecordingShell Shell;
    TRecordingSoundPlayer Sound;
    TRecordingDialogs Dialogs;
    std::unique_ptr<Platform::TZipFile> Zip;
    Shared::TTemporalFiles* SavedTemporalFiles = nullptr;
    std::unique_ptr<Shared::TTemporalFiles> Temporal;
    std::unique_ptr<TMainForm> Form;
};

// Ten ASCII letters, a dot and a lowercase extension: the name form of the temporary copies
// checked below.
const std::regex kCopyName("[A-Za-z]{10}\\.[a-z]+");

// Lookup order is an absolute path, then the program folder, then the archive. Leading, trailing
// and doubled slashes are ignored. Archive names match in any letter case ("ONLY.TXT"). A miss, a
// folder or an empty path gives an empty string and no exception.
TEST_F(MainFormServicesTest, ReadFileLooksOnDiskThenInProgramFolderThenInArchive) {
    struct TCase {
        std::string Path;
        std::string Expected;
    };
    const std::vector<TCase> cases = {
        {WorkDir + "given.txt", "disk given"},
        {"both.txt", "disk both"}, // program folder before archive
        {"/both.txt", "disk both"},
        {"both.txt/", "disk both"},
        {"//both.txt//", "disk both"},
        {"sub/inner.txt", "disk inner"},
        {"only.txt", "archive only\r\n"},
        {"/only.txt/", "archive only\r\n"},
        {"ONLY.TXT", "archive only\r\n"},
        {"my file.txt", "archive file with blanks"},
        {"missing.txt", ""},
        {"sub", ""}, // a folder is no file, and no entry either
        {"", ""},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(Utf16ToUtf8(Form->ReadFile(U(c.Path))), c.Expected) << c.Path;
    }
}

// With an empty root, "top.txt" and "//top.txt" both reach the entry "/top.txt", while
// "docs/top.txt" does not reach the entry of that name.
TEST_F(MainFormServicesTest, EmptyRootLooksUpNamesBeginningWithSlash) {
    auto bytesOf = [](std::string text) {
        return [text] { return std::vector<std::uint8_t>(text.begin(), text.end()); };
    };
    const std::vector<Tools::TZipSourceEntry> entries = {
        {"/top.txt", {}, Tools::kArchiveAttribute, bytesOf("slash top")},
        {"docs/top.txt", {}, Tools::kArchiveAttribute, bytesOf("docs top")},
    };
    Tools::TVectorSink sink;
    Tools::TZipWriterOptions options;
    options.Threads = 1;
    Tools::WriteZipArchive(entries, Platform::ArchivePassphrase(), sink, options);
    // MakeForm passes Zip.get() into the context, so the new archive has to be in place before the
    // form is made.
    Zip = std::make_unique<Platform::TZipFile>(sink.Bytes, Platform::ArchivePassphrase());
    Form = MakeForm(u"");
    EXPECT_EQ(Form->ReadFile(u"top.txt"), u"slash top");
    EXPECT_EQ(Form->ReadFile(u"//top.txt"), u"slash top");
    EXPECT_EQ(Form->ReadFile(u"docs/top.txt"), u"");
}

// Unlike a missing name, an entry that cannot be decrypted raises EScriptError.
TEST_F(MainFormServicesTest, ReadFileOfDamagedEntryFails) {
    EXPECT_THROW(Form->ReadFile(u"bad.wav"), EScriptError);
}

TEST_F(MainFormServicesTest, FileThatCannotBeReadFailsWithMessage) {
    // Windows opens no folder as a file: it refuses access.
    const std::vector<std::pair<std::string, std::u16string>> cases = {
        {WorkDir + "missing.txt", SYSTEM_REASON(ENOENT, ERROR_FILE_NOT_FOUND)},
        {WorkDir, SYSTEM_REASON(EISDIR, ERROR_ACCESS_DENIED)},
    };
    for (const auto& [path, reason] : cases) {
        try {
            Runtime::ReadWholeFile(U(path));
            ADD_FAILURE() << "no failure for " << path;
        } catch (const EScriptError& error) {
            // The message is "Cannot open file" with the quoted path, followed by the system's
            // words for the error.
            EXPECT_EQ(error.Message(), U("Cannot open file \"" + path + "\". ") + reason);
        }
    }
}

// WriteFile writes a UTF-8 mark and ends every line with CR LF, the last one included. CR LF, a
// lone LF and a lone CR each count as one break, and the text stops at a NUL. For example,
// "a\r\r\nb" is CR followed by CR LF, two breaks, so it becomes "a\r\n\r\nb\r\n". Empty content
// leaves only the mark.
TEST_F(MainFormServicesTest, WriteFileThenReadFileGivesMarkAndCrLfLines) {
    struct TCase {
        std::u16string Contents;
        std::string OnDisk; // after the byte-order mark
    };
    const std::vector<TCase> cases = {
        {u"", ""},
        {u"one", "one\r\n"},
        {u"a\nb", "a\r\nb\r\n"},
        {u"a\r\nb\r\n", "a\r\nb\r\n"},
        {u"a\rb\r", "a\r\nb\r\n"},
        {u"a\n\r\nb", "a\r\n\r\nb\r\n"},
        {u"a\r\r\nb", "a\r\n\r\nb\r\n"},
        {u"\n", "\r\n"},
        {std::u16string(u"cut\0here", 8), "cut\r\n"},
        {u"\u00e9\u20ac \U0001F600", "\xC3\xA9\xE2\x82\xAC \xF0\x9F\x98\x80\r\n"},
    };
    for (const TCase& c : cases) {
        // The same file is overwritten for each row. ReadFile hands the mark back as U+FEFF
        // instead of stripping it.
        Form->WriteFile(u"out.txt", c.Contents);
        EXPECT_EQ(ReadText(ProgramDir + "out.txt"), "\xEF\xBB\xBF" + c.OnDisk);
        EXPECT_EQ(Form->ReadFile(u"out.txt"), u"\uFEFF" + U(c.OnDisk));
    }
}

// Relative paths land in the program folder with their outer slashes dropped. An absolute path
// whose folder exists is used as given.
TEST_F(MainFormServicesTest, WriteFileChoosesTarget) {
    struct TCase {
        std::string Path;
        std::string Written; // where the file lands
    };
    const std::vector<TCase> cases = {
        {"bare.txt", ProgramDir + "bare.txt"},
        {"sub/slash.txt", ProgramDir + "sub/slash.txt"},
        {"/sub/lead.txt/", ProgramDir + "sub/lead.txt"},
        {WorkDir + "absolute.txt", WorkDir + "absolute.txt"},
    };
    for (const TCase& c : cases) {
        Form->WriteFile(U(c.Path), u"x");
        EXPECT_EQ(ReadText(c.Written), "\xEF\xBB\xBFx\r\n") << c.Path;
    }
    // Relative paths never leave the program's folder for the current one.
    TCurrentFolder current(WorkDir);
    Form->WriteFile(u"relative.txt", u"y");
    EXPECT_TRUE(fs::exists(ProgramDir + "relative.txt"));
    EXPECT_FALSE(fs::exists(WorkDir + "relative.txt"));
}

TEST_F(MainFormServicesTest, WriteFileIntoMissingFolderFailsAndWritesNothing) {
    const std::vector<std::string> paths = {WorkDir + "missing/x.txt", "nosub/x.txt"};
    for (const std::string& path : paths) {
        // An absolute path whose folder is missing is not used as given. The expected target
        // places it, without its leading slash, under the program folder, just as a relative path
        // would be placed.
        std::string expectedTarget = ProgramDir + path;
        if (path.front() == '/') {
            expectedTarget = ProgramDir + path.substr(1);
        }
        try {
            Form->WriteFile(U(path), u"text");
            FAIL() << "no failure for " << path;
        } catch (const EScriptError& error) {
#ifdef _WIN32
            // The first target holds a drive's colon inside: not a missing folder there.
            const std::string message = Utf16ToUtf8(error.Message());
            EXPECT_TRUE(std::regex_match(message, std::regex("Cannot create file \"" +
                                                             Literal(expectedTarget) + "\"\\. .+")))
                << message;
#else
            EXPECT_EQ(error.Message(), U("Cannot create file \"" + expectedTarget +
                                         "\". No such file or directory"));
#endif
        }
    }
    // Neither the missing folder nor any file was created, in either place.
    EXPECT_FALSE(fs::exists(WorkDir + "missing"));
    EXPECT_THAT(FolderNames(WorkDir), ::testing::ElementsAre("given.txt"));
    EXPECT_THAT(
        FolderNames(ProgramDir),
        ::testing::ElementsAre("both.txt", "ponly.wav", "sound.wav", "sub", "tools", "viewer.sh"));
}

TEST_F(MainFormServicesTest, WriteFileReplacesKeepingPermissionsAndLeavesNothingBeside) {
#ifdef _WIN32
    GTEST_SKIP() << "file modes are POSIX; the Windows swap is in the Win32 file tests";
#else
    // The replaced file keeps its 0640 mode, and no helper file is left beside it in the work
    // folder.
    const std::string target = WorkDir + "kept.txt";
    WriteText(target, "old content that is longer than the new");
    ::chmod(target.c_str(), 0640);
    Form->WriteFile(U(target), u"new");
    EXPECT_EQ(ReadText(target), "\xEF\xBB\xBFnew\r\n");
    EXPECT_EQ(ModeOf(target), 0640u);
    EXPECT_THAT(FolderNames(WorkDir), ::testing::ElementsAre("given.txt", "kept.txt"));
#endif
}

TEST_F(MainFormServicesTest, WriteFileThroughLinkReplacesTheFileItPointsTo) {
#ifdef _WIN32
    GTEST_SKIP() << "symbolic links need a privilege on Windows";
#else
    // The write goes through to real.txt, and link.txt stays a symbolic link.
    const std::string real = WorkDir + "real.txt";
    const std::string link = WorkDir + "link.txt";
    WriteText(real, "old");
    fs::create_symlink(real, link);
    Form->WriteFile(U(link), u"new");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(ReadText(real), "\xEF\xBB\xBFnew\r\n");
#endif
}

TEST_F(MainFormServicesTest, FailedWriteLeavesOldContentIntact) {
#ifdef _WIN32
    GTEST_SKIP() << "the failing write comes from a POSIX file size limit";
#else
    const std::string target = WorkDir + "precious.txt";
    WriteText(target, "old content");
    // A file size limit makes the write itself fail after the file was created.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto savedHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = saved;
    limited.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    std::optional<std::u16string> message;
    try {
        Form->WriteFile(U(target), std::u16string(100000, u'x'));
    } catch (const EScriptError& error) {
        message = error.Message();
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, savedHandler);
    ASSERT_TRUE(message.has_value());
    EXPECT_EQ(*message, U("Cannot create file \"" + target + "\". File too large"));
    // The failed write leaves the old content intact and no partial file beside it.
    EXPECT_EQ(ReadText(target), "old content");
    EXPECT_THAT(FolderNames(WorkDir), ::testing::ElementsAre("given.txt", "precious.txt"));
#endif
}

// Only files on disk count. An archive-only entry, a folder and an empty path all give false.
TEST_F(MainFormServicesTest, DoFileExistsCountsFilesOnDiskOnly) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {WorkDir + "given.txt", true}, {"both.txt", true}, {"/sub/inner.txt/", true},
        {"only.txt", false},           {"sub", false},     {WorkDir, false},
        {"missing.txt", false},        {"", false},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(Form->DoFileExists(U(path)), expected) << path;
    }
}

// Disk items, folders included, go straight to the shell's "open" with their program-folder path.
// A missing name returns false and makes no shell call, and nothing is copied.
TEST_F(MainFormServicesTest, OpenFileHandsDiskItemsToShell) {
    EXPECT_TRUE(Form->OpenFile(U(WorkDir)));
    EXPECT_TRUE(Form->OpenFile(u"sub"));
    EXPECT_TRUE(Form->OpenFile(u"/both.txt"));
    EXPECT_FALSE(Form->OpenFile(u"missing.txt"));
    EXPECT_EQ(Shell.Calls, (std::vector<TRecordingShell::TCall>{
                               {"open", U(WorkDir), {}},
                               {"open", U(ProgramDir + "sub"), {}},
                               {"open", U(ProgramDir + "both.txt"), {}},
                           }));
    EXPECT_TRUE(TemporalCopies().empty());
}

// Each open of an archive entry makes a new copy: a random ten-letter name with the entry's
// extension, mode 0600, and registered with the temporary-files store. Two opens therefore give
// two different paths.
TEST_F(MainFormServicesTest, OpenFileCopiesArchiveEntryToPrivateTemporaryFile) {
    ASSERT_TRUE(Form->OpenFile(u"only.txt"));
    ASSERT_TRUE(Form->OpenFile(u"only.txt"));
    const std::vector<std::string> copies = TemporalCopies();
    ASSERT_EQ(copies.size(), 2u);
    ASSERT_EQ(Shell.Calls.size(), 2u);
    for (const std::string& name : copies) {
        EXPECT_TRUE(std::regex_match(name, std::regex("[A-Za-z]{10}\\.txt"))) << name;
        EXPECT_EQ(ReadText(TempDir + name), "archive only\r\n");
        ExpectPrivate(TempDir + name, 0600);
        EXPECT_TRUE(Temporal->Contains(U(TempDir + name)));
    }
    EXPECT_EQ(Shell.Calls[0].Verb, "open");
    EXPECT_NE(Shell.Calls[0].Path, Shell.Calls[1].Path);
    EXPECT_EQ(Temporal->Files().size(), 2u);
}

// The first call, made before FExecuteExts is set, already gives 0700. The list then matches "EXE"
// in any case, and a list without exe leaves the copy at 0600.
TEST_F(MainFormServicesTest, OpenFileMakesProgramsOfTheStartedKindsRunnable) {
    ASSERT_TRUE(Form->OpenFile(u"install.exe"));
    Form->FExecuteExts = u"EXE"; // in any letter case
    ASSERT_TRUE(Form->OpenFile(u"install.exe"));
    Form->FExecuteExts = u"bin";
    ASSERT_TRUE(Form->OpenFile(u"install.exe"));
    ASSERT_EQ(Shell.Calls.size(), 3u);
    ExpectPrivate(Utf16ToUtf8(Shell.Calls[0].Path), 0700);
    ExpectPrivate(Utf16ToUtf8(Shell.Calls[1].Path), 0700);
    ExpectPrivate(Utf16ToUtf8(Shell.Calls[2].Path), 0600);
}

// The damaged entry fails before any copy is written, registered or handed to the shell.
TEST_F(MainFormServicesTest, DamagedEntryLeavesNoTemporaryCopy) {
    EXPECT_THROW(Form->OpenFile(u"bad.wav"), EScriptError);
    EXPECT_TRUE(TemporalCopies().empty());
    EXPECT_TRUE(Temporal->Files().empty());
    EXPECT_TRUE(Shell.Calls.empty());
}

// The name source yields A, B, C, then D. A is taken by a link and B by a file, so both are
// skipped without being written through. C is refused by the predicate and never created. D is
// used, and mode 0700 follows from the executable flag passed as true.
TEST_F(MainFormServicesTest, TemporaryCopyNeverUsesAnExistingFileOrLink) {
    const std::string victim = WorkDir + "victim.txt";
    WriteText(victim, "must stay");
#ifdef _WIN32
    // No link without a privilege there: a file someone else put there stands in for it.
    WriteText(TempDir + "AAAAAAAAAA.txt", "someone else's");
#else
    fs::create_symlink(victim, TempDir + "AAAAAAAAAA.txt");
#endif
    WriteText(TempDir + "BBBBBBBBBB.txt", "someone else's");
    std::vector<std::u16string> names = {u"AAAAAAAAAA", u"BBBBBBBBBB", u"CCCCCCCCCC",
                                         u"DDDDDDDDDD"};
    std::size_t next = 0;
    const std::string bytes = "copy";
    const std::u16string copy = Runtime::CreateTemporalCopy(
        U(TempDir), u".txt", std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), 4),
        true, [](std::u16string_view name) { return name.find(u"CCC") != name.npos; },
        [&] { return names[next++]; });
    EXPECT_EQ(copy, U(TempDir + "DDDDDDDDDD.txt"));
    EXPECT_EQ(ReadText(TempDir + "DDDDDDDDDD.txt"), "copy");
    ExpectPrivate(TempDir + "DDDDDDDDDD.txt", 0700);
    EXPECT_EQ(ReadText(victim), "must stay");
#ifdef _WIN32
    EXPECT_EQ(ReadText(TempDir + "AAAAAAAAAA.txt"), "someone else's");
#else
    EXPECT_TRUE(fs::is_symlink(TempDir + "AAAAAAAAAA.txt"));
#endif
    EXPECT_EQ(ReadText(TempDir + "BBBBBBBBBB.txt"), "someone else's");
    EXPECT_FALSE(fs::exists(TempDir + "CCCCCCCCCC.txt"));
}

// A missing temporary folder gives a message that names the attempted copy path, and nothing is
// registered.
TEST_F(MainFormServicesTest, TemporaryCopyInMissingFolderFailsWithMessage) {
    Form->FTemporalDir = U(Root + "/gone/");
    try {
        Form->OpenFile(u"only.txt");
        FAIL() << "no failure";
    } catch (const EScriptError& error) {
        const std::string message = Utf16ToUtf8(error.Message());
        EXPECT_TRUE(std::regex_match(
            message,
            std::regex("Cannot create file \"" + Literal(Root) + "/gone/[A-Za-z]{10}\\.txt\"\\. " +
                       Literal(Utf16ToUtf8(SYSTEM_REASON(ENOENT, ERROR_PATH_NOT_FOUND))))))
            << message;
    }
    EXPECT_TRUE(Temporal->Files().empty());
}

// With a program on disk, the shell gets verb "exec", the program's program-folder path, and the
// file's path as exactly one argument, even with blanks or quotes. A missing file and the
// archive-only "my file.txt" are still passed as program-folder paths. Nothing is copied.
TEST_F(MainFormServicesTest, OpenFileWithPassesTheFileAsOneArgument) {
    WriteText(WorkDir + "with blanks 'and' quotes.txt", "x");
    struct TCase {
        std::string Program;
        std::string File;
        std::string ExpectedProgram;
        std::string ExpectedArgument;
    };
    const std::vector<TCase> cases = {
        {"viewer.sh", "nowhere.txt", ProgramDir + "viewer.sh", ProgramDir + "nowhere.txt"},
        {"/viewer.sh/", "both.txt", ProgramDir + "viewer.sh", ProgramDir + "both.txt"},
        {ProgramDir + "viewer.sh", WorkDir + "given.txt", ProgramDir + "viewer.sh",
         WorkDir + "given.txt"},
        {"viewer.sh", WorkDir + "with blanks 'and' quotes.txt", ProgramDir + "viewer.sh",
         WorkDir + "with blanks 'and' quotes.txt"},
        {"viewer.sh", "my file.txt", ProgramDir + "viewer.sh", ProgramDir + "my file.txt"},
    };
    for (const TCase& c : cases) {
        Shell.Calls.clear();
        EXPECT_TRUE(Form->OpenFileWith(U(c.Program), U(c.File)));
        ASSERT_EQ(Shell.Calls.size(), 1u);
        EXPECT_EQ(Shell.Calls[0].Verb, "exec");
        EXPECT_EQ(Shell.Calls[0].Path, U(c.ExpectedProgram));
        EXPECT_THAT(SplitLikeShell(Shell.Calls[0].Arguments),
                    ::testing::ElementsAre(c.ExpectedArgument))
            << c.File;
    }
    EXPECT_TRUE(TemporalCopies().empty());
}

// An archive program and an archive file are both copied, and the program copy is runnable.
TEST_F(MainFormServicesTest, OpenFileWithStartsArchiveProgramCopy) {
    // Program and file from the archive: two copies, the program runnable.
    EXPECT_TRUE(Form->OpenFileWith(u"viewer.bin", u"my file.txt"));
    ASSERT_EQ(Shell.Calls.size(), 1u);
    const std::u16string program = Shell.Calls[0].Path;
    const std::vector<std::string> args = SplitLikeShell(Shell.Calls[0].Arguments);
    ASSERT_EQ(args.size(), 1u);
    EXPECT_EQ(ReadText(Utf16ToUtf8(program)), "archive viewer program");
    ExpectPrivate(Utf16ToUtf8(program), 0700);
    EXPECT_TRUE(std::regex_match(NameOf(program), std::regex("[A-Za-z]{10}\\.bin")));
    EXPECT_EQ(ReadText(args[0]), "archive file with blanks");
    ExpectPrivate(args[0], 0600);
    EXPECT_EQ(Temporal->Files().size(), 2u);

    // A file only on disk is not passed to an archive program.
    Shell.Calls.clear();
    EXPECT_TRUE(Form->OpenFileWith(u"viewer.bin", u"sub/inner.txt"));
    ASSERT_EQ(Shell.Calls.size(), 1u);
    // With an archive program, a disk-only file is not passed on: the argument text stays empty.
    EXPECT_EQ(Shell.Calls[0].Arguments, u"");

    // A file copy alone counts as done; nothing is started.
    Shell.Calls.clear();
    EXPECT_TRUE(Form->OpenFileWith(u"noprogram", u"data.txt"));
    EXPECT_TRUE(Shell.Calls.empty());
    // The copies add up to 4: two from the first call, one program copy from the second call, and
    // data.txt from this one.
    EXPECT_EQ(TemporalCopies().size(), 4u);

    // With neither item found the call returns false, and the copy count stays at 4.
    EXPECT_FALSE(Form->OpenFileWith(u"noprogram", u"nofile"));
    EXPECT_TRUE(Shell.Calls.empty());
    EXPECT_EQ(TemporalCopies().size(), 4u);
}

// A disk sound is loaded whole and passed to the player after two "stop" events, together with the
// loop flag.
TEST_F(MainFormServicesTest, PlayWavSoundFromDiskStopsThenPlaysFromLastSound) {
    const std::string path = WorkDir + "given.wav";
    WriteText(path, "RIFF given WAVE");
    EXPECT_TRUE(Form->PlayWavSound(U(path), true));
    EXPECT_EQ(Sound.Events, (std::vector<std::string>{"stop", "stop", "play"}));
    ASSERT_EQ(Sound.Plays.size(), 1u);
    EXPECT_EQ(std::string(Sound.Plays[0].Bytes.begin(), Sound.Plays[0].Bytes.end()),
              "RIFF given WAVE");
    EXPECT_TRUE(Sound.Plays[0].Loop);
    // The player reads the window's buffer, which keeps the bytes while the sound plays.
    EXPECT_EQ(Sound.Plays[0].Data, Form->FLastSound->Bytes().data());

    Sound.Answer = false;
    // The return value is the player's own answer.
    EXPECT_FALSE(Form->PlayWavSound(U(path), false));
    EXPECT_FALSE(Sound.Plays[1].Loop);
}

// The current folder is moved to WorkDir, so neither it nor the program folder is a source for
// relative sound names. Misses return false without a dialog.
TEST_F(MainFormServicesTest, PlayWavSoundSkipsProgramFolder) {
    TCurrentFolder current(WorkDir);
    // sound.wav is in the program folder and the archive: the archive's plays.
    EXPECT_TRUE(Form->PlayWavSound(u"sound.wav", false));
    ASSERT_EQ(Sound.Plays.size(), 1u);
    EXPECT_EQ(std::string(Sound.Plays[0].Bytes.begin(), Sound.Plays[0].Bytes.end()),
              "RIFF archive sound WAVE");
    // ponly.wav is only in the program folder: nothing plays.
    EXPECT_FALSE(Form->PlayWavSound(u"ponly.wav", false));
    EXPECT_FALSE(Form->PlayWavSound(u"missing.wav", false));
    EXPECT_EQ(Sound.Plays.size(), 1u);
    EXPECT_TRUE(Dialogs.Messages.empty());
}

TEST_F(MainFormServicesTest, PlayWavSoundShowsMessageWhenEntryCannotBeRead) {
    ASSERT_TRUE(Form->PlayWavSound(u"sound.wav", false));
    const std::vector<std::uint8_t> playing = Sound.Plays[0].Bytes;
    // A damaged entry returns false and shows one message captioned with the app title. No stop or
    // play happens, so the sound already playing keeps its buffer unchanged.
    EXPECT_FALSE(Form->PlayWavSound(u"/bad.wav", true));
    ASSERT_EQ(Dialogs.Messages.size(), 1u);
    EXPECT_THAT(
        Utf16ToUtf8(Dialogs.Messages[0].Text),
        ::testing::MatchesRegex("File \"/bad\\.wav\" can't be read\\. Error message: .+\\."));
    EXPECT_EQ(Dialogs.Messages[0].Caption, u"Sample Book");
    // The sound that plays goes on from unchanged bytes.
    EXPECT_EQ(Sound.Events, (std::vector<std::string>{"stop", "stop", "play"}));
    EXPECT_EQ(std::vector<std::uint8_t>(Form->FLastSound->Bytes().begin(),
                                        Form->FLastSound->Bytes().end()),
              playing);
}

// One download row. Extract and Execute are space-separated extension lists; Handled is the
// expected return value. Filters, Copies and DiskStarts record what HandleDownloableFiles asked,
// copied and started.
struct TDownloadCase {
    const char* Name;
    std::u16string Extract;
    std::u16string Execute;
    std::u16string Root;
    std::u16string Url;
    bool Handled;
    std::vector<std::u16string> Filters; // save dialogs shown
    std::size_t Copies;                  // temporary copies started
    std::vector<std::string> DiskStarts; // below the program folder
};

// The scheme and root name match in any case. The root name is cut wherever it appears, so
// "mydocs.exe" starts tools/my.exe on disk, but no archive entry matches. With no root name, the
// disk path misses and only the archive copy starts. A repeated Execute item acts twice. An
// address with a query, a fragment or no extension, and any other scheme, is not handled. A
// missing entry is still handled.
TEST_F(MainFormServicesTest, HandleDownloableFilesTable) {
    const std::u16string zip3 = u"zip mp3 mp4";
    const std::vector<TDownloadCase> cases = {
        {"exe in archive and on disk",
         zip3,
         u"exe",
         u"docs",
         u"qmp://docs/tools/setup.exe",
         true,
         {},
         1,
         {"tools/setup.exe"}},
        {"scheme in capitals",
         zip3,
         u"exe",
         u"docs",
         u"QMP://docs/tools/setup.exe",
         true,
         {},
         1,
         {"tools/setup.exe"}},
        {"root name in other case",
         zip3,
         u"exe",
         u"docs",
         u"qmp://DOCS/tools/setup.exe",
         true,
         {},
         1,
         {"tools/setup.exe"}},
        {"root name inside other names",
         zip3,
         u"exe",
         u"docs",
         u"qmp://docs/tools/mydocs.exe",
         true,
         {},
         0,
         {"tools/my.exe"}},
        {"no root name", zip3, u"exe", u"", u"qmp://docs/tools/setup.exe", true, {}, 1, {}},
        {"mp3 offered for saving",
         zip3,
         u"exe",
         u"docs",
         u"qmp://docs/song.mp3",
         true,
         {u"MP3|*.mp3"},
         0,
         {}},
        {"missing entry still handled",
         zip3,
         u"exe",
         u"docs",
         u"qmp://docs/gone.zip",
         true,
         {},
         0,
         {}},
        {"in both lists",
         u"exe",
         u"exe",
         u"docs",
         u"qmp://docs/tools/setup.exe",
         true,
         {u"EXE|*.exe"},
         1,
         {"tools/setup.exe"}},
        {"item twice acts twice",
         zip3,
         u"exe exe",
         u"docs",
         u"qmp://docs/tools/setup.exe",
         true,
         {},
         2,
         {"tools/setup.exe", "tools/setup.exe"}},
        {"spaces around items",
         zip3,
         u" exe  ",
         u"docs",
         u"qmp://docs/tools/setup.exe",
         true,
         {},
         1,
         {"tools/setup.exe"}},
        // Extensions match in any ASCII letter case; the dialog shows the link's own.
        {"extension in capitals",
         zip3,
         u"exe",
         u"docs",
         u"qmp://docs/SONG.MP3",
         true,
         {u"MP3|*.MP3"},
         0,
         {}},
        {"item in capitals",
         zip3,
         u"EXE",
         u"docs",
         u"qmp://docs/tools/setup.exe",
         true,
         {},
         1,
         {"tools/setup.exe"}},
        {"both in mixed case",
         u"Mp3",
         u"",
         u"docs",
         u"qmp://docs/song.mP3",
         true,
         {u"MP3|*.mP3"},
         0,
         {}},
        {"query", zip3, u"exe", u"docs", u"qmp://docs/song.mp3?x=1", false, {}, 0, {}},
        {"fragment", zip3, u"exe", u"docs", u"qmp://docs/song.mp3#top", false, {}, 0, {}},
        {"no extension", zip3, u"exe", u"docs", u"qmp://docs/readme", false, {}, 0, {}},
        {"no extension, doubled spaces",
         u"zip  mp3 ",
         u" ",
         u"docs",
         u"qmp://docs/readme",
         false,
         {},
         0,
         {}},
        {"no extension, empty lists", u"", u"exe", u"docs", u"qmp://docs/readme", false, {}, 0, {}},
        {"empty settings", u"", u"", u"docs", u"qmp://docs/tools/setup.exe", false, {}, 0, {}},
        {"other scheme", zip3, u"exe", u"docs", u"http://docs/tools/setup.exe", false, {}, 0, {}},
        {"text before scheme",
         zip3,
         u"exe",
         u"docs",
         u"xqmp://docs/tools/setup.exe",
         false,
         {},
         0,
         {}},
    };
    for (const TDownloadCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Shell.Calls.clear();
        Dialogs.Saves.clear();
        Dialogs.SaveAnswer.reset();
        // The temporary folder is emptied so each row counts only its own copies. SaveAnswer is
        // reset, so every save dialog is cancelled.
        fs::remove_all(TempDir);
        fs::create_directories(TempDir);
        Form->FExtractExts = c.Extract;
        Form->FExecuteExts = c.Execute;
        Form->FAppRootDir = c.Root;

        EXPECT_EQ(Form->HandleDownloableFiles(c.Url), c.Handled);

        std::vector<std::u16string> filters;
        for (const auto& save : Dialogs.Saves) {
            filters.push_back(save.Filter);
            // The dialog's default extension is the address's own extension, without its dot.
            EXPECT_EQ(u"." + save.DefaultExt, U(fs::path(Utf16ToUtf8(c.Url)).extension().string()));
        }
        EXPECT_EQ(filters, c.Filters);
        std::size_t copies = 0;
        std::vector<std::string> diskStarts;
        for (const auto& call : Shell.Calls) {
            EXPECT_EQ(call.Verb, "open");
            const std::string path = Utf16ToUtf8(call.Path);
            // Shell calls into the temporary folder are archive copies, checked for name, content,
            // mode 0700 and registration. Every other call must point into the program folder.
            if (path.starts_with(TempDir)) {
                ++copies;
                EXPECT_TRUE(std::regex_match(path.substr(TempDir.size()), kCopyName)) << path;
                EXPECT_EQ(ReadText(path), "archive setup program");
                ExpectPrivate(path, 0700);
                EXPECT_TRUE(Temporal->Contains(call.Path));
            } else {
                ASSERT_TRUE(path.starts_with(ProgramDir)) << path;
                diskStarts.push_back(path.substr(ProgramDir.size()));
            }
        }
        EXPECT_EQ(copies, c.Copies);
        EXPECT_EQ(TemporalCopies().size(), c.Copies);
        EXPECT_EQ(diskStarts, c.DiskStarts);
    }
}

// The disk pass removes the root name wherever it stands, which turns ".docs." into "..": an
// address whose disk path, resolved, leaves the program's folder starts, copies and offers
// nothing.
TEST_F(MainFormServicesTest, DownloadsWhoseDiskPathLeavesTheProgramFolderDoNothing) {
    WriteText(Root + "/escape.exe", "program beside the program's folder");
    WriteText(Root + "/x/deep.exe", "program above the program's folder");
    WriteText(Root + "/x/song.mp3", "song above the program's folder");
#ifndef _WIN32
    // Links need a privilege on Windows.
    WriteText(WorkDir + "linked.exe", "program behind a link");
    // Two links: "out" leads to the work folder, outside the program folder, and "in" leads to
    // tools, inside it.
    fs::create_directory_symlink(WorkDir, ProgramDir + "out");
    fs::create_directory_symlink(ProgramDir + "tools", ProgramDir + "in");
#endif
    struct TCase {
        std::u16string Url;
        std::vector<std::string> Started; // shell opens, relative to the program's folder
        std::size_t Copies;
        std::size_t Dialogs;
    };
    const std::vector<TCase> cases = {
        {u"qmp://docs/.docs./escape.exe", {}, 0, 0},
        {u"qmp://docs/.docs./.docs./.docs./x/deep.exe", {}, 0, 0},
        {u"qmp://docs/.docs./x/deep.exe", {}, 0, 0},
        {u"qmp://docs/.DOCS./x/song.mp3", {}, 0, 0},
#ifndef _WIN32
        {u"qmp://docs/out/linked.exe", {}, 0, 0},
#endif
        {u"qmp://docs/..docs/escape.exe", {}, 0, 0},
        // Resolved inside the folder: the rule holds as before.
        {u"qmp://docs/sub/.docs./tools/setup.exe", {"sub/../tools/setup.exe"}, 0, 0},
#ifndef _WIN32
        {u"qmp://docs/in/setup.exe", {"in/setup.exe"}, 0, 0},
#endif
        {u"qmp://docs/.docs./program/tools/my.exe", {"../program/tools/my.exe"}, 0, 0},
        {u"qmp://docs/tools/setup.exe", {"tools/setup.exe"}, 1, 0},
        {u"qmp://docs/song.mp3", {}, 0, 1},
    };
    Form->FExtractExts = u"zip mp3";
    Form->FExecuteExts = u"exe";
    for (const TCase& c : cases) {
        SCOPED_TRACE(Utf16ToUtf8(c.Url));
        Shell.Calls.clear();
        Dialogs.Saves.clear();
        fs::remove_all(TempDir);
        fs::create_directories(TempDir);
        // Each of these addresses is reported handled, even those where nothing is started, copied
        // or offered.
        EXPECT_TRUE(Form->HandleDownloableFiles(c.Url));
        std::vector<std::string> started;
        for (const auto& call : Shell.Calls) {
            const std::string path = Utf16ToUtf8(call.Path);
            if (!path.starts_with(TempDir)) {
                ASSERT_TRUE(path.starts_with(ProgramDir)) << path;
                started.push_back(path.substr(ProgramDir.size()));
            }
        }
        EXPECT_EQ(started, c.Started);
        EXPECT_EQ(TemporalCopies().size(), c.Copies);
        EXPECT_EQ(Dialogs.Saves.size(), c.Dialogs);
    }
}

// An engine that may not wait in its navigation event hands on later exactly the addresses
// whose handling may ask or start something; the others it lets go at once.
TEST_F(MainFormServicesTest, MayHandleDownloadNamesTheAddressesTheHookTakesOver) {
    Form->FExtractExts = u"zip mp3";
    Form->FExecuteExts = u"exe";
    const std::pair<std::u16string, bool> cases[] = {
        {u"qmp://docs/song.mp3", true},
        {u"QMP://docs/SONG.Mp3", true},
        {u"qmp://docs/tools/setup.exe", true},
        {u"qmp://docs/data.txt", false},
        {u"qmp://docs/tools", false},
        {u"https://example.test/a.zip", false},
        {u"qmp://docs/mp3", false},
    };
    for (const auto& [url, may] : cases) {
        SCOPED_TRACE(Utf16ToUtf8(url));
        EXPECT_EQ(Form->MayHandleDownload(url), may);
        if (!may) {
            Shell.Calls.clear();
            Dialogs.Saves.clear();
            EXPECT_FALSE(Form->HandleDownloableFiles(url));
            EXPECT_TRUE(Shell.Calls.empty());
            EXPECT_TRUE(Dialogs.Saves.empty());
        }
    }
    Form->FExtractExts = u"";
    Form->FExecuteExts = u" ";
    // Lists that are empty or hold only blanks name no extension at all.
    EXPECT_FALSE(Form->MayHandleDownload(u"qmp://docs/song.mp3"));
}

// Paths are resolved before the check. ".." may step through a missing folder, links are followed
// ("up" leaves, "up/program" returns), and the folder itself counts as inside. The "programs"
// sibling shows that a shared text prefix is not enough. Relative paths and a path with a NUL give
// false.
TEST(LiesInFolderTest, ResolvedPathsInAndOut) {
    const Testing::TTempDir dir("qm-inside");
    const std::string root = dir.Path().string();
    const std::string program = root + "/program/";
    fs::create_directories(program + "sub");
    fs::create_directories(root + "/programs");
#ifndef _WIN32
    fs::create_directory_symlink(root, program + "up");
#endif
    const std::vector<std::pair<std::string, bool>> cases = {
        {program + "a.exe", true},
        {program + "sub/../a.exe", true},
        {program + "missing/../../program/a.exe", true},
        {program + "./sub//a.exe", true},
        {program, true},
        {program + "../a.exe", false},
        {program + "missing/../../a.exe", false},
        {root + "/programs/a.exe", false},
#ifndef _WIN32
        {program + "up/a.exe", false},
        {program + "up/program/a.exe", true},
#endif
        {"relative/a.exe", false},
    };
    for (const auto& [path, inside] : cases) {
        EXPECT_EQ(Runtime::LiesInFolder(U(program), U(path)), inside) << path;
    }
    EXPECT_FALSE(Runtime::LiesInFolder(U(program), U(program) + std::u16string(1, u'\0') + u"x"));
}

TEST_F(MainFormServicesTest, WriteFileRefusesAReadOnlyFile) {
    const std::string target = ProgramDir + "locked.txt";
    WriteText(target, "kept");
    // Without any write permission: the read-only attribute on Windows.
    fs::permissions(target,
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    try {
        Form->WriteFile(u"locked.txt", u"new");
        ADD_FAILURE() << "a read-only file was replaced";
    } catch (const EScriptError& error) {
        EXPECT_EQ(error.Message(), U("Cannot create file \"" + target + "\". ") +
                                       SYSTEM_REASON(EACCES, ERROR_ACCESS_DENIED));
    }
    // The refused write keeps the content, and the folder listing below shows no helper file was
    // left.
    EXPECT_EQ(ReadText(target), "kept");
#ifndef _WIN32
    EXPECT_EQ(ModeOf(target), 0444u);
#endif
    fs::permissions(target, fs::perms::owner_write, fs::perm_options::add);
    EXPECT_THAT(FolderNames(ProgramDir),
                ::testing::ElementsAre("both.txt", "locked.txt", "ponly.wav", "sound.wav", "sub",
                                       "tools", "viewer.sh"));
}

// A NUL ends the name for the system; the services treat such a path as naming nothing.
TEST_F(MainFormServicesTest, PathsHoldingNulNameNothing) {
    const std::u16string nul(1, u'\0');
    EXPECT_FALSE(Form->DoFileExists(u"both.txt" + nul + u".nope"));
    EXPECT_FALSE(Form->DoFileExists(U(WorkDir) + u"given.txt" + nul));
    EXPECT_EQ(Form->ReadFile(u"both.txt" + nul + u".nope"), u"");
    EXPECT_EQ(Form->ReadFile(u"only.txt" + nul + u".nope"), u"");
    EXPECT_FALSE(Form->OpenFile(u"both.txt" + nul + u".nope"));
    EXPECT_FALSE(Form->OpenFile(u"sub" + nul));
    EXPECT_FALSE(Form->OpenFileWith(u"viewer.sh" + nul + u"x", u"nowhere.txt"));
    EXPECT_TRUE(TemporalCopies().empty());
    EXPECT_FALSE(Form->PlayWavSound(u"sound.wav" + nul + u"x", false));
    EXPECT_TRUE(Shell.Calls.empty());
    EXPECT_TRUE(Sound.Plays.empty());
    EXPECT_THROW(Form->WriteFile(u"both.txt" + nul + u".nope", u"new"), EScriptError);
    EXPECT_THROW(Form->WriteFile(U(WorkDir) + u"given.txt" + nul, u"new"), EScriptError);
    EXPECT_EQ(ReadText(ProgramDir + "both.txt"), "disk both");
    EXPECT_EQ(ReadText(WorkDir + "given.txt"), "disk given");
    EXPECT_THAT(
        FolderNames(ProgramDir),
        ::testing::ElementsAre("both.txt", "ponly.wav", "sound.wav", "sub", "tools", "viewer.sh"));

    // And through the script functions.
    Shared::TGlobalMainForm* saved = Shared::ActiveMainForm;
    Shared::ActiveMainForm = Form.get();
    using V = Shared::TJsVariant;
    const Shared::TBrowserJs js;
    V result;
    js.ExecuteFunction(
        nullptr, Shared::JsAppFileExists,
        Shared::TJsParams::FromScriptOrder({V::String(u"both.txt" + nul + u".nope")}), &result);
    // The script function answers false as the integer 0.
    EXPECT_EQ(result, V::Int(0));
    Shared::ActiveMainForm = saved;
}

TEST_F(MainFormServicesTest, SavedDownloadReplacesChosenFileAndOpensIt) {
    const std::string chosen = WorkDir + "saved.mp3";
    // The chosen file is longer than the entry, so the exact match below shows it was replaced and
    // not overwritten in place.
    WriteText(chosen, "an older and much longer file that is replaced");
    Dialogs.SaveAnswer = U(chosen);
    EXPECT_TRUE(Form->HandleDownloableFiles(u"qmp://docs/song.mp3"));
    EXPECT_EQ(ReadText(chosen), "ID3 archive song");
    EXPECT_EQ(Shell.Calls, (std::vector<TRecordingShell::TCall>{{"open", U(chosen), {}}}));
    ASSERT_EQ(Dialogs.Saves.size(), 1u);
    EXPECT_EQ(Dialogs.Saves[0].Filter, u"MP3|*.mp3");
    EXPECT_EQ(Dialogs.Saves[0].DefaultExt, u"mp3");
    // The user's file is theirs: never listed for deletion.
    EXPECT_TRUE(Temporal->Files().empty());
}

// SaveAnswer was never set, so the dialog counts as cancelled. The address is still reported
// handled, but nothing is written or opened.
TEST_F(MainFormServicesTest, CancelledSaveWritesNothing) {
    EXPECT_TRUE(Form->HandleDownloableFiles(u"qmp://docs/song.mp3"));
    EXPECT_EQ(Dialogs.Saves.size(), 1u);
    EXPECT_TRUE(Shell.Calls.empty());
    EXPECT_THAT(FolderNames(WorkDir), ::testing::ElementsAre("given.txt"));
    EXPECT_TRUE(TemporalCopies().empty());
}

// The damaged entry fails before any copy, registration or shell call.
TEST_F(MainFormServicesTest, DownloadOfDamagedEntryFailsBeforeAnyFile) {
    EXPECT_THROW(Form->HandleDownloableFiles(u"qmp://docs/bad.exe"), EScriptError);
    EXPECT_TRUE(TemporalCopies().empty());
    EXPECT_TRUE(Temporal->Files().empty());
    EXPECT_TRUE(Shell.Calls.empty());
}

TEST_F(MainFormServicesTest, StartedCopyIsDeletedAtProgramEnd) {
    ASSERT_TRUE(Form->HandleDownloableFiles(u"qmp://docs/tools/setup.exe"));
    ASSERT_EQ(TemporalCopies().size(), 1u);
    // Destroying the store deletes the copies it listed. The global is cleared so that nothing
    // keeps pointing at the deleted store.
    Temporal.reset();
    Shared::AppTemporalFiles = nullptr;
    EXPECT_TRUE(TemporalCopies().empty());
}

// Writing leaves the result untouched, and Int(42) is written as the text "42". Reading returns
// the mark and a CR LF ending. An archive-only name answers 0 for existence, and a write failure
// propagates as EScriptError.
TEST_F(MainFormServicesTest, ScriptCallsReachTheServices) {
    Shared::TGlobalMainForm* saved = Shared::ActiveMainForm;
    Shared::ActiveMainForm = Form.get();
    using V = Shared::TJsVariant;
    const Shared::TBrowserJs js;
    V result = V::String(u"untouched");
    js.ExecuteFunction(nullptr, Shared::JsAppWriteFile,
                       Shared::TJsParams::FromScriptOrder({V::String(u"page.txt"), V::Int(42)}),
                       &result);
    EXPECT_EQ(result, V::String(u"untouched"));
    js.ExecuteFunction(nullptr, Shared::JsAppReadFile,
                       Shared::TJsParams::FromScriptOrder({V::String(u"/page.txt")}), &result);
    EXPECT_EQ(result, V::String(u"\uFEFF42\r\n"));
    js.ExecuteFunction(nullptr, Shared::JsAppFileExists,
                       Shared::TJsParams::FromScriptOrder({V::String(u"only.txt")}), &result);
    EXPECT_EQ(result, V::Int(0));
    EXPECT_THROW(js.ExecuteFunction(nullptr, Shared::JsAppWriteFile,
                                    Shared::TJsParams::FromScriptOrder(
                                        {V::String(u"nosub/x.txt"), V::String(u"x")}),
                                    &result),
                 EScriptError);
    Shared::ActiveMainForm = saved;
}

// With the desktop's real shell: the quoted file path arrives as one argument, and copies of
// programs from the archive are runnable.
TEST_F(MainFormServicesTest, RealShellStartsProgramsWithTheFileAsOneArgument) {
#ifdef _WIN32
    GTEST_SKIP() << "the desktop's shell here is GIO's, with a POSIX script as the program";
#else
    // The real GIO shell starts the reporting script. Every run removes the report file first, so
    // AwaitReport waits for the new one and not the old.
    Platform::TGioShell gioShell;
    Form = MakeForm(u"docs", &gioShell);
    WriteText(ProgramDir + "report.sh", kReportingScript);
    ::chmod((ProgramDir + "report.sh").c_str(), 0755);
    // Blanks, quotes and "$HOME" must arrive literally as one argument.
    const std::string file = WorkDir + "two words 'and' \"quotes\" $HOME.txt";
    WriteText(file, "x");

    const std::string out = Root + "/report";
    // The started scripts inherit the output path through this variable.
    const Testing::TScopedEnv outEnv("QM_SERVICES_OUT", out.c_str());
    ASSERT_TRUE(Form->OpenFileWith(u"report.sh", U(file)));
    EXPECT_EQ(AwaitReport(out), "1\n[" + file + "]\n");

    fs::remove(out);
    ASSERT_TRUE(Form->OpenFileWith(u"run.sh", u"my file.txt"));
    const std::optional<std::string> report = AwaitReport(out);
    ASSERT_TRUE(report.has_value());
    EXPECT_TRUE(
        std::regex_match(*report, std::regex("1\n\\[" + TempDir + "[A-Za-z]{10}\\.txt\\]\n")))
        << *report;

    fs::remove(out);
    Form->FExecuteExts = u"sh";
    ASSERT_TRUE(Form->HandleDownloableFiles(u"qmp://docs/run.sh"));
    // A download start passes no argument, so the script reports the count 0.
    EXPECT_EQ(AwaitReport(out), "0\n");
#endif
}

// An installed book: its folder is not writable, so page files live in the per-user folder,
// which is looked at before the program's folder.
TEST_F(MainFormServicesTest, UserFolderTakesWritesAndIsReadFirst) {
    // With a per-user folder, relative writes go there. Reads and existence checks look there
    // first, then in the program folder, then in the archive.
    const std::string user = Root + "/data/quillmark/reader/";
    Form = MakeForm(u"docs", nullptr, U(user));

    Form->WriteFile(u"note.txt", u"kept");
    EXPECT_EQ(ReadText(user + "note.txt"), "\xEF\xBB\xBFkept\r\n");
    EXPECT_FALSE(fs::exists(ProgramDir + "note.txt"));
    EXPECT_TRUE(Form->DoFileExists(u"note.txt"));
    EXPECT_EQ(Form->ReadFile(u"/note.txt"), u"\uFEFFkept\r\n");

    // Subfolders that the program's folder has are made on demand; others are not.
    Form->WriteFile(u"sub/inner.txt", u"mine");
    EXPECT_EQ(Form->ReadFile(u"sub/inner.txt"), u"\uFEFFmine\r\n");
    EXPECT_EQ(ReadText(ProgramDir + "sub/inner.txt"), "disk inner");
    EXPECT_THROW(Form->WriteFile(u"nowhere/x.txt", u"x"), EScriptError);
    EXPECT_FALSE(fs::exists(user + "nowhere"));

    // What the per-user folder lacks still comes from the program's folder, then the archive.
    EXPECT_EQ(Form->ReadFile(u"both.txt"), u"disk both");
    EXPECT_EQ(Form->ReadFile(u"only.txt"), u"archive only\r\n");
    EXPECT_TRUE(Form->DoFileExists(u"tools/setup.exe"));

    ASSERT_TRUE(Form->OpenFile(u"note.txt"));
    ASSERT_EQ(Shell.Calls.size(), 1u);
    EXPECT_EQ(Utf16ToUtf8(Shell.Calls[0].Path), user + "note.txt");

    // Absolute paths with an existing folder are written where they point.
    Form->WriteFile(U(WorkDir + "abs.txt"), u"a");
    EXPECT_TRUE(fs::exists(WorkDir + "abs.txt"));
    EXPECT_FALSE(fs::exists(user + "abs.txt"));
}

// With an unwritable program folder and a data folder, the result is the data folder plus
// "quillmark" and the program's file name, with a final slash; a trailing slash on the data folder
// is not doubled. A writable program folder or an empty data folder gives "".
TEST(PageFilesUserFolderTest, OnlyWhenTheProgramFolderIsNotWritable) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX forms; the Windows forms are in the Win32 runtime path tests";
#endif
    EXPECT_EQ(Runtime::PageFilesUserFolder(u"/usr/bin/my-book", false, u"/home/r/.local/share"),
              u"/home/r/.local/share/quillmark/my-book/");
    EXPECT_EQ(Runtime::PageFilesUserFolder(u"/usr/bin/my-book", false, u"/data/"),
              u"/data/quillmark/my-book/");
    EXPECT_EQ(Runtime::PageFilesUserFolder(u"/home/r/books/my-book", true, u"/data"), u"");
    EXPECT_EQ(Runtime::PageFilesUserFolder(u"/usr/bin/my-book", false, u""), u"");
}

// Paths that differ only in letter case are listed once, under the spelling added first.
TEST(TemporalFilesTest, AddListsEachPathOnceWhateverItsCase) {
    Shared::TTemporalFiles files(std::chrono::milliseconds(1), std::chrono::milliseconds(1));
    files.Add(u"/tmp/qm-none/abcDEF.exe");
    files.Add(u"/tmp/qm-none/abcDEF.exe");
    files.Add(u"/TMP/QM-NONE/ABCdef.EXE");
    files.Add(u"/tmp/qm-none/other.exe");
    EXPECT_EQ(files.Files(),
              (std::vector<std::u16string>{u"/tmp/qm-none/abcDEF.exe", u"/tmp/qm-none/other.exe"}));
}

// Destroying the store deletes each listed file. A link is removed without touching its target,
// and the missing "gone.exe" is ignored. "stuck.exe" is a folder and stays, without the
// destruction failing.
TEST(TemporalFilesTest, DeletesListedFilesAndGivesUpOnWhatStays) {
    const Testing::TTempDir rootDir("qm-services");
    const std::string root = rootDir.Path().string();
    WriteText(root + "/one.exe", "1");
    WriteText(root + "/two.txt", "2");
    WriteText(root + "/target.txt", "kept");
#ifndef _WIN32
    // Links need a privilege on Windows.
    fs::create_symlink(root + "/target.txt", root + "/link.txt");
#endif
    fs::create_directories(root + "/stuck.exe"); // cannot be unlinked like a file
    {
        Shared::TTemporalFiles files(std::chrono::milliseconds(1), std::chrono::milliseconds(20));
        for (const char* name : {"/one.exe", "/stuck.exe", "/gone.exe", "/link.txt", "/two.txt"}) {
            files.Add(U(root + name));
        }
    }
    EXPECT_THAT(FolderNames(root), ::testing::ElementsAre("stuck.exe", "target.txt"));
    EXPECT_EQ(ReadText(root + "/target.txt"), "kept");
}

TEST(ProgramCommandLineTest, ProgramPathThenNonEmptyArguments) {
    // A given path replaces argv[0], and empty arguments are dropped. Without a path, the
    // program's own executable path is used.
    const char* argv[] = {"reader", "first", "", "two words", nullptr};
    EXPECT_EQ(Runtime::ProgramCommandLine(4, argv, u"/opt/book/reader"),
              (std::vector<std::u16string>{u"/opt/book/reader", u"first", u"two words"}));
    const std::vector<std::u16string> own = Runtime::ProgramCommandLine(1, argv);
    ASSERT_EQ(own.size(), 1u);
#ifdef _WIN32
    EXPECT_TRUE(own[0].ends_with(u"\\quillmark-unit-tests.exe")) << Utf16ToUtf8(own[0]);
    EXPECT_GT(Shared::PathRootLength(own[0]), 0u);
#else
    EXPECT_EQ(own[0], U(fs::read_symlink("/proc/self/exe").string()));
#endif
    // FolderOfPath keeps the trailing slash and gives "" for a bare name.
    EXPECT_EQ(Runtime::FolderOfPath(u"/opt/book/reader"), u"/opt/book/");
    EXPECT_EQ(Runtime::FolderOfPath(u"reader"), u"");
}

} // namespace
} // namespace Quillmark::Tests

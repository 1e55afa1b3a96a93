// The system helpers on Windows paths, run under Wine.
#include "shared/SysUtils.h"
#include "runtime/CommandLine.h"
#include "runtime/MainForm.h"
#include "shared/FileSystem.h"
#include "shared/IEBrowserFix.h"
#include "shared/Text.h"

#include "../unit/TempDir.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace Quillmark::Shared;
using Quillmark::Testing::TTempDir;

// Turns the temporary folder into a u16string by widening each wchar_t, which holds one UTF-16
// unit on Windows.
std::u16string Folder(const TTempDir& dir) {
    const std::wstring wide = dir.Path().wstring();
    return std::u16string(wide.begin(), wide.end());
}

// Creates or truncates the file and writes the bytes exactly as given; ASSERT_FALSE returns from
// this helper only, so after a failed open the calling test goes on.
void Write(const std::u16string& path, std::string_view bytes) {
    TOsError error;
    TFile file(path, TOpenMode::Truncate, error);
    ASSERT_FALSE(error) << Utf16ToUtf8(path);
    EXPECT_FALSE(
        file.WriteAll({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
    EXPECT_FALSE(file.Close());
}

// The root length counts the drive, share or long-form prefix up to and including its delimiter.
// For example, "\\server\share\" gives 2+6+1+5+1 = 15, and "\\?\UNC\server\share\" gives 4+4+7+6 =
// 21. A drive letter with no delimiter after it is relative and gives 0.
TEST(Win32PathRoots, DrivesSharesAndLongForms) {
    struct TCase {
        std::u16string path;
        std::size_t root;
    };
    const TCase cases[] = {
        {u"C:\\Books\\a.htm", 3},
        {u"c:/Books", 3},
        {u"C:", 0}, // relative to the drive's own current folder
        {u"C:book", 0},
        {u"\\Books", 1},
        {u"/Books", 1},
        {u"\\\\server\\share\\Books", 15},
        {u"//server/share", 14},
        {u"\\\\server", 8},
        {u"\\\\?\\C:\\Books", 7},
        {u"\\\\?\\UNC\\server\\share\\x", 21},
        {u"Books\\a.htm", 0},
        {u"", 0},
    };
    // Each failing case is tagged with its path in UTF-8.
    for (const TCase& c : cases) {
        EXPECT_EQ(PathRootLength(c.path), c.root) << Utf16ToUtf8(c.path);
    }
}

// The parent ends in a backslash after "." and ".." are resolved and doubled delimiters are
// merged. ".." never climbs above the root, so "C:\Books\..\..\.." gives "C:\". Slashes before the
// last part are kept as written: "C:/Books/Ch1" gives "C:/Books\".
TEST(Win32SysUtils, ParentFoldersOfEveryPathForm) {
    struct TCase {
        std::u16string path;
        std::u16string parent;
    };
    const TCase cases[] = {
        {u"C:\\Books\\Ch1\\a.htm", u"C:\\Books\\Ch1\\"},
        {u"C:/Books/Ch1", u"C:/Books\\"},
        {u"C:\\Books\\..\\..\\..", u"C:\\"},
        {u"C:\\", u"C:\\"},
        {u"\\\\server\\share\\Books\\a.htm", u"\\\\server\\share\\Books\\"},
        {u"\\\\server\\share\\Books", u"\\\\server\\share\\"},
        {u"\\\\server\\share\\..", u"\\\\server\\share\\"},
        {u"C:\\B\u00fccher\\\u65e5\u672c\u8a9e\\x.txt", u"C:\\B\u00fccher\\\u65e5\u672c\u8a9e\\"},
        {u"C:\\a\\.\\b\\\\c", u"C:\\a\\b\\"},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(TSysUtils::GetParentDirPath(c.path), c.parent) << Utf16ToUtf8(c.path);
    }
    // A relative path starts at the current folder, whatever its drive.
    const std::u16string current = CurrentDirectory();
    // The current folder must have a root, or the comparison below could not show that the
    // relative path was anchored at it.
    ASSERT_GT(PathRootLength(current), 0u);
    EXPECT_EQ(TSysUtils::GetParentDirPath(u"x\\y"),
              TSysUtils::GetParentDirPath(current + u"\\x\\y"));
}

TEST(Win32SysUtils, FilesAndFoldersUnderEveryDelimiter) {
    const TTempDir dir("qm-sysutils");
    const std::u16string folder = Folder(dir);
    const std::u16string name = u"B\u00fccher \u65e5\u672c\u8a9e.txt";
    // The file starts with the three-byte UTF-8 byte order mark followed by "text", 7 bytes in
    // all.
    Write(folder + u"\\" + name, "\xEF\xBB\xBFtext");
    Write(folder + u"\\ten.bin", "0123456789");
    ASSERT_TRUE(std::filesystem::create_directory(dir.Path() / "sub"));

    EXPECT_EQ(TSysUtils::GetSizeOfFile(folder + u"\\ten.bin"), 10);
    EXPECT_EQ(TSysUtils::GetSizeOfFile(folder + u"/ten.bin"), 10);
    // The wildcard pattern "t?n.*" still finds ten.bin and reports its 10 bytes.
    EXPECT_EQ(TSysUtils::GetSizeOfFile(folder + u"\\t?n.*"), 10);
    // A folder reports size 0, while a pattern that matches nothing reports -1.
    EXPECT_EQ(TSysUtils::GetSizeOfFile(folder + u"\\sub"), 0);
    EXPECT_EQ(TSysUtils::GetSizeOfFile(folder + u"\\missing*"), -1);

    // Removing the mark through a "/" path leaves 4 bytes, the length of "text".
    TSysUtils::RemoveUTFBoomFromFile(folder + u"/" + name);
    EXPECT_EQ(TSysUtils::GetSizeOfFile(folder + u"\\" + name), 4);
    // A missing file raises EStreamError instead of being passed over.
    EXPECT_THROW(TSysUtils::RemoveUTFBoomFromFile(folder + u"\\missing.txt"), EStreamError);

    std::vector<std::u16string> files;
    // With true the listing holds both files and the sub folder, with sub first. With false and a
    // trailing delimiter the same vector ends with 2 entries, so the call refills it and does not
    // append.
    TSysUtils::GetDirectoryFiles(folder, true, files);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0], folder + u"\\sub");
    EXPECT_NE(std::find(files.begin(), files.end(), folder + u"\\" + name), files.end());
    TSysUtils::GetDirectoryFiles(folder + u"\\", false, files);
    EXPECT_EQ(files.size(), 2u);
}

// Each system folder must be absolute and longer than a bare root. It must end in exactly one
// backslash: the last character is a delimiter and the one before it is not.
TEST(Win32SysUtils, FolderResultsEndInTheDelimiter) {
    for (const std::u16string& folder :
         {TSysUtils::GetTemporalDir(), TSysUtils::GetUserAppDataDirPath(),
          TSysUtils::GetUserDocumentsDirPath()}) {
        ASSERT_GT(folder.size(), 3u) << Utf16ToUtf8(folder);
        EXPECT_GT(PathRootLength(folder), 0u) << Utf16ToUtf8(folder);
        EXPECT_EQ(folder.back(), u'\\') << Utf16ToUtf8(folder);
        EXPECT_NE(folder[folder.size() - 2], u'\\') << Utf16ToUtf8(folder);
    }
}

// What a program started with the parameter text gets: CommandLineToArgvW's split, without
// the program's own name.
std::vector<std::u16string> SplitLikeWindows(const std::u16string& parameters) {
    // A program name is put in front because CommandLineToArgvW reads the first token by its own
    // rules; that token is then skipped below.
    const std::wstring line = L"program.exe " + std::wstring(parameters.begin(), parameters.end());
    int count = 0;
    wchar_t** items = CommandLineToArgvW(line.c_str(), &count);
    std::vector<std::u16string> result;
    // A null array from a failed split gives an empty list; LocalFree releases the array the call
    // allocated.
    for (int i = 1; items != nullptr && i < count; ++i) {
        const std::wstring_view item = items[i];
        result.emplace_back(item.begin(), item.end());
    }
    LocalFree(items);
    return result;
}

TEST(Win32SysUtils, QuoteArgumentFollowsTheCommandLineRules) {
    struct TCase {
        std::u16string text;
        std::u16string quoted;
    };
    const TCase cases[] = {
        {u"plain.txt", u"\"plain.txt\""},
        {u"", u"\"\""},
        {u"C:\\Program Files\\a b.txt", u"\"C:\\Program Files\\a b.txt\""},
        {u"say \"hi\"", u"\"say \\\"hi\\\"\""},
        {u"C:\\folder\\", u"\"C:\\folder\\\\\""},
        {u"a\\\"b", u"\"a\\\\\\\"b\""},
        {u"a\\\\b", u"\"a\\\\b\""},
        {u"\\\\server\\share\\x.txt", u"\"\\\\server\\share\\x.txt\""},
        {u"tab\there", u"\"tab\there\""},
        {u"%PATH% ^&|<> 'it'", u"\"%PATH% ^&|<> 'it'\""},
        {u"B\u00fccher \u65e5\u672c.txt", u"\"B\u00fccher \u65e5\u672c.txt\""},
    };
    for (const TCase& c : cases) {
        const std::u16string quoted = TSysUtils::QuoteArgument(c.text);
        EXPECT_EQ(quoted, c.quoted) << Utf16ToUtf8(c.text);
        EXPECT_EQ(SplitLikeWindows(quoted), std::vector<std::u16string>{c.text})
            << Utf16ToUtf8(c.text);
        EXPECT_EQ(SplitLikeWindows(u"-v " + quoted + u" last"),
                  (std::vector<std::u16string>{u"-v", c.text, u"last"}))
            << Utf16ToUtf8(c.text);
    }
}

// Program files, folders of page paths and the per-user folder take the system's delimiters.
TEST(Win32RuntimePaths, NamesAndFoldersOfProgramPaths) {
    struct TCase {
        std::u16string path;
        std::u16string folder;
        std::u16string title;
    };
    // FolderOfPath keeps the delimiters as written and gives an empty string for a bare name.
    // ApplicationTitle drops everything from the first dot, so "Guide.v2.exe" gives "Guide". As
    // "My Book" to "My book" and "BÜCHER" to "Bücher" show, it also lowercases every letter after
    // the first.
    const TCase cases[] = {
        {u"C:\\Books\\My Book.exe", u"C:\\Books\\", u"My book"},
        {u"C:/Books/reader.exe", u"C:/Books/", u"reader"},
        {u"\\\\server\\share\\B\u00dcCHER.exe", u"\\\\server\\share\\", u"B\u00fccher"},
        {u"D:\\mixed/sub\\Guide.v2.exe", u"D:\\mixed/sub\\", u"Guide"},
        {u"reader.exe", u"", u"reader"},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(Quillmark::Runtime::FolderOfPath(c.path), c.folder) << Utf16ToUtf8(c.path);
        EXPECT_EQ(Quillmark::Runtime::ApplicationTitle(c.path), c.title) << Utf16ToUtf8(c.path);
    }
    using Quillmark::Runtime::PageFilesUserFolder;
    // The per-user folder is the base, then "quillmark", then the program file name, then a
    // trailing backslash, and a missing delimiter after the base is added. The result is empty
    // when the flag is true or when the path ends in a delimiter and so names no file.
    EXPECT_EQ(PageFilesUserFolder(u"C:\\Program Files\\Book\\book.exe", false,
                                  u"C:\\Users\\r\\AppData\\Roaming"),
              u"C:\\Users\\r\\AppData\\Roaming\\quillmark\\book.exe\\");
    EXPECT_EQ(PageFilesUserFolder(u"C:/Program Files/Book/book.exe", false, u"D:\\Data\\"),
              u"D:\\Data\\quillmark\\book.exe\\");
    EXPECT_EQ(PageFilesUserFolder(u"C:\\Books\\book.exe", true, u"D:\\Data"), u"");
    EXPECT_EQ(PageFilesUserFolder(u"C:\\Books\\", false, u"D:\\Data"), u"");
    // The registry's values are named by the program file alone.
    EXPECT_EQ(TIEBrowserFix::ProgramFileName(), u"quillmark-unit-tests.exe");
}

} // namespace

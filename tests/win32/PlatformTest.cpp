// The Win32 services under the core's interfaces, run under Wine.
#include "platform/win32/Desktop.h"
#include "platform/win32/Registry.h"
#include "platform/win32/WidePath.h"
#include "shared/FileSystem.h"
#include "shared/Locale.h"
#include "shared/SystemInfo.h"
#include "shared/Text.h"

#include "../unit/TempDir.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <aclapi.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace Quillmark::Shared;
using Quillmark::Platform::Win32::TWin32Registry;
using Quillmark::Platform::Win32::WidePath;
using Quillmark::Testing::TTempDir;
using TBytes = std::vector<std::uint8_t>;

// Copies unit by unit. wchar_t is 16-bit UTF-16 on Windows, so the text passes unchanged.
std::u16string Utf16(const std::wstring& text) {
    return std::u16string(text.begin(), text.end());
}

std::u16string Folder(const TTempDir& dir) {
    return Utf16(dir.Path().wstring());
}

TEST(Win32Paths, WidePathForms) {
    // A 250-character component makes every path that contains it long. For example, "C:\" plus
    // 250 letters plus "\x" is 255 characters, and the cases expect those to get the "\\?\" form.
    const std::u16string longName(250, u'a');
    struct TCase {
        std::u16string path;
        std::wstring wide;
    };
    // Forward slashes become backslashes. A long UNC path becomes "\\?\UNC\server\share\...",
    // losing one of its leading backslashes. A path that already has the prefix is left alone.
    const TCase cases[] = {
        {u"C:\\Books\\index.html", L"C:\\Books\\index.html"},
        {u"C:/Books/index.html", L"C:\\Books\\index.html"},
        {u"C:/Books\\mixed/index.html", L"C:\\Books\\mixed\\index.html"},
        {u"relative/page.htm", L"relative\\page.htm"},
        {u"\\\\server\\share\\book.exe", L"\\\\server\\share\\book.exe"},
        {u"//server/share/book.exe", L"\\\\server\\share\\book.exe"},
        {u"C:\\B\u00fccher\\\u65e5\u672c\u8a9e.txt", L"C:\\B\u00fccher\\\u65e5\u672c\u8a9e.txt"},
        // Past MAX_PATH, absolute paths take the form that lifts the limit.
        {u"C:\\" + longName + u"\\x", L"\\\\?\\C:\\" + std::wstring(250, L'a') + L"\\x"},
        {u"\\\\server\\share\\" + longName,
         L"\\\\?\\UNC\\server\\share\\" + std::wstring(250, L'a')},
        {u"\\\\?\\C:\\" + longName, L"\\\\?\\C:\\" + std::wstring(250, L'a')},
        // A relative path cannot take it: it stays as it is.
        {longName + u"/x", std::wstring(250, L'a') + L"\\x"},
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(WidePath(c.path), c.wide) << Utf16ToUtf8(c.path);
    }
}

TEST(Win32Paths, FilesAreReachedThroughEveryFormOfTheirPath) {
    const TTempDir dir("qm-paths");
    const std::u16string folder = Folder(dir);
    std::u16string slashed = folder;
    std::replace(slashed.begin(), slashed.end(), u'\\', u'/');
    // A chain of folders whose full path is longer than MAX_PATH.
    std::u16string deep = folder;
    // Six folders of 51 characters each, backslash included, add 306 characters to the temporary
    // folder. u'k' + i names them with runs of k through p. CreateDirectoryW gets the WidePath
    // form because the plain path is too long for it.
    for (int i = 0; i < 6; ++i) {
        deep += u"\\" + std::u16string(50, char16_t(u'k' + i));
        ASSERT_TRUE(CreateDirectoryW(WidePath(deep).c_str(), nullptr)) << i;
    }
    const std::u16string names[] = {
        folder + u"\\plain.txt",
        slashed + u"/slashes.txt",
        folder + u"\\B\u00fccher \u65e5\u672c\u8a9e.txt",
        deep + u"\\deep.txt",
    };
    // CR, LF, 0x1A, 0 and 0xFF would all be altered or cut short by any text-mode handling, so an
    // exact size of 8 shows the bytes are written raw.
    const TBytes bytes = {'a', '\n', 'b', '\r', '\n', 0x1A, 0, 0xFF};
    for (const std::u16string& name : names) {
        TOsError error;
        TFile file(name, TOpenMode::Truncate, error);
        ASSERT_FALSE(error) << Utf16ToUtf8(name) << ": " << Utf16ToUtf8(error.Text);
        // TFile calls return an error value that tests false on success, hence EXPECT_FALSE.
        EXPECT_FALSE(file.WriteAll(bytes));
        EXPECT_FALSE(file.Close());

        const TEntryInfo info = QueryEntry(name);
        EXPECT_EQ(info.Kind, TEntryKind::File) << Utf16ToUtf8(name);
        EXPECT_EQ(info.Size, std::int64_t(bytes.size())) << "binary: no line end is added";
        TFile reader(name, TOpenMode::Read, error);
        ASSERT_FALSE(error);
        TBytes back;
        EXPECT_FALSE(reader.ReadAll(back));
        EXPECT_EQ(back, bytes) << Utf16ToUtf8(name);
    }
    std::vector<TDirectoryEntry> entries;
    ASSERT_TRUE(ListDirectory(folder, entries));
    const auto named = [&](std::u16string_view name) {
        return std::find_if(entries.begin(), entries.end(),
                            [&](const auto& e) { return e.Name == name; });
    };
    ASSERT_NE(named(u"B\u00fccher \u65e5\u672c\u8a9e.txt"), entries.end());
    // The first of the deep folders is listed by its 50-character name and must be marked as a
    // directory.
    ASSERT_NE(named(std::u16string(50, u'k')), entries.end());
    EXPECT_TRUE(named(std::u16string(50, u'k'))->IsDirectory);
    EXPECT_EQ(QueryEntry(deep).Kind, TEntryKind::Directory);
    EXPECT_EQ(QueryEntry(folder + u"\\missing.txt").Kind, TEntryKind::Missing);
}

TEST(Win32Files, PrivateFilesAreNeverCreatedOverAnExistingOne) {
    const TTempDir dir("qm-private");
    const std::u16string path = Folder(dir) + u"\\copy.exe";
    TOsError error;
    {
        // The first create writes the two bytes "MZ". The second create on the same path must fail
        // with AlreadyExists and a message, and the size of 2 shows the existing file was not
        // truncated.
        TFile file(path, TOpenMode::CreatePrivateExecutable, error);
        ASSERT_FALSE(error) << Utf16ToUtf8(error.Text);
        EXPECT_FALSE(file.WriteAll(TBytes{'M', 'Z'}));
    }
    TFile again(path, TOpenMode::CreatePrivate, error);
    EXPECT_FALSE(again.IsOpen());
    EXPECT_TRUE(error.AlreadyExists);
    EXPECT_FALSE(error.Text.empty());
    EXPECT_EQ(QueryEntry(path).Size, 2);
}

TEST(Win32Files, ReplaceTakesThePlaceOfTheOldFileInOneStep) {
    const TTempDir dir("qm-replace");
    const std::u16string target = Folder(dir) + u"\\note.txt";
    const std::u16string temporary = Folder(dir) + u"\\.note.tmp";
    for (const auto& [path, text] :
         {std::pair{target, std::string("old")}, std::pair{temporary, std::string("newer")}}) {
        TOsError error;
        TFile file(path, TOpenMode::Truncate, error);
        ASSERT_FALSE(error);
        ASSERT_FALSE(file.WriteAll(TBytes(text.begin(), text.end())));
        ASSERT_FALSE(file.Sync());
    }
    // After the rename the target holds "newer", 5 bytes, and the temporary name no longer exists.
    EXPECT_FALSE(RenameOver(temporary, target));
    EXPECT_EQ(QueryEntry(target).Size, 5);
    EXPECT_EQ(QueryEntry(temporary).Kind, TEntryKind::Missing);

    TOsError error;
    TFile file(target, TOpenMode::ReadWrite, error);
    ASSERT_FALSE(error);
    // Rewrite on a 5-byte file with 2 bytes must leave exactly 2, so the old tail has to be cut
    // off.
    EXPECT_FALSE(file.Rewrite(TBytes{'a', 'b'}));
    EXPECT_FALSE(file.Close());
    EXPECT_EQ(QueryEntry(target).Size, 2);

    EXPECT_FALSE(RemoveFile(target));
    EXPECT_TRUE(RemoveFile(target)); // gone: an error with the system's words
    EXPECT_FALSE(RemoveFile(target).Text.empty());
}

// Writes text into a file that did not exist; false when it could not.
bool MakeFile(const std::u16string& path, const std::string& text, TOpenMode mode) {
    TOsError error;
    TFile file(path, mode, error);
    // The && chain writes only after the open succeeded and closes only after the write succeeded.
    // The result is true only when all three report no error.
    return !error && !file.WriteAll(TBytes(text.begin(), text.end())) && !file.Close();
}

std::string TextOf(const std::u16string& path) {
    TOsError error;
    TFile file(path, TOpenMode::Read, error);
    TBytes bytes;
    // "<unreadable>" never equals expected content, so a failed open or read shows up in the
    // comparison that follows.
    if (error || file.ReadAll(bytes)) {
        return "<unreadable>";
    }
    return std::string(bytes.begin(), bytes.end());
}

TEST(Win32Files, NewFilesAreCreatedOnlyWhereNothingIs) {
    const TTempDir dir("qm-new");
    // The name begins with a dot and holds é and Japanese characters, so CreateNew is tested with
    // a non-ASCII name.
    const std::u16string path = Folder(dir) + u"\\.qm-new \u00e9\u65e5.tmp";
    ASSERT_TRUE(MakeFile(path, "first", TOpenMode::CreateNew));
    TOsError error;
    TFile again(path, TOpenMode::CreateNew, error);
    EXPECT_FALSE(again.IsOpen());
    EXPECT_TRUE(error.AlreadyExists);
    EXPECT_EQ(TextOf(path), "first");
}

// Each replacement puts the new bytes in place and leaves nothing beside: into a missing
// file, over an existing one, under non-ASCII names and in folders past MAX_PATH.
TEST(Win32Files, ReplaceKeepingAccessPutsTheNewFileInPlace) {
    const TTempDir dir("qm-keep");
    std::u16string deep = Folder(dir);
    // Five folders of 51 characters each take the deep cases past MAX_PATH.
    for (int i = 0; i < 5; ++i) {
        deep += u"\\" + std::u16string(50, char16_t(u'p' + i));
        ASSERT_TRUE(CreateDirectoryW(WidePath(deep).c_str(), nullptr)) << i;
    }
    struct TCase {
        std::u16string folder;
        std::u16string name;
        bool exists;
    };
    const TCase cases[] = {
        {Folder(dir), u"missing.txt", false},
        {Folder(dir), u"present.txt", true},
        {Folder(dir), u"B\u00fccher \u65e5\u672c\u8a9e.txt", true},
        {deep, u"deep.txt", false},
        {deep, u"deep-present.txt", true},
    };
    for (const TCase& c : cases) {
        const std::u16string target = c.folder + u"\\" + c.name;
        // The same temporary name is reused in every case of a folder. Since CreateNew refuses an
        // existing file, each case also relies on the previous replacement having removed it.
        const std::u16string temporary = c.folder + u"\\.qm-next.tmp";
        SCOPED_TRACE(Utf16ToUtf8(target));
        if (c.exists) {
            // "old and longer" is longer than "new", so any leftover tail of the old file would
            // show in TextOf.
            ASSERT_TRUE(MakeFile(target, "old and longer", TOpenMode::Truncate));
        }
        ASSERT_TRUE(MakeFile(temporary, "new", TOpenMode::CreateNew));
        const TOsError error = ReplaceKeepingAccess(temporary, target);
        EXPECT_FALSE(error) << Utf16ToUtf8(error.Text);
        EXPECT_EQ(TextOf(target), "new");
        EXPECT_EQ(QueryEntry(temporary).Kind, TEntryKind::Missing);
    }
    // A missing source must give an error and must not leave a target behind.
    EXPECT_TRUE(ReplaceKeepingAccess(Folder(dir) + u"\\gone.tmp", Folder(dir) + u"\\x.txt"));
    EXPECT_EQ(QueryEntry(Folder(dir) + u"\\x.txt").Kind, TEntryKind::Missing);
}

// Whether an account other than the user and the system itself may open the file.
bool OthersMayOpen(const std::u16string& path) {
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(WidePath(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, &acl, nullptr, &descriptor) != ERROR_SUCCESS) {
        ADD_FAILURE() << "no access list for " << Utf16ToUtf8(path);
        return true;
    }
    HANDLE token = nullptr;
    // This buffer receives the TOKEN_USER structure together with the SID it points to.
    unsigned char user[256];
    DWORD length = 0;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    GetTokenInformation(token, TokenUser, user, sizeof user, &length);
    CloseHandle(token);
    ACL_SIZE_INFORMATION size{};
    bool others = acl == nullptr;
    if (acl != nullptr && GetAclInformation(acl, &size, sizeof size, AclSizeInformation)) {
        for (DWORD i = 0; i < size.AceCount; ++i) {
            void* ace = nullptr;
            if (GetAce(acl, i, &ace) &&
                static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE) {
                const PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
                others = others || !(EqualSid(sid, reinterpret_cast<TOKEN_USER*>(user)->User.Sid) ||
                                     IsWellKnownSid(sid, WinLocalSystemSid));
            }
        }
    }
    LocalFree(descriptor);
    return others;
}

// A private file that is replaced stays private, its new bytes included, from before they go
// in until after the swap.
TEST(Win32Files, AReplacementTakesTheOldFilesAccessListBeforeItsBytes) {
    const TTempDir dir("qm-access");
    const std::u16string target = Folder(dir) + u"\\private.txt";
    const std::u16string temporary = Folder(dir) + u"\\.qm-next.tmp";
    // The target is created private, while the temporary file starts out open to others, as the
    // next assertion demands.
    ASSERT_TRUE(MakeFile(target, "secret", TOpenMode::CreatePrivate));
    ASSERT_FALSE(OthersMayOpen(target));
    TOsError error;
    TFile file(temporary, TOpenMode::CreateNew, error);
    ASSERT_FALSE(error) << Utf16ToUtf8(error.Text);
    ASSERT_TRUE(OthersMayOpen(temporary)) << "a new file is not private by itself";
    // The access list is taken over while the file is still empty, so the new bytes are private
    // from the moment they are written.
    EXPECT_FALSE(file.TakeAccessFrom(target));
    EXPECT_FALSE(OthersMayOpen(temporary));
    ASSERT_FALSE(file.WriteAll(TBytes{'n', 'e', 'w'}));
    ASSERT_FALSE(file.Close());
    EXPECT_FALSE(ReplaceKeepingAccess(temporary, target));
    EXPECT_EQ(TextOf(target), "new");
    EXPECT_FALSE(OthersMayOpen(target));
    // Where no file was, nothing is taken.
    TFile fresh(Folder(dir) + u"\\fresh.tmp", TOpenMode::CreateNew, error);
    ASSERT_FALSE(error);
    // Taking access from a missing file reports no error and changes nothing.
    EXPECT_FALSE(fresh.TakeAccessFrom(Folder(dir) + u"\\missing.txt"));
}

TEST(Win32Files, ReadOnlyFilesAreRefusedForWriting) {
    const TTempDir dir("qm-readonly");
    const std::u16string locked = Folder(dir) + u"\\locked.txt";
    const std::u16string open = Folder(dir) + u"\\open.txt";
    ASSERT_TRUE(MakeFile(locked, "kept", TOpenMode::Truncate));
    ASSERT_TRUE(MakeFile(open, "free", TOpenMode::Truncate));
    ASSERT_TRUE(SetFileAttributesW(WidePath(locked).c_str(), FILE_ATTRIBUTE_READONLY));
    // With the read-only attribute set, CheckWritable reports ERROR_ACCESS_DENIED along with a
    // message. A writable file, a missing file and a folder all pass.
    const TOsError refused = CheckWritable(locked);
    EXPECT_EQ(refused.Code, ERROR_ACCESS_DENIED);
    EXPECT_FALSE(refused.Text.empty());
    EXPECT_FALSE(CheckWritable(open));
    EXPECT_FALSE(CheckWritable(Folder(dir) + u"\\missing.txt"));
    EXPECT_FALSE(CheckWritable(Folder(dir)));
    // Clears the read-only attribute on the locked file again.
    SetFileAttributesW(WidePath(locked).c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(Win32Files, ResolvedPathsTakeDotsAwayAndKeepTheMissingRest) {
    const TTempDir dir("qm-resolve");
    // The folder is resolved first so the expected strings take the same form that
    // ResolveExistingPart returns.
    const std::u16string folder = ResolveLinks(Folder(dir));
    ASSERT_FALSE(folder.empty());
    ASSERT_TRUE(CreateDirectoryW(WidePath(folder + u"\\sub").c_str(), nullptr));
    std::u16string slashed = folder;
    std::replace(slashed.begin(), slashed.end(), u'\\', u'/');
    // A trailing backslash is dropped and "." and ".." are collapsed. Slashes become backslashes,
    // and a missing tail is kept after the part that exists. Two ".." after a missing folder climb
    // above the temporary folder to its parent.
    const std::pair<std::u16string, std::u16string> cases[] = {
        {folder + u"\\sub", folder + u"\\sub"},
        {folder + u"\\sub\\", folder + u"\\sub"},
        {folder + u"\\sub\\..\\sub\\.\\a.exe", folder + u"\\sub\\a.exe"},
        {slashed + u"/sub/../missing/x/a.exe", folder + u"\\missing\\x\\a.exe"},
        {folder + u"\\missing\\..\\..\\a.exe", folder.substr(0, folder.rfind(u'\\')) + u"\\a.exe"},
        {folder + u"\\\u65e5\u672c\\\u00e9.txt", folder + u"\\\u65e5\u672c\\\u00e9.txt"},
    };
    for (const auto& [path, resolved] : cases) {
        EXPECT_EQ(ResolveExistingPart(path), resolved) << Utf16ToUtf8(path);
    }
    EXPECT_EQ(ResolveExistingPart(u""), u"");
}

TEST(Win32System, FoldersAndNamesOfTheUserAndTheProgram) {
    const std::u16string exe = ExecutablePath();
    EXPECT_TRUE(exe.ends_with(u"quillmark-unit-tests.exe")) << Utf16ToUtf8(exe);
    EXPECT_EQ(QueryEntry(exe).Kind, TEntryKind::File);
    for (const std::u16string& folder :
         {TemporaryFolder(), UserDesktopFolder(), UserDocumentsFolder(), UserAppDataFolder()}) {
        // Each folder needs at least a drive letter, a colon and one more character, and carries
        // no trailing backslash.
        EXPECT_GE(folder.size(), 3u);
        EXPECT_EQ(folder[1], u':') << Utf16ToUtf8(folder);
        EXPECT_FALSE(folder.ends_with(u"\\")) << Utf16ToUtf8(folder);
    }
    EXPECT_EQ(QueryEntry(TemporaryFolder()).Kind, TEntryKind::Directory);
    EXPECT_FALSE(ProgramFilesFolder().empty());
    EXPECT_FALSE(UserName().empty());
    EXPECT_FALSE(ComputerName().empty());
    // ä becomes Ä and ж becomes Ж, while a digit is returned unchanged.
    EXPECT_EQ(UnicodeUpperUnit(u'\u00e4'), u'\u00c4');
    EXPECT_EQ(UnicodeUpperUnit(u'\u0436'), u'\u0416');
    EXPECT_EQ(UnicodeUpperUnit(u'1'), u'1');
}

TEST(Win32Desktop, WhatCannotBeOpenedOrPlayedIsRefused) {
    Quillmark::Platform::Win32::TWin32Shell shell;
    const TTempDir dir("qm-shell");
    // A missing file, a missing program and an empty path are all refused.
    EXPECT_FALSE(shell.Open(Folder(dir) + u"\\no such file.txt"));
    EXPECT_FALSE(shell.Exec(Folder(dir) + u"\\no such program.exe", u"--x"));
    EXPECT_FALSE(shell.Open(u""));

    Quillmark::Platform::Win32::TWin32SoundPlayer player;
    // Sixteen bytes that do not start with "RIFF", as well as an empty buffer, must both be
    // refused by Play.
    const std::string text = "RIFX....WAVEfmt ";
    EXPECT_FALSE(
        player.Play({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, false));
    EXPECT_FALSE(player.Play({}, true));
    EXPECT_TRUE(player.Stop());
}

// A key of the test's own under HKEY_CURRENT_USER, removed at the end.
class Win32Registry : public testing::Test {
protected:
    // Deletes the whole test key with everything under it. The process id in the key name keeps
    // concurrent test runs apart.
    void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, FRoot.c_str()); }
    std::wstring FRoot = L"Software\\Quillmark-Tests-" + std::to_wstring(GetCurrentProcessId());
    // FRegistry is rooted at FRoot and is declared after it, so FRoot is already set when it is
    // built.
    TWin32Registry FRegistry{Utf16(FRoot)};
};

TEST_F(Win32Registry, ValuesAreWrittenToTheRegistryOfTheCurrentUser) {
    const std::u16string key = u"Microsoft\\Internet Explorer\\Main\\FEATURE_BROWSER_EMULATION";
    // With create set to false, a missing key returns false and the lambda is never called.
    EXPECT_FALSE(FRegistry.EditKey(key, false, [](TRegistryKey&) { FAIL() << "no such key"; }));
    ASSERT_TRUE(FRegistry.EditKey(key, true, [](TRegistryKey& values) {
        values.WriteValue(u"book.exe", TRegistryValue::Dword(11001));
        values.WriteValue(u"other.exe", TRegistryValue::Dword(7));
    }));

    // What other programs see: the registry itself.
    DWORD data = 0;
    DWORD size = sizeof data;
    const std::wstring path = FRoot + L"\\" + std::wstring(key.begin(), key.end());
    // Reads the value straight from the registry, bypassing TWin32Registry, to confirm that other
    // programs see what was written.
    ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, path.c_str(), L"book.exe", RRF_RT_REG_DWORD, nullptr,
                           &data, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(data, 11001u);

    ASSERT_TRUE(FRegistry.EditKey(key, false, [](TRegistryKey& values) {
        // Looking up "BOOK.EXE" finds the value written as "book.exe", so value names match
        // regardless of letter case.
        EXPECT_TRUE(values.ValueExists(u"BOOK.EXE"));
        EXPECT_TRUE(values.DeleteValue(u"book.exe"));
    }));
    // After the delete, only the value named other.exe remains, and it still holds 7.
    EXPECT_FALSE(FRegistry.ReadValue(key, u"book.exe"));
    const auto other = FRegistry.ReadValue(key, u"other.exe");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->AsDword(), 7u);
}

} // namespace

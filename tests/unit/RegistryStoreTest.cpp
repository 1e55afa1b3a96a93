/*
 * Tests a file-backed store that keeps registry keys and values as text in the registry export
 * format. SetUp makes a fresh temporary folder and aims the store at a file inside a "sub" folder
 * that does not exist yet, so every test also covers folder creation; TearDown removes the whole
 * folder. Writes go through EditKey, which hands a TRegistryKey to a callback and then writes the
 * file. Reads go through ReadValue, and the static Parse turns file text into a list of key paths
 * with their values. The tests cover round trips, hand-written and damaged files, keeping lines
 * the store does not own, file permissions, and several processes writing at once.
 */
#include "platform/gio/RegistryStore.h"
#include "shared/Text.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace Quillmark::Shared;
using namespace Quillmark::Platform;

namespace {

class RegistryStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the six X characters in place, so the pattern must be a writable array,
        // and FFolder is only set after the call succeeded.
        char pattern[] = "/tmp/qm-registry-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        FFolder = pattern;
        // The "sub" folder is never created here: the store must create the missing parent folder
        // before it can write the file.
        FPath = FFolder + "/sub/registry.reg";
    }
    // remove_all also deletes the lock file and any ".damaged" copy that a test leaves behind.
    void TearDown() override { std::filesystem::remove_all(FFolder); }

    // Reads raw bytes in binary mode, so tests can compare line endings exactly: CRLF from a
    // hand-written file, LF from a file the store wrote itself.
    std::string FileText() const {
        std::ifstream in(FPath, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string FFolder;
    std::string FPath;
};

// Builds a string value the way the registry stores one: UTF-16 code units, low byte first, with
// the terminating NUL unit included in Data. For example, u"A" gives 41 00 00 00, and u"" gives 00
// 00.
TRegistryValue Sz(std::u16string_view text) {
    TRegistryValue value;
    value.Type = kRegSz;
    for (const char16_t c : std::u16string(text) + u'\0') {
        value.Data.push_back(static_cast<std::uint8_t>(c & 0xFF));
        value.Data.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return value;
}

TEST_F(RegistryStoreTest, ValuesOfEveryKindSurviveTheFile) {
    // Each case must read back byte for byte. The cases are an empty (default) name, names and
    // text that need quoting and escaping, characters outside the BMP, empty text, an empty blob,
    // type 11 with eight bytes, an odd byte count that cannot be UTF-16, text with inner NULs, and
    // a dword of only two bytes.
    const std::pair<std::u16string, TRegistryValue> cases[] = {
        {u"Book.exe", TRegistryValue::Dword(11001)},
        {u"max", TRegistryValue::Dword(0xFFFFFFFF)},
        {u"", Sz(u"default value")},
        {u"quote\"and\\slash", Sz(u"line one\nline \"two\"\r\\end")},
        {u"caf\u00E9 \U0001F600", Sz(u"\u20AC")},
        {u"empty text", Sz(u"")},
        {u"blob", {kRegBinary, {0x00, 0xFF, 0x10}}},
        {u"empty blob", {kRegBinary, {}}},
        {u"qword", {11, {1, 2, 3, 4, 5, 6, 7, 8}}},
        {u"odd sz", {kRegSz, {0x41}}}, // not UTF-16: kept as hex
        {u"inner nul", {kRegSz, {0x41, 0, 0, 0, 0x42, 0, 0, 0}}},
        {u"short dword", {kRegDword, {1, 2}}},
    };
    TRegistryStore store(FPath);
    // The file does not exist yet, so create must be true; EditKey returns true once the callback
    // has run and the file has been written.
    ASSERT_TRUE(store.EditKey(u"Software\\Test", true, [&](TRegistryKey& key) {
        for (const auto& [name, value] : cases) {
            key.WriteValue(name, value);
        }
    }));
    for (const auto& [name, value] : cases) {
        // The path is read back in different letter case: key lookup is expected to ignore case.
        const auto read = store.ReadValue(u"software\\TEST", name);
        ASSERT_TRUE(read.has_value()) << Utf16ToUtf8(name);
        EXPECT_EQ(*read, value) << Utf16ToUtf8(name);
    }
    // 11001 is 0x2AF9, so the store writes eight lowercase hex digits after "dword:" and ends the
    // line with a bare LF in a file it created.
    EXPECT_NE(FileText().find("\"Book.exe\"=dword:00002af9\n"), std::string::npos);
    // Creating Software\Test also writes a section for its parent Software, so Parse returns two
    // keys.
    EXPECT_EQ(TRegistryStore::Parse(FileText()).size(), 2u); // "Software" was created too
}

TEST_F(RegistryStoreTest, ParsesAHandWrittenFileAndSkipsWhatItCannotRead) {
    // The sample has a value before any key, a key outside HKEY_CURRENT_USER, malformed values, a
    // garbage line, and a final header that differs from Software\A only in case and a trailing
    // backslash.
    const std::string text = "Windows Registry Editor Version 5.00\r\n\r\n"
                             "\"orphan\"=dword:00000001\r\n"
                             "[HKEY_LOCAL_MACHINE\\Software\\Other]\r\n"
                             "\"foreign\"=dword:00000002\r\n"
                             "[HKEY_CURRENT_USER\\Software\\A]\r\n"
                             "\"good\"=dword:0000000b\r\n"
                             "\"bad hex\"=dword:xyz\r\n"
                             "\"too long\"=dword:000000001\r\n"
                             "\"unterminated=dword:00000001\r\n"
                             "garbage line\r\n"
                             "\"bytes\"=hex(0):01,ff\r\n"
                             "[hkey_current_user\\software\\a\\]\r\n"
                             "\"GOOD\"=dword:0000000c\r\n";
    const auto keys = TRegistryStore::Parse(text);
    // The orphan value and the HKEY_LOCAL_MACHINE key are dropped; both HKEY_CURRENT_USER headers
    // merge into one key.
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].Path, u"Software\\A");
    const auto& values = keys[0].Key.Values();
    // Only "good" (updated by "GOOD") and "bytes" survive. The non-hex dword, the nine-digit
    // dword, the unterminated name and the garbage line are all skipped.
    ASSERT_EQ(values.size(), 2u);
    // The name keeps the spelling of its first line, while the value, 0x0c = 12, comes from the
    // later line.
    EXPECT_EQ(values[0].first, u"good");
    EXPECT_EQ(values[0].second.AsDword(), 12u); // the later line of the same name wins
    // "hex(0):" is read as value type 0 carrying the listed bytes.
    EXPECT_EQ(values[1].second, (TRegistryValue{0, {0x01, 0xFF}}));
}

// Written by hand or by another program: a change touches only the lines of its own key.
TEST_F(RegistryStoreTest, AChangeKeepsWhatTheStoreDoesNotOwn) {
    // The file has CRLF endings, comment lines, a foreign key, an unreadable value line, and two
    // names, "b" and "B", that differ only in case.
    const std::string before = "Windows Registry Editor Version 5.00\r\n"
                               "; kept by hand\r\n"
                               "[HKEY_LOCAL_MACHINE\\Software\\Other]\r\n"
                               "\"foreign\"=dword:00000002\r\n"
                               "\r\n"
                               "[HKEY_CURRENT_USER\\Software\\A]\r\n"
                               "; about a\r\n"
                               "\"a\"=dword:00000001\r\n"
                               "\"b\"=dword:00000002\r\n"
                               "\"odd\"=something unreadable\r\n"
                               "\"c\"=dword:00000003\r\n"
                               "\"B\"=dword:00000004\r\n"
                               "\r\n"
                               "[HKEY_CURRENT_USER\\Software\\Z]\r\n"
                               "\"z\"=dword:0000001A\r\n";
    // The store's folder has to exist before the test can write the file itself.
    std::filesystem::create_directories(std::filesystem::path(FPath).parent_path());
    std::ofstream(FPath, std::ios::binary) << before;
    TRegistryStore store(FPath);
    ASSERT_TRUE(store.EditKey(u"Software\\A", false, [](TRegistryKey& key) {
        key.WriteValue(u"a", TRegistryValue::Dword(10)); // changed
        key.DeleteValue(u"c");
        key.WriteValue(u"new", TRegistryValue::Dword(5));
    }));
    // Only lines inside Software\A change. "a" is rewritten in place, the shadowed "b" line is
    // dropped, "c" is removed, and the unreadable line stays. "new" goes after the key's last
    // value line, before the blank separator, and CRLF is kept.
    EXPECT_EQ(FileText(), "Windows Registry Editor Version 5.00\r\n"
                          "; kept by hand\r\n"
                          "[HKEY_LOCAL_MACHINE\\Software\\Other]\r\n"
                          "\"foreign\"=dword:00000002\r\n"
                          "\r\n"
                          "[HKEY_CURRENT_USER\\Software\\A]\r\n"
                          "; about a\r\n"
                          "\"a\"=dword:0000000a\r\n"
                          "\"odd\"=something unreadable\r\n"
                          "\"B\"=dword:00000004\r\n" // the line that counted stays
                          "\"new\"=dword:00000005\r\n"
                          "\r\n"
                          "[HKEY_CURRENT_USER\\Software\\Z]\r\n"
                          "\"z\"=dword:0000001A\r\n");

    // New keys go at the end, with the missing one above them; nothing else moves.
    const std::string kept = FileText();
    // Software\Z already exists, but Software has no section of its own, so both new sections are
    // appended at the end, each after a blank CRLF line.
    ASSERT_TRUE(store.EditKey(u"Software\\Z\\Deep", true, [](TRegistryKey& key) {
        key.WriteValue(u"d", TRegistryValue::Dword(7));
    }));
    EXPECT_EQ(FileText(),
              kept + "\r\n[HKEY_CURRENT_USER\\Software]\r\n"
                     "\r\n[HKEY_CURRENT_USER\\Software\\Z\\Deep]\r\n\"d\"=dword:00000007\r\n");
    // The untouched line keeps its uppercase hex, and it still reads as 0x1A = 26.
    EXPECT_EQ(store.ReadValue(u"Software\\Z", u"z")->AsDword(), 26u);
}

TEST_F(RegistryStoreTest, ADamagedFileIsMovedAsideWithOneLine) {
    // The four cases are NUL bytes after a valid key, a UTF-16 file starting with a byte order
    // mark, a wrong first line, and a header followed by an invalid UTF-8 byte.
    const std::string cases[] = {
        std::string("Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\K]\n") +
            std::string(2, '\0'),
        std::string("\xFF\xFEW\0i\0n\0", 8), // the registry editor's UTF-16 export
        "not a registry file\n[HKEY_CURRENT_USER\\K]\n",
        "Windows Registry Editor Version 5.00 \xC3\n",
    };
    for (const auto& damaged : cases) {
        std::filesystem::create_directories(std::filesystem::path(FPath).parent_path());
        // trunc makes each case start from exactly its own bytes.
        std::ofstream(FPath, std::ios::binary | std::ios::trunc) << damaged;
        TRegistryStore store(FPath);
        ::testing::internal::CaptureStderr();
        const bool written = store.EditKey(
            u"K", true, [](TRegistryKey& key) { key.WriteValue(u"a", TRegistryValue::Dword(1)); });
        const std::string err = ::testing::internal::GetCapturedStderr();
        // A damaged file does not make the edit fail: the store moves the file aside and starts a
        // new one.
        ASSERT_TRUE(written);
        EXPECT_EQ(err, "quillmark: " + FPath + " could not be read; moved aside to " + FPath +
                           ".damaged\n");
        std::ifstream aside(FPath + ".damaged", std::ios::binary);
        std::stringstream asideText;
        asideText << aside.rdbuf();
        // The copy set aside must match byte for byte. This holds on later rounds too, so a
        // ".damaged" file left by the previous case is replaced.
        EXPECT_EQ(asideText.str(), damaged);
        // The new file uses LF and puts a blank line between the header and the first key.
        EXPECT_EQ(FileText(), "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\K]\n"
                              "\"a\"=dword:00000001\n");
        // Removing the file lets the final part of the test start with no store file at all.
        std::filesystem::remove(FPath);
    }
    // A good file says nothing.
    TRegistryStore store(FPath);
    ::testing::internal::CaptureStderr();
    // The first edit creates the file; the second reads a file the store wrote itself. Neither may
    // print anything.
    ASSERT_TRUE(store.EditKey(u"K", true, [](TRegistryKey&) {}));
    ASSERT_TRUE(store.EditKey(
        u"K", true, [](TRegistryKey& key) { key.WriteValue(u"b", TRegistryValue::Dword(2)); }));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(RegistryStoreTest, OpeningWithoutCreateLeavesAMissingKeyMissing) {
    TRegistryStore store(FPath);
    bool ran = false;
    // Without create, a missing key means the callback never runs, EditKey returns false and no
    // file is written.
    EXPECT_FALSE(store.EditKey(u"Software\\Missing", false, [&](TRegistryKey&) { ran = true; }));
    EXPECT_FALSE(ran);
    EXPECT_FALSE(std::filesystem::exists(FPath));

    // Creating Software\A\B also creates Software\A, so opening that key without create now
    // succeeds.
    ASSERT_TRUE(store.EditKey(u"Software\\A\\B", true, [](TRegistryKey&) {}));
    EXPECT_TRUE(store.EditKey(u"Software\\A", false, [&](TRegistryKey&) { ran = true; }));
    EXPECT_TRUE(ran);
}

TEST_F(RegistryStoreTest, DeletingLeavesTheKeyAndOtherValues) {
    TRegistryStore store(FPath);
    ASSERT_TRUE(store.EditKey(u"K", true, [](TRegistryKey& key) {
        key.WriteValue(u"a", TRegistryValue::Dword(1));
        key.WriteValue(u"b", TRegistryValue::Dword(2));
    }));
    bool deleted = false;
    ASSERT_TRUE(
        store.EditKey(u"K", false, [&](TRegistryKey& key) { deleted = key.DeleteValue(u"A"); }));
    EXPECT_TRUE(deleted);
    EXPECT_FALSE(store.ReadValue(u"K", u"a").has_value());
    EXPECT_EQ(store.ReadValue(u"K", u"b")->AsDword(), 2u);
}

TEST_F(RegistryStoreTest, AStoreThatCannotBeReadIsNotOverwritten) {
    // A directory where the file should be cannot be read. Unlike a damaged file, it is neither
    // moved aside nor replaced, and EditKey returns false.
    std::filesystem::create_directories(FPath); // a folder where the file should be
    TRegistryStore store(FPath);
    EXPECT_FALSE(store.EditKey(
        u"K", true, [](TRegistryKey& key) { key.WriteValue(u"a", TRegistryValue::Dword(1)); }));
    EXPECT_TRUE(std::filesystem::is_directory(FPath));
    EXPECT_FALSE(store.ReadValue(u"K", u"a").has_value());
}

TEST_F(RegistryStoreTest, TheFileIsPrivateToTheUser) {
    TRegistryStore store(FPath);
    ASSERT_TRUE(store.EditKey(
        u"K", true, [](TRegistryKey& key) { key.WriteValue(u"a", TRegistryValue::Dword(1)); }));
    struct stat info {};
    ASSERT_EQ(::stat(FPath.c_str(), &info), 0);
    // Masking with 0777 keeps only the permission bits: 0600 means read and write for the owner
    // only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // No temporary file is left beside it.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::path(FPath).parent_path())) {
        ++entries;
    }
    // The folder holds exactly these two entries.
    EXPECT_EQ(entries, 2u); // the store and its lock file
}

// Each child process makes its own store and performs 25 separate edits of the same key, each
// under a distinct name "p-i". Every edit reads, changes and rewrites the whole file, so all 100
// values survive only if the store serializes the whole read-write cycle across processes.
TEST_F(RegistryStoreTest, ProcessesWritingAtOnceLoseNoValue) {
    constexpr int kProcesses = 4;
    constexpr int kWrites = 25;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        // In the child, _exit ends the process without running the parent's test teardown or
        // flushing inherited buffers; the exit code reports whether every edit returned true.
        if (pid == 0) {
            TRegistryStore store(FPath);
            bool ok = true;
            for (int i = 0; i < kWrites; ++i) {
                const std::u16string name =
                    Utf8ToUtf16(std::to_string(p) + "-" + std::to_string(i));
                ok &= store.EditKey(u"Shared\\Key", true, [&](TRegistryKey& key) {
                    key.WriteValue(name, TRegistryValue::Dword(static_cast<std::uint32_t>(i)));
                });
            }
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        // Every child is reaped, and each must have exited normally with status 0.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const auto keys = TRegistryStore::Parse(FileText());
    const auto it = std::find_if(keys.begin(), keys.end(),
                                 [](const auto& entry) { return entry.Path == u"Shared\\Key"; });
    ASSERT_NE(it, keys.end());
    EXPECT_EQ(it->Key.Values().size(), static_cast<std::size_t>(kProcesses * kWrites));
}

} // namespace

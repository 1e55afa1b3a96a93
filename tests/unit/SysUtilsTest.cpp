/*
 * Exercises TSysUtils against the real system and against recording doubles. It covers path and
 * temporary-folder rules, shell quoting checked by parsing the result back with GLib, locale-aware
 * size formatting in a child process, and XDG user folders. It also covers file sizes with glob
 * patterns, byte order mark removal, directory listing, link resolution, and the shell, restart
 * and sound routines. Tests that change the environment do so through TScopedEnv objects, and
 * tests that touch files work inside a fresh TTempDir. Paths cross between std::filesystem and
 * TSysUtils as UTF-8 through the Show and U16 helpers.
 */
#include "shared/SysUtils.h"
#include "shared/Text.h"

#include "BridgeDoubles.h"
#include "Environment.h"
#include "TempDir.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <set>
#include <string>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

using namespace Quillmark::Shared;
namespace fs = std::filesystem;

namespace {

// Gives UTF-8 for gtest failure messages and for GLib, which parses UTF-8 text.
std::string Show(std::u16string_view text) {
    return Utf16ToUtf8(text);
}
std::u16string U16(const std::string& text) {
    return Utf8ToUtf16(text);
}

using Quillmark::Testing::TScopedEnv;

// Fixes the prefix, so each folder these tests make is named qm-sysutils- plus eight random
// letters or digits under the system temporary folder.
class TTempDir : public Quillmark::Testing::TTempDir {
public:
    TTempDir() : Quillmark::Testing::TTempDir("qm-sysutils") {}
};

void WriteBytes(const fs::path& path, const std::string& bytes) {
    // The unnamed stream is flushed and closed at the end of this statement, so the bytes are on
    // disk before the caller reads or changes the file.
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string ReadBytes(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    // Reads the whole file in binary mode; a file that cannot be opened gives an empty string.
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Splits text as a POSIX shell would; on a parse error such as an unclosed quote the result is an
// empty vector, which differs from every expected vector here, including the one holding a single
// empty string.
std::vector<std::string> ParseLikeAShell(const std::string& text) {
    gchar** argv = nullptr;
    gint argc = 0;
    std::vector<std::string> result;
    if (g_shell_parse_argv(text.c_str(), &argc, &argv, nullptr)) {
        // argv is owned by GLib, so each string is copied into the vector before g_strfreev frees
        // it.
        result.assign(argv, argv + argc);
        g_strfreev(argv);
    }
    return result;
}

} // namespace

// Unset and empty TMPDIR both fall back to /tmp/, and exactly one '/' ends the result whether or
// not TMPDIR ends with one.
TEST(SysUtils, GetTemporalDirFollowsTmpdirWithOneTrailingDelimiter) {
    struct TCase {
        const char* tmpdir;
        std::u16string expected;
    };
    const TCase cases[] = {
        {nullptr, u"/tmp/"},
        {"", u"/tmp/"},
        {"/var/tmp", u"/var/tmp/"},
        {"/var/tmp/", u"/var/tmp/"},
        {"/home/u/My Temp", u"/home/u/My Temp/"},
    };
    for (const auto& c : cases) {
        // A null value stands for an unset variable, as the failure message below shows.
        TScopedEnv tmpdir("TMPDIR", c.tmpdir);
        EXPECT_EQ(TSysUtils::GetTemporalDir(), c.expected) << (c.tmpdir ? c.tmpdir : "(unset)");
        // Two calls must agree, so the answer is stable under one environment.
        EXPECT_EQ(TSysUtils::GetTemporalDir(), TSysUtils::GetTemporalDir());
    }
}

// The path is normalized before its parent is taken: repeated slashes collapse, '.' and '..' are
// resolved, a trailing slash is ignored, and the root is its own parent.
TEST(SysUtils, GetParentDirPath) {
    struct TCase {
        std::u16string path;
        std::u16string expected;
    };
    const TCase cases[] = {
        {u"/a/b", u"/a/"},
        {u"/a/b/", u"/a/"},
        {u"/a//b", u"/a/"},
        {u"/a/./b/../c", u"/a/"},
        {u"/a/b/..", u"/"},
        {u"/a", u"/"},
        {u"/", u"/"},
        {u"/..", u"/"},
        {u"", u"/"}, // "/.." as a Windows drive-relative "\.." is the root
        {u"/\u00E9t\u00E9/caf\u00E9", u"/\u00E9t\u00E9/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TSysUtils::GetParentDirPath(c.path), c.expected) << Show(c.path);
    }
}

// Changes the process's current folder and puts the old one back at the end; failed EXPECTs do not
// leave the function, so the restore still runs.
TEST(SysUtils, GetParentDirPathOfARelativePathStartsAtTheCurrentFolder) {
    TTempDir dir;
    const fs::path old = fs::current_path();
    fs::current_path(dir.Path());
    // Read back from the process rather than taken from dir.Path(), so links in the temporary
    // folder's path are resolved the same way the code under test sees them.
    const std::u16string cwd = U16(fs::current_path().string());
    EXPECT_EQ(TSysUtils::GetParentDirPath(u"x/y"), cwd + u"/x/");
    EXPECT_EQ(TSysUtils::GetParentDirPath(u"x"), cwd + u"/");
    // '.' is the current folder itself, so its parent is the folder one level above cwd.
    EXPECT_EQ(TSysUtils::GetParentDirPath(u"."), U16(fs::path(cwd).parent_path().string()) + u"/");
    fs::current_path(old);
}

TEST(SysUtils, IsValidFilePath) {
    struct TCase {
        std::u16string path;
        bool expected;
    };
    // In the length cases, NAME_MAX ASCII letters fit, and one more fails even in a middle
    // component. NAME_MAX/2+1 copies of é are only that many UTF-16 units, but at two UTF-8 bytes
    // each they come to at least NAME_MAX+1 bytes, so the limit counts bytes.
    const TCase cases[] = {
        {u"/home/user/notes.txt", true},
        {u"relative/dir/file name (1).txt", true},
        {u"/tmp", true}, // an existing prefix is no reason to refuse
        {u"/tmp/caf\u00E9 \u20AC.txt", true},
        {u"back\\slash\\path", true},
        {u"", true},
        {u"/home/*.txt", false},
        {u"/ho?e/file.txt", false},
        {u"/a/b<c", false},
        {u"/a/b>c/d", false},
        {u"/a/b|c", false},
        {u"/a/\"b\"", false},
        {u"C:\\Windows", false}, // no drive letters here, and ":" is not portable
        {u"/a/b\tc", false},
        {u"/a/b\u001Fc", false},
        {std::u16string(u"/a/b") + u'\0' + u"c", false},
        {u"/a/" + std::u16string(NAME_MAX, u'x'), true},
        {u"/a/" + std::u16string(NAME_MAX + 1, u'x') + u"/b", false},
        {u"/a/" + std::u16string(NAME_MAX / 2 + 1, u'\u00E9'), false}, // 2 bytes each in UTF-8
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TSysUtils::IsValidFilePath(c.path), c.expected) << Show(c.path);
    }
}

// Checks quoting by its effect: the quoted text must parse back to the original as a single
// argument. The inputs include empty text, lone quotes, and $, backticks, backslashes and # that a
// shell would otherwise act on.
TEST(SysUtils, QuoteArgumentComesBackAsOneArgument) {
    const std::string texts[] = {
        "/tmp/plain.txt", "/tmp/My Documents/a b.txt", "it's", "'", "", "$HOME `id` \\ \"q\" #x",
        "caf\u00E9\ttab",
    };
    for (const std::string& text : texts) {
        const std::u16string quoted = TSysUtils::QuoteArgument(U16(text));
        EXPECT_EQ(ParseLikeAShell(Show(quoted)), std::vector<std::string>{text}) << text;
        // Placing the argument between other words catches quoting that parses alone but merges
        // with a neighbour or splits in two.
        EXPECT_EQ(ParseLikeAShell("-v " + Show(quoted) + " last"),
                  (std::vector<std::string>{"-v", text, "last"}))
            << text;
    }
}

TEST(SysUtils, FormatByteSizeUsesTheProcessNumericLocale) {
    // 1536 is 1.5 × 1024, shown with one decimal.
    EXPECT_EQ(TSysUtils::FormatByteSize(1536), u"1.5 KB");
    // 1024 itself is still shown in bytes.
    EXPECT_EQ(TSysUtils::FormatByteSize(1024), u"1024 bytes");
    // 5000000000 / 1024³ ≈ 4.657, shown as 4.66.
    EXPECT_EQ(TSysUtils::FormatByteSize(5000000000), u"4.66 GB");

    // A German locale compiled into a private folder; in a child, since glibc keeps what it
    // allocates for a locale loaded from LOCPATH.
    const TTempDir locales;
    // Skips rather than fails where localedef is missing or cannot build the locale.
    if (!Quillmark::Testing::CompileGermanLocale(locales.Path())) {
        GTEST_SKIP() << "localedef could not build de_DE";
    }
    const fs::path& dir = locales.Path();
    // The block runs in a child process, so the locale it selects never reaches other tests. The
    // child writes its result to stderr, where gtest matches it against the pattern, and exits
    // with code 3 if the locale cannot be selected, which fails the exit-code check.
    EXPECT_EXIT(
        {
            setenv("LOCPATH", dir.c_str(), 1);
            // The environment names no locale: only what the process selected counts.
            unsetenv("LC_ALL");
            unsetenv("LC_NUMERIC");
            unsetenv("LANG");
            if (setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) {
                // _Exit leaves at once, without running the exit handlers and destructors the
                // child inherited from the parent.
                std::_Exit(3);
            }
            const std::u16string text =
                TSysUtils::FormatByteSize(1536) + u";" + TSysUtils::FormatByteSize(1024);
            std::fprintf(stderr, "<%s>", Utf16ToUtf8(text).c_str());
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "<1,5 KB;1024 bytes>");
}

// HOME and XDG_CONFIG_HOME point into the temporary folder and XDG_DATA_HOME starts unset, so the
// real user's settings cannot reach the results.
TEST(SysUtils, UserFoldersComeFromXdgUserDirs) {
    TTempDir dir;
    const std::string home = (dir.Path() / "home").string();
    const std::string config = (dir.Path() / "config").string();
    fs::create_directories(config);
    TScopedEnv homeEnv("HOME", home.c_str());
    TScopedEnv configEnv("XDG_CONFIG_HOME", config.c_str());
    TScopedEnv dataEnv("XDG_DATA_HOME", nullptr);

    // Nothing configured: the folders that xdg-user-dir and GLib fall back to.
    EXPECT_EQ(TSysUtils::GetUserDesktopDirPath(), U16(home + "/Desktop/"));
    EXPECT_EQ(TSysUtils::GetUserDocumentsDirPath(), U16(home + "/"));
    EXPECT_EQ(TSysUtils::GetUserAppDataDirPath(), U16(home + "/.local/share/"));
    // The program files folder is fixed and does not follow any of the variables set here.
    EXPECT_EQ(TSysUtils::GetProgramFilesDirPath(), u"/opt/");

    // Covers the file's syntax: a # comment line, $HOME expansion, backslash-escaped quotes inside
    // a value, and a key this test never reads. It also has a key that only begins with
    // XDG_DOCUMENTS_DIR, which must not override the real one.
    WriteBytes(fs::path(config) / "user-dirs.dirs", "# written by xdg-user-dirs-update\n"
                                                    "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                                                    "XDG_DOCUMENTS_DIR=\"/data/My \\\"Docs\\\"\"\n"
                                                    "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
                                                    "XDG_DOCUMENTS_DIR_OLD=\"/nowhere\"\n");
    EXPECT_EQ(TSysUtils::GetUserDesktopDirPath(), U16(home + "/Schreibtisch/"));
    // The escaped quotes come back unescaped, and a trailing '/' is added to the value.
    EXPECT_EQ(TSysUtils::GetUserDocumentsDirPath(), u"/data/My \"Docs\"/");

    TScopedEnv data("XDG_DATA_HOME", "/srv/data/");
    EXPECT_EQ(TSysUtils::GetUserAppDataDirPath(), u"/srv/data/");
    // A relative XDG_DATA_HOME is ignored, as the XDG base directory rules require, and the HOME
    // fallback returns.
    TScopedEnv relative("XDG_DATA_HOME", "not/absolute");
    EXPECT_EQ(TSysUtils::GetUserAppDataDirPath(), U16(home + "/.local/share/"));
}

// Compares against the password entry for the effective user and the uname node name rather than
// fixed strings, since both depend on the machine.
TEST(SysUtils, UserAndComputerNames) {
    const passwd* entry = getpwuid(geteuid());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(TSysUtils::GetUserFromWindows(), U16(entry->pw_name));
    // The user name is the account's, not whatever the environment claims.
    TScopedEnv user("USER", "somebody-else");
    EXPECT_EQ(TSysUtils::GetUserFromWindows(), U16(entry->pw_name));

    utsname names{};
    ASSERT_EQ(uname(&names), 0);
    EXPECT_EQ(TSysUtils::GetComputerNetName(), U16(names.nodename));
    EXPECT_FALSE(TSysUtils::GetComputerNetName().empty());
}

// Builds each target the size lookup must handle: empty and non-empty files, a link to a file, a
// dangling link, a folder, and names containing glob characters.
TEST(SysUtils, GetSizeOfFile) {
    TTempDir dir;
    const fs::path& d = dir.Path();
    WriteBytes(d / "empty.txt", "");
    WriteBytes(d / "ten.bin", "0123456789");
    WriteBytes(d / "[x].log", "abc");
    fs::create_directory(d / "sub");
    fs::create_symlink(d / "ten.bin", d / "link");
    fs::create_symlink(d / "gone", d / "dangling");

    struct TCase {
        std::string path;
        std::int64_t expected;
    };
    // A link reports its target's size and a dangling link reports -1, while a folder reports 0.
    // '?' and '*' are matched against the folder's entries, and a pattern with no match, or one
    // inside a missing folder, gives -1.
    const TCase cases[] = {
        {"missing.txt", -1}, {"empty.txt", 0},  {"ten.bin", 10}, {"link", 10},
        {"dangling", -1},    {"sub", 0},        {"t?n.bin", 10}, {"*.bin", 10},
        {"[x].log", 3},      {"[x]*", 3}, // brackets are plain characters in a pattern
        {"x*", -1},          {"missing/*", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TSysUtils::GetSizeOfFile(U16((d / c.path).string())), c.expected) << c.path;
    }
    EXPECT_EQ(TSysUtils::GetSizeOfFile(u""), -1);
    // A trailing NUL is not cut off to reach ten.bin; the path is refused with -1.
    EXPECT_EQ(TSysUtils::GetSizeOfFile(U16((d / "ten.bin").string()) + u'\0'), -1);
}

TEST(SysUtils, GetSizeOfFileAboveFourGiB) {
    TTempDir dir;
    const fs::path big = dir.Path() / "big.bin";
    // 2^32 + 12345 = 4294979641, which a 32-bit count would wrap to 12345.
    const std::int64_t size = (std::int64_t(1) << 32) + 12345;
    WriteBytes(big, "");
    std::error_code error;
    fs::resize_file(big, std::uintmax_t(size), error); // sparse: takes no room
    // Some filesystems refuse to grow a file this far, so the test skips there instead of failing.
    if (error) {
        GTEST_SKIP() << "cannot make a sparse file here: " << error.message();
    }
    EXPECT_EQ(TSysUtils::GetSizeOfFile(U16(big.string())), size);
}

TEST(SysUtils, RemoveUTFBoomFromFile) {
    TTempDir dir;
    struct TCase {
        std::string before;
        std::string after;
    };
    // Only one leading copy of this three-byte UTF-8 byte order mark is removed; a near-miss third
    // byte leaves the file as it was.
    const std::string bom = "\xEF\xBB\xBF";
    std::string binary(70000, '\0');
    for (std::size_t i = 0; i < binary.size(); ++i) {
        // 7 is odd, so i*7+3 modulo 256 visits all 256 byte values, NUL included, in every run of
        // 256, and the moved content must keep each of them.
        binary[i] = char(i * 7 + 3);
    }
    const TCase cases[] = {
        {bom + "hello\r\nworld", "hello\r\nworld"},
        {bom, ""},
        {bom + bom + "x", bom + "x"}, // exactly one mark goes
        {bom + binary, binary},
        {"plain text", "plain text"},
        {"\xEF\xBB\xBE rest", "\xEF\xBB\xBE rest"},
        {"abc", "abc"},
    };
    // A file holding only the mark becomes empty, while 'abc', also three bytes but without the
    // mark, is kept.
    for (const auto& c : cases) {
        const fs::path file = dir.Path() / "f.txt";
        WriteBytes(file, c.before);
        TSysUtils::RemoveUTFBoomFromFile(U16(file.string()));
        EXPECT_EQ(ReadBytes(file), c.after) << c.before.substr(0, 20);
    }
}

// Each failure must throw EStreamError and leave the file's bytes, or its absence, as they were.
TEST(SysUtils, RemoveUTFBoomFromFileErrorsLeaveTheFileAlone) {
    TTempDir dir;
    const fs::path shortFile = dir.Path() / "short.txt";
    // Two bytes are fewer than a mark needs; this is reported as a read error rather than treated
    // as a file without a mark.
    WriteBytes(shortFile, "\xEF\xBB");
    try {
        TSysUtils::RemoveUTFBoomFromFile(U16(shortFile.string()));
        ADD_FAILURE() << "no error for a 2-byte file";
    } catch (const EStreamError& error) {
        EXPECT_EQ(error.Message(), u"Stream read error");
    }
    EXPECT_EQ(ReadBytes(shortFile), "\xEF\xBB");

    const std::u16string missing = U16((dir.Path() / "missing file.txt").string());
    try {
        TSysUtils::RemoveUTFBoomFromFile(missing);
        ADD_FAILURE() << "no error for a missing file";
    } catch (const EStreamError& error) {
        // The message quotes the path and appends the system's text for ENOENT.
        EXPECT_EQ(error.Message(),
                  u"Cannot open file \"" + missing + u"\". No such file or directory");
    }
    // A failed open must not create the file.
    EXPECT_FALSE(fs::exists(dir.Path() / "missing file.txt"));

    if (geteuid() != 0) { // root opens read-only files for writing anyway
        const fs::path readOnly = dir.Path() / "ro.txt";
        WriteBytes(readOnly, "\xEF\xBB\xBFkeep");
        // With only owner read permission, opening for writing fails for any user other than root.
        fs::permissions(readOnly, fs::perms::owner_read);
        EXPECT_THROW(TSysUtils::RemoveUTFBoomFromFile(U16(readOnly.string())), EStreamError);
        EXPECT_EQ(ReadBytes(readOnly), "\xEF\xBB\xBFkeep");
    }
}

// Lists one level only, so deep and inner.txt never appear. Hidden entries are included, and links
// are sorted by what they point at. When folders are requested they come first; neither group has
// a fixed order, hence the set comparisons.
TEST(SysUtils, GetDirectoryFilesListsOneLevelFoldersFirst) {
    TTempDir dir;
    const fs::path& d = dir.Path();
    fs::create_directories(d / "sub1" / "deep");
    fs::create_directory(d / "sub2");
    WriteBytes(d / "a.txt", "a");
    WriteBytes(d / ".hidden", "h");
    WriteBytes(d / "sub1" / "inner.txt", "i");
    fs::create_directory_symlink(d / "sub2", d / "linkdir");
    fs::create_symlink(d / "a.txt", d / "linkfile");

    const std::u16string root = U16(d.string());
    const std::vector<std::u16string> dirs = {root + u"/sub1", root + u"/sub2", root + u"/linkdir"};
    const std::vector<std::u16string> files = {root + u"/a.txt", root + u"/.hidden",
                                               root + u"/linkfile"};

    // The stale entry shows that the list is replaced, not appended to.
    std::vector<std::u16string> list = {u"stale entry"};
    TSysUtils::GetDirectoryFiles(root, false, list);
    EXPECT_EQ(std::set<std::u16string>(list.begin(), list.end()),
              std::set<std::u16string>(files.begin(), files.end()));
    EXPECT_EQ(list.size(), files.size());

    // A trailing '/' on the folder gives the same paths, without a doubled slash.
    TSysUtils::GetDirectoryFiles(root + u"/", true, list);
    ASSERT_EQ(list.size(), dirs.size() + files.size());
    const std::set<std::u16string> firstGroup(list.begin(), list.begin() + dirs.size());
    const std::set<std::u16string> secondGroup(list.begin() + dirs.size(), list.end());
    EXPECT_EQ(firstGroup, std::set<std::u16string>(dirs.begin(), dirs.end()));
    EXPECT_EQ(secondGroup, std::set<std::u16string>(files.begin(), files.end()));

    // Through a link to the folder, as a folder.
    TSysUtils::GetDirectoryFiles(root + u"/linkdir", true, list);
    // sub2 is empty, so listing it through linkdir gives nothing, and the previous call's results
    // are cleared as well.
    EXPECT_TRUE(list.empty());

    list = {u"stale entry"};
    // A missing folder and a plain file both give an empty list rather than an error.
    TSysUtils::GetDirectoryFiles(root + u"/missing", true, list);
    EXPECT_TRUE(list.empty());
    list = {u"stale entry"};
    TSysUtils::GetDirectoryFiles(root + u"/a.txt", true, list);
    EXPECT_TRUE(list.empty());
}

// A link's target comes back absolute and normalized, resolved against the folder holding the link
// when relative, even if the target does not exist; anything that is not a symbolic link gives an
// empty string.
TEST(SysUtils, GetLnkFilePathResolvesSymbolicLinks) {
    TTempDir dir;
    const fs::path& d = dir.Path();
    fs::create_directories(d / "target dir");
    WriteBytes(d / "target dir" / "doc.txt", "x");
    fs::create_symlink(d / "target dir" / "doc.txt", d / "absolute");
    fs::create_symlink("target dir/./doc.txt", d / "relative");
    fs::create_symlink("../gone", d / "target dir" / "dangling");

    const std::u16string root = U16(d.string());
    EXPECT_EQ(TSysUtils::GetLnkFilePath(root + u"/absolute"), root + u"/target dir/doc.txt");
    EXPECT_EQ(TSysUtils::GetLnkFilePath(root + u"/relative"), root + u"/target dir/doc.txt");
    // ../gone is resolved from 'target dir', the folder holding the link, so it names root/gone.
    EXPECT_EQ(TSysUtils::GetLnkFilePath(root + u"/target dir/dangling"), root + u"/gone");
    EXPECT_EQ(TSysUtils::GetLnkFilePath(root + u"/target dir/doc.txt"), u"");
    EXPECT_EQ(TSysUtils::GetLnkFilePath(root + u"/missing"), u"");
    EXPECT_EQ(TSysUtils::GetLnkFilePath(u""), u"");
}

// TRecordingShell records each call as a verb, path and argument and returns its Answer field.
// Each routine passes its arguments through and returns that answer, and a null shell gives false.
TEST(SysUtils, ShellRoutinesGoThroughTheShellGiven) {
    Quillmark::Tests::TRecordingShell shell;
    EXPECT_TRUE(TSysUtils::ShellOpen(&shell, u"/tmp/a b.txt"));
    EXPECT_TRUE(TSysUtils::ShellExec(&shell, u"/usr/bin/prog", u"'/tmp/a b.txt'"));
    EXPECT_TRUE(TSysUtils::ShellExplore(&shell, u"/tmp/a b.txt"));
    using TCall = Quillmark::Tests::TRecordingShell::TCall;
    // The exec arguments arrive exactly as given, already quoted, with no further quoting added.
    EXPECT_EQ(shell.Calls, (std::vector<TCall>{{"open", u"/tmp/a b.txt", u""},
                                               {"exec", u"/usr/bin/prog", u"'/tmp/a b.txt'"},
                                               {"explore", u"/tmp/a b.txt", u""}}));
    shell.Answer = false;
    EXPECT_FALSE(TSysUtils::ShellOpen(&shell, u"/x"));
    EXPECT_FALSE(TSysUtils::ShellExec(&shell, u"/x", u""));
    EXPECT_FALSE(TSysUtils::ShellExplore(&shell, u"/x"));

    EXPECT_FALSE(TSysUtils::ShellOpen(nullptr, u"/x"));
    EXPECT_FALSE(TSysUtils::ShellExec(nullptr, u"/x", u""));
    EXPECT_FALSE(TSysUtils::ShellExplore(nullptr, u"/x"));
}

TEST(SysUtils, RestartApplicationTerminatesOnlyAfterTheNewInstanceStarted) {
    // The running program's own executable is what a restart must open.
    const std::u16string self = U16(fs::read_symlink("/proc/self/exe").string());
    for (const bool accepted : {true, false}) {
        Quillmark::Tests::TRecordingShell shell;
        shell.Answer = accepted;
        int terminated = 0;
        // The terminate callback runs once when the shell accepted the open and not at all when it
        // refused, so the current instance is closed only after its replacement has started.
        EXPECT_EQ(TSysUtils::RestartApplication(&shell, [&] { ++terminated; }), accepted);
        ASSERT_EQ(shell.Calls.size(), 1u);
        EXPECT_EQ(shell.Calls[0].Verb, "open");
        EXPECT_EQ(shell.Calls[0].Path, self);
        EXPECT_EQ(terminated, accepted ? 1 : 0);
    }
    // With no shell the callback must not run; FAIL inside it would mark the test failed.
    EXPECT_FALSE(TSysUtils::RestartApplication(nullptr, [] { FAIL() << "terminated"; }));
}

// Playing must stop the current sound first, then pass the stream's whole memory from its start
// together with the loop flag.
TEST(SysUtils, PlaySoundFromStreamStopsFirstAndPlaysTheWholeBlockInPlace) {
    Quillmark::Tests::TRecordingSoundPlayer player;
    TMemoryStream stream(std::vector<std::uint8_t>{'R', 'I', 'F', 'F', 1, 2, 3});
    stream.SetPosition(5); // the position does not matter
    EXPECT_TRUE(TSysUtils::PlaySoundFromStream(&player, stream, true));
    EXPECT_EQ(player.Events, (std::vector<std::string>{"stop", "play"}));
    ASSERT_EQ(player.Plays.size(), 1u);
    EXPECT_EQ(player.Plays[0].Bytes, stream.Storage());
    // Compares pointers, so the player must receive the stream's own buffer and not a copy.
    EXPECT_EQ(player.Plays[0].Data, stream.Bytes().data()); // not a copy
    EXPECT_TRUE(player.Plays[0].Loop);

    // A refusing player makes the call return false but still records it, so the loop flag passed
    // through can be checked.
    player.Answer = false;
    EXPECT_FALSE(TSysUtils::PlaySoundFromStream(&player, stream, false));
    EXPECT_FALSE(player.Plays.back().Loop);
    EXPECT_TRUE(TSysUtils::StopCurrentSound(&player));

    EXPECT_FALSE(TSysUtils::PlaySoundFromStream(nullptr, stream, false));
    EXPECT_FALSE(TSysUtils::StopCurrentSound(nullptr));
}

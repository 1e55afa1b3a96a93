/*
 * Tests the runtime side of book identity. ParseBookId turns the text of an identity entry into a
 * normalized id, or into "" if it is not one. BookIdentity reads that entry from a zip or folder
 * archive and derives Id, Key and FileName, falling back to the program file's name when there is
 * no valid id. ReaderDataFolders maps an identity and the data and cache roots to the book's
 * folders. TakeOverOldReaderData moves folders kept under the file name into the id-keyed folders,
 * once, and never over existing data.
 */
#include "runtime/BookIdentity.h"

#include "ZipFixtures.h"
#include "shared/FileSystem.h"
#include "shared/FolderArchive.h"
#include "shared/Text.h"
#include "shared/ZipFile.h"
#include "tools/pack/ZipWriter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using namespace Quillmark;
using namespace QmTest;
namespace fs = std::filesystem;

namespace {

// Both the archive writer and TZipFile get this pass phrase; an archive can only be read back with
// the one it was written with.
constexpr std::string_view kPass = "BookIdentity-test-pass-phrase-012345";
constexpr std::string_view kId = "0123456789abcdef0123456789abcdef";

// A POSIX-written path in this system's form.
std::u16string P(std::string_view path) {
    std::u16string text = Shared::Utf8ToUtf16(path);
    for (auto& c : text) {
        if (c == u'/') {
            c = Shared::kPathDelimiter;
        }
    }
    return text;
}

// Takes the narrow form of the path as UTF-8 before converting it to UTF-16.
std::u16string U(const fs::path& path) {
    return Shared::Utf8ToUtf16(path.string());
}

// A book archive with the given entries, as the packer writes it.
TBytes Archive(const std::vector<std::pair<std::string, TBytes>>& files) {
    std::vector<Tools::TZipSourceEntry> entries;
    for (const auto& [name, data] : files) {
        Tools::TZipSourceEntry entry;
        entry.Name = name;
        entry.Load = [data] { return data; };
        entry.Size = data.size();
        entries.push_back(std::move(entry));
    }
    Tools::TVectorSink sink;
    Tools::WriteZipArchive(entries, kPass, sink, {});
    return sink.Bytes;
}

// Valid input is exactly 32 hex digits of either case, optionally wrapped in a byte-order mark and
// whitespace. It always comes back lower-case. Any other character, including a trailing NUL or a
// path-like prefix, yields "".
TEST(BookIdentityTest, ParsesTheEntrysText) {
    const struct {
        std::string Text;
        std::string Id;
    } cases[] = {
        {std::string(kId), std::string(kId)},
        {std::string(kId) + "\n", std::string(kId)},
        {"\xEF\xBB\xBF  " + std::string(kId) + "\r\n", std::string(kId)},
        {"0123456789ABCDEF0123456789ABCDEF", std::string(kId)},
        {"", ""},
        {"0123456789abcdef0123456789abcde", ""},   // 31 digits
        {"0123456789abcdef0123456789abcdef0", ""}, // 33
        {"0123456789abcdef 0123456789abcdef", ""}, // a space inside
        {"0123456789abcdeg0123456789abcdef", ""},  // not hexadecimal
        {"../../etc/passwd-0123456789abcde", ""},  // no folder name of its own
        {std::string(kId) + std::string(1, '\0'), ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Runtime::ParseBookId(Bytes(c.Text)), c.Id) << c.Text;
    }
}

TEST(BookIdentityTest, TheArchiveEntryNamesTheBookAndTheFileNameNamesOlderBooks) {
    const TBytes withId = Archive({{"qm-config", Bytes("[Quillmark]\r\n")},
                                   {"qm-id", Bytes(std::string(kId) + "\n")},
                                   {"site/index.html", Bytes("<p>x</p>")}});
    const Platform::TZipFile zip(withId, kPass);
    // The key is "book-" plus the id, and FileName is the last component of the program path,
    // spaces included.
    const Runtime::TBookIdentity identity = Runtime::BookIdentity(zip, P("/home/r/books/My Book"));
    EXPECT_EQ(identity.Id, kId);
    EXPECT_EQ(identity.Key, u"book-" + Shared::Utf8ToUtf16(kId));
    EXPECT_EQ(identity.FileName, u"My Book");

    // Whatever the program file is called, and wherever it lies, the key is the same.
    EXPECT_EQ(Runtime::BookIdentity(zip, P("/tmp/copy-of-book")).Key, identity.Key);

    // Without a qm-id entry the Id stays empty and the key falls back to the program's file name.
    const TBytes old = Archive({{"qm-config", Bytes("[Quillmark]\r\n")}});
    const Platform::TZipFile oldZip(old, kPass);
    const Runtime::TBookIdentity oldIdentity = Runtime::BookIdentity(oldZip, P("/usr/bin/my-book"));
    EXPECT_EQ(oldIdentity.Id, "");
    EXPECT_EQ(oldIdentity.Key, u"my-book");
}

TEST(BookIdentityTest, AnEntryThatIsNoIdentityLeavesTheBookWithout) {
    // A 1 MiB run of '0' digits is far too long to be an id.
    const TBytes large(1 << 20, '0');
    for (const TBytes& text : {Bytes("not an identity"), large, Bytes("")}) {
        // Even under the upper-case name, content that does not parse leaves the book keyed by its
        // file name "book".
        const TBytes archive = Archive({{"QM-ID", text}});
        const Platform::TZipFile zip(archive, kPass);
        const Runtime::TBookIdentity identity = Runtime::BookIdentity(zip, P("/opt/b/book"));
        EXPECT_EQ(identity.Id, "") << text.size();
        EXPECT_EQ(identity.Key, u"book");
    }
}

TEST(BookIdentityTest, TheAuthorsFolderGivesTheSameIdentity) {
    // A plain folder read through TFolderArchive yields the same id as a packed archive, with a
    // CRLF line ending tolerated.
    const Testing::TTempDir dir("qm-identity");
    WriteFile((dir.Path() / "qm-id").string(), Bytes(std::string(kId) + "\r\n"));
    const Platform::TFolderArchive folder(dir.Path().string());
    EXPECT_EQ(Runtime::BookIdentity(folder, P("/x/quillmark-runtime")).Id, kId);
}

TEST(BookIdentityTest, DataFoldersFollowTheKey) {
    Runtime::TBookIdentity identity;
    identity.Id = kId;
    identity.Key = u"book-" + Shared::Utf8ToUtf16(kId);
    identity.FileName = u"my-book";
    const std::u16string key = identity.Key;
    // With an id, every folder sits under a "quillmark" folder named after the key. The cache
    // root's trailing delimiter is not doubled.
    Runtime::TReaderDataFolders folders =
        Runtime::ReaderDataFolders(identity, P("/home/r/.local/share"), P("/home/r/.cache/"));
    EXPECT_EQ(folders.PageFiles, P("/home/r/.local/share/quillmark/") + key + P("/files/"));
    EXPECT_EQ(folders.EngineData, P("/home/r/.local/share/quillmark/") + key + P("/engine/"));
    EXPECT_EQ(folders.EngineCache, P("/home/r/.cache/quillmark/") + key + P("/"));

    // Where books without an identity, and their engine, always kept them.
    Runtime::TBookIdentity old;
    old.Key = old.FileName = u"my-book";
    folders = Runtime::ReaderDataFolders(old, P("/data"), P("/cache"));
    EXPECT_EQ(folders.PageFiles, P("/data/quillmark/my-book/"));
    EXPECT_EQ(folders.EngineData, P("/data/my-book/"));
    EXPECT_EQ(folders.EngineCache, P("/cache/my-book/"));

    // An empty data root leaves both data folders empty.
    folders = Runtime::ReaderDataFolders(identity, u"", P("/cache"));
    EXPECT_EQ(folders.PageFiles, u"");
    EXPECT_EQ(folders.EngineData, u"");
}

class BookTakeOverTest : public ::testing::Test {
protected:
    // Dir is declared before Data and Cache, so it is constructed first and Dir.Path() is already
    // valid when they are built.
    BookTakeOverTest()
        : Dir("qm-takeover"), Data(Dir.Path() / "data"), Cache(Dir.Path() / "cache") {
        fs::create_directories(Data);
        fs::create_directories(Cache);
        Identity.Id = kId;
        Identity.Key = u"book-" + Shared::Utf8ToUtf16(kId);
        Identity.FileName = u"my-book";
    }

    // The folders this book's identity should use.
    Runtime::TReaderDataFolders Now() const {
        return Runtime::ReaderDataFolders(Identity, U(Data), U(Cache));
    }
    // The folders are UTF-16 strings; they are converted back to UTF-8 to build file system paths.
    fs::path Path(const std::u16string& folder, const std::string& name) const {
        return fs::path(Shared::Utf16ToUtf8(folder)) / name;
    }
    void OldEngineFile(const std::string& name) const {
        WriteFile((Data / "my-book" / name).string(), Bytes("engine"));
    }

    Testing::TTempDir Dir;
    fs::path Data;
    fs::path Cache;
    Runtime::TBookIdentity Identity;
};

TEST_F(BookTakeOverTest, ANewerEditionTakesOverTheOldFoldersOnce) {
    WriteFile((Data / "quillmark" / "my-book" / "notes" / "place.txt").string(), Bytes("page 7"));
    OldEngineFile("localstorage/qmp_site_0.localstorage");
    OldEngineFile("storage/salt");
    OldEngineFile("hsts-storage.sqlite");

    // Both old folders move wholesale under the key: the notes into the page folder and the engine
    // files into the engine folder.
    const Runtime::TTakenOver taken = Runtime::TakeOverOldReaderData(Identity, U(Data), U(Cache));
    EXPECT_TRUE(taken.PageFiles);
    EXPECT_TRUE(taken.EngineData);
    EXPECT_EQ(ReadFile(Path(Now().PageFiles, "notes/place.txt").string()), Bytes("page 7"));
    EXPECT_EQ(ReadFile(Path(Now().EngineData, "localstorage/qmp_site_0.localstorage").string()),
              Bytes("engine"));
    EXPECT_FALSE(fs::exists(Data / "quillmark" / "my-book"));
    EXPECT_FALSE(fs::exists(Data / "my-book"));

    // Another book of that name, built with another identity, finds nothing left to take.
    Runtime::TBookIdentity other = Identity;
    other.Id = "fedcba9876543210fedcba9876543210";
    other.Key = u"book-fedcba9876543210fedcba9876543210";
    // Same file name, different id: the old folders are already gone, so nothing moves and no
    // folder is created for it.
    const Runtime::TTakenOver again = Runtime::TakeOverOldReaderData(other, U(Data), U(Cache));
    EXPECT_FALSE(again.PageFiles);
    EXPECT_FALSE(again.EngineData);
    EXPECT_FALSE(fs::exists(
        Shared::Utf16ToUtf8(Runtime::ReaderDataFolders(other, U(Data), U(Cache)).PageFiles)));
}

TEST_F(BookTakeOverTest, TheBooksOwnDataIsNeverReplaced) {
    WriteFile(Path(Now().PageFiles, "place.txt").string(), Bytes("new"));
    WriteFile(Path(Now().EngineData, "localstorage/x").string(), Bytes("new"));
    WriteFile((Data / "quillmark" / "my-book" / "place.txt").string(), Bytes("old"));
    OldEngineFile("localstorage/x");

    // The new folders already have content, so neither takeover happens and the old page folder
    // stays behind untouched.
    const Runtime::TTakenOver taken = Runtime::TakeOverOldReaderData(Identity, U(Data), U(Cache));
    EXPECT_FALSE(taken.PageFiles);
    EXPECT_FALSE(taken.EngineData);
    EXPECT_EQ(ReadFile(Path(Now().PageFiles, "place.txt").string()), Bytes("new"));
    EXPECT_EQ(ReadFile(Path(Now().EngineData, "localstorage/x").string()), Bytes("new"));
    EXPECT_TRUE(fs::exists(Data / "quillmark" / "my-book" / "place.txt"));
}

TEST_F(BookTakeOverTest, AFolderThatIsNotTheEnginesStaysWhereItIs) {
    // Another program's folder that merely shares the book's file name.
    OldEngineFile("localstorage/x");
    WriteFile((Data / "my-book" / "settings.ini").string(), Bytes("theirs"));

    // With settings.ini beside the engine file, the old folder is left where it is and no engine
    // folder is made under the key.
    EXPECT_FALSE(Runtime::TakeOverOldReaderData(Identity, U(Data), U(Cache)).EngineData);
    EXPECT_TRUE(fs::exists(Data / "my-book" / "settings.ini"));
    EXPECT_FALSE(fs::exists(Shared::Utf16ToUtf8(Now().EngineData)));
}

TEST_F(BookTakeOverTest, ABookWithoutAnIdentityKeepsItsFolders) {
    WriteFile((Data / "quillmark" / "my-book" / "place.txt").string(), Bytes("old"));
    OldEngineFile("localstorage/x");
    Runtime::TBookIdentity old;
    old.Key = old.FileName = u"my-book";

    // A book without an Id has nothing to move its folders to, so both stay in place.
    const Runtime::TTakenOver taken = Runtime::TakeOverOldReaderData(old, U(Data), U(Cache));
    EXPECT_FALSE(taken.PageFiles);
    EXPECT_FALSE(taken.EngineData);
    EXPECT_TRUE(fs::exists(Data / "quillmark" / "my-book" / "place.txt"));
    EXPECT_TRUE(fs::exists(Data / "my-book" / "localstorage" / "x"));
}

} // namespace

/*
 * Tests that the packer gives each book folder one identity that lasts. CollectPublication gathers
 * the folder's files. EnsureBookIdentity, run after it on the same folder, returns the book's id.
 * When the folder has no qm-id file yet, it adds one to the publication and writes it into the
 * folder. A malformed identity throws EPackError. A read-only folder gets an id derived from its
 * files, placed only in the publication.
 */
#include "runtime/BookIdentity.h"

#include "ZipFixtures.h"
#include "tools/pack/BuildSteps.h"
#include "tools/pack/Files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

using namespace Quillmark;
using namespace QmTest;
namespace fs = std::filesystem;

namespace {

// The lower-case form of the upper-case id written in the second test, which EnsureBookIdentity is
// expected to return.
constexpr std::string_view kId = "0123456789abcdef0123456789abcdef";

// Each instance is a fresh temporary folder holding a config and one page, so two instances are
// two different books.
struct TFolder {
    TFolder() {
        WriteFile(Dir / "qm-config", Bytes("[Quillmark]\r\nRootDirName=site\r\n"));
        WriteFile(Dir / "site/index.html", Bytes("<p>x</p>"));
    }
    TTempFolder Dir;
};

// Entry names in publication order, so comparing these lists also checks where the identity entry
// was inserted.
std::vector<std::string> Names(const Tools::TPublication& publication) {
    std::vector<std::string> names;
    for (const auto& entry : publication.Entries) {
        names.push_back(entry.Name);
    }
    return names;
}

// Loads the first entry with exactly this name. A missing entry gives empty bytes, which never
// equal an id followed by a newline.
TBytes EntryBytes(const Tools::TPublication& publication, const std::string& name) {
    for (const auto& entry : publication.Entries) {
        if (entry.Name == name) {
            return entry.Load();
        }
    }
    return {};
}

TEST(BookIdentityPackTest, AFolderGetsOneIdentityThatEveryLaterBuildCarries) {
    const TFolder folder;
    Tools::TPublication first = Tools::CollectPublication(folder.Dir.Path());
    // The folder has no qm-id yet, so this call both writes it to disk and inserts it into the
    // publication.
    const std::string id = Tools::EnsureBookIdentity(first, folder.Dir.Path());
    EXPECT_EQ(Runtime::ParseBookId(Bytes(id)), id);
    EXPECT_EQ(Names(first), (std::vector<std::string>{"qm-config", "qm-id", "site/index.html"}));
    EXPECT_EQ(EntryBytes(first, "qm-id"), Bytes(id + "\n"));
    EXPECT_EQ(ReadFile(folder.Dir / "qm-id"), Bytes(id + "\n"));

    // The next edition, with a changed page, is the same book.
    WriteFile(folder.Dir / "site/index.html", Bytes("<p>second edition</p>"));
    Tools::TPublication second = Tools::CollectPublication(folder.Dir.Path());
    // The qm-id written by the first build is now among the collected files, so the same id comes
    // back although a page changed.
    EXPECT_EQ(Tools::EnsureBookIdentity(second, folder.Dir.Path()), id);
    EXPECT_EQ(Names(second), Names(first));

    // Another folder is another book.
    const TFolder other;
    Tools::TPublication otherPublication = Tools::CollectPublication(other.Dir.Path());
    // This folder holds the same files the first one started with, yet gets another id, so a
    // writable folder's id does not come from its contents alone.
    EXPECT_NE(Tools::EnsureBookIdentity(otherPublication, other.Dir.Path()), id);
}

TEST(BookIdentityPackTest, TheFoldersOwnIdentityIsKeptAsTheAuthorWroteIt) {
    const TFolder folder;
    // Upper-case digits and a CRLF ending are accepted; the id comes back lower-cased, and the
    // entry keeps the name "QM-ID".
    WriteFile(folder.Dir / "QM-ID", Bytes(std::string("0123456789ABCDEF0123456789ABCDEF\r\n")));
    Tools::TPublication publication = Tools::CollectPublication(folder.Dir.Path());
    EXPECT_EQ(Tools::EnsureBookIdentity(publication, folder.Dir.Path()), kId);
    EXPECT_EQ(Names(publication),
              (std::vector<std::string>{"qm-config", "QM-ID", "site/index.html"}));
    EXPECT_FALSE(fs::exists(folder.Dir / "qm-id"));
}

TEST(BookIdentityPackTest, ADamagedIdentityStopsTheBuild) {
    const TFolder folder;
    // Only 16 digits, too short to be an id.
    WriteFile(folder.Dir / "qm-id", Bytes("0123456789abcdef"));
    Tools::TPublication publication = Tools::CollectPublication(folder.Dir.Path());
    EXPECT_THROW(Tools::EnsureBookIdentity(publication, folder.Dir.Path()), Tools::EPackError);
    // The failed build leaves the author's file exactly as it was.
    EXPECT_EQ(ReadFile(folder.Dir / "qm-id"), Bytes("0123456789abcdef"));
}

TEST(BookIdentityPackTest, AFolderThatCannotKeepItGetsOneMadeFromItsFiles) {
    // Root ignores the folder's permission bits, so chmod 0555 would not stop the write.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root writes into a read-only folder";
    }
    const TFolder folder;
    const TFolder twin;
    const TFolder changed;
    WriteFile(changed.Dir / "site/more.html", Bytes("<p>y</p>"));
    auto identity = [](const TFolder& f) {
        ::chmod(f.Dir.Path().c_str(), 0555);
        Tools::TPublication publication = Tools::CollectPublication(f.Dir.Path());
        const std::string id = Tools::EnsureBookIdentity(publication, f.Dir.Path());
        ::chmod(f.Dir.Path().c_str(), 0755);
        EXPECT_FALSE(fs::exists(f.Dir / "qm-id"));
        EXPECT_EQ(EntryBytes(publication, "qm-id"), Bytes(id + "\n"));
        return id;
    };
    const std::string id = identity(folder);
    EXPECT_EQ(Runtime::ParseBookId(Bytes(id)), id);
    // The derived id is stable across builds and equal for identical contents (twin), but an extra
    // page changes it.
    EXPECT_EQ(identity(folder), id);
    EXPECT_EQ(identity(twin), id);
    EXPECT_NE(identity(changed), id);
}

} // namespace

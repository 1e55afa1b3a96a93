/*
 * Checks when KeepsPageFilesBeside lets a book keep page files in its own folder: only when that
 * folder is writable and under none of the given system folders.
 */
#include "runtime/CommandLine.h"

#include "shared/Text.h"

#include <gtest/gtest.h>

using namespace Quillmark;

namespace {

TEST(PageFilesPlaceTest, ABookInASystemFolderKeepsNoPageFilesBesideItself) {
    const struct {
        std::u16string_view Folder;
        bool Writable;
        bool Beside;
    } cases[] = {
        // Root may write there; the package's folder stays the package's.
        {u"/usr/bin/", true, false},
        {u"/usr/local/bin/", true, false},
        {u"/opt/my-book/", true, false},
        {u"/opt", true, false},
        {u"/bin/", true, false},
        {u"/sbin/", true, false},
        {u"/home/ann/books/", true, true},
        {u"/usrdata/books/", true, true},
        {u"/srv/opt/", true, true},
        {u"/tmp/", true, true},
        // A folder the reader may not write, wherever it is.
        {u"/home/ann/read-only/", false, false},
        {u"/usr/bin/", false, false},
    };
    // Being writable does not help under a system folder; /usrdata and /srv/opt show that a shared
    // prefix or a later opt part does not count.
    for (const auto& c : cases) {
        EXPECT_EQ(Runtime::KeepsPageFilesBeside(c.Folder, c.Writable, Runtime::kPosixSystemFolders),
                  c.Beside)
            << Shared::Utf16ToUtf8(c.Folder) << (c.Writable ? " writable" : " read-only");
    }
}

// Matching works on whole folder names: /opt/a/ falls under /opt/ and /usr/ matches /usr despite
// the slash, but /optional/ and /us/ do not, and an empty list matches nothing.
TEST(PageFilesPlaceTest, SystemFoldersAreComparedNameByName) {
    const std::u16string_view folders[] = {u"/opt/", u"/usr"};
    EXPECT_FALSE(Runtime::KeepsPageFilesBeside(u"/opt/a/", true, folders));
    EXPECT_FALSE(Runtime::KeepsPageFilesBeside(u"/usr/", true, folders));
    EXPECT_TRUE(Runtime::KeepsPageFilesBeside(u"/optional/", true, folders));
    EXPECT_TRUE(Runtime::KeepsPageFilesBeside(u"/us/", true, folders));
    EXPECT_TRUE(Runtime::KeepsPageFilesBeside(u"/usr-local/", true, {}));
}

} // namespace

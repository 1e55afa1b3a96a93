#include "platform/gtk/GtkDialogs.h"
#include "shared/Text.h"

#include <gtest/gtest.h>

using namespace Quillmark;
using Platform::Gtk::ParseDialogFilter;
using Platform::Gtk::WithDefaultExtension;

TEST(GtkDialogsTest, FilterPairsDescriptionsWithPatterns) {
    using TFilters = decltype(ParseDialogFilter(u""));
    EXPECT_EQ(ParseDialogFilter(u"ZIP|*.zip"), (TFilters{{u"ZIP", {u"*.zip"}}}));
    EXPECT_EQ(ParseDialogFilter(u"Pictures|*.png;*.jpg|All|*"),
              (TFilters{{u"Pictures", {u"*.png", u"*.jpg"}}, {u"All", {u"*"}}}));
    EXPECT_EQ(ParseDialogFilter(u""), TFilters{});
    // A description without patterns is dropped rather than listing nothing.
    EXPECT_EQ(ParseDialogFilter(u"MP3|*.mp3|Dangling"), (TFilters{{u"MP3", {u"*.mp3"}}}));
}

TEST(GtkDialogsTest, DefaultExtensionOnlyWhenTheNameHasNone) {
    const std::vector<std::tuple<std::u16string, std::u16string, std::u16string>> cases{
        {u"/home/r/notes", u"zip", u"/home/r/notes.zip"},
        {u"/home/r/notes.zip", u"zip", u"/home/r/notes.zip"},
        {u"/home/r/notes.tar", u"zip", u"/home/r/notes.tar"},
        {u"/home/r.d/notes", u"zip", u"/home/r.d/notes.zip"},
        {u"/home/r/notes", u"", u"/home/r/notes"},
    };
    for (const auto& [path, ext, expected] : cases) {
        EXPECT_EQ(WithDefaultExtension(path, ext), expected) << Shared::Utf16ToUtf8(path);
    }
}

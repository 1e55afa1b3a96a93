/*
 * Tests the GTK file and message dialogs. Two pure helpers are checked directly. The modal dialogs
 * are checked by a polling timeout that finds the shown dialog among the top-level windows,
 * inspects it and answers it. The timeout is armed before the blocking dialog call, because that
 * call runs its own modal loop and only returns once the timeout has answered; the answer callback
 * writes into captured locals that the test checks afterwards. The GUI fixture needs a display,
 * and for each test it moves the working folder into a fresh temporary folder.
 */
#include "gtk/GtkDialogs.h"
#include "shared/Text.h"
#include "tests/gui/GuiTesting.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

using namespace Quillmark;
using Gtk::ParseDialogFilter;
using Gtk::WithDefaultExtension;

// Filters are written as alternating description and pattern fields separated by "|", with several
// patterns in one field separated by ";", so "Pictures|*.png;*.jpg|All|*" gives two entries, the
// first with two patterns.
TEST(GtkDialogsTest, FilterPairsDescriptionsWithPatterns) {
    using TFilters = decltype(ParseDialogFilter(u""));
    // TFilters comes from ParseDialogFilter's own return type, so the expected values are built in
    // exactly that type; a single description and pattern give one entry with one pattern.
    EXPECT_EQ(ParseDialogFilter(u"ZIP|*.zip"), (TFilters{{u"ZIP", {u"*.zip"}}}));
    EXPECT_EQ(ParseDialogFilter(u"Pictures|*.png;*.jpg|All|*"),
              (TFilters{{u"Pictures", {u"*.png", u"*.jpg"}}, {u"All", {u"*"}}}));
    EXPECT_EQ(ParseDialogFilter(u""), TFilters{});
    // A description without patterns is dropped rather than listing nothing.
    EXPECT_EQ(ParseDialogFilter(u"MP3|*.mp3|Dangling"), (TFilters{{u"MP3", {u"*.mp3"}}}));
}

// Each case is path, default extension and expected result. The extension is added only when the
// file name has none, an existing extension is kept even if it differs, a dot in a folder name
// does not count, and an empty default leaves the path as it is.
TEST(GtkDialogsTest, DefaultExtensionOnlyWhenTheNameHasNone) {
    const std::vector<std::tuple<std::u16string, std::u16string, std::u16string>> cases{
        {u"/home/r/notes", u"zip", u"/home/r/notes.zip"},
        {u"/home/r/notes.zip", u"zip", u"/home/r/notes.zip"},
        {u"/home/r/notes.tar", u"zip", u"/home/r/notes.tar"},
        {u"/home/r.d/notes", u"zip", u"/home/r.d/notes.zip"},
        {u"/home/r/notes", u"", u"/home/r/notes"},
    };
    for (const auto& [path, ext, expected] : cases) {
        // The streamed path names the failing case in the report.
        EXPECT_EQ(WithDefaultExtension(path, ext), expected) << Shared::Utf16ToUtf8(path);
    }
}

namespace {

// The first visible dialog of the given kind among the top-level windows, or null.
template <typename TCheck> GtkWidget* FindDialog(TCheck isKind) {
    // gtk_window_list_toplevels gives a new list whose windows are not referenced, so only the
    // list itself is freed below.
    GList* windows = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* item = windows; item != nullptr; item = item->next) {
        auto* widget = GTK_WIDGET(item->data);
        // Only mapped windows count, so a dialog that was created but not yet shown, or already
        // hidden, is passed over; when several match, the last one in the list is kept.
        if (gtk_widget_get_mapped(widget) && isKind(widget)) {
            found = widget;
        }
    }
    g_list_free(windows);
    return found;
}

// Runs Answer on the dialog once the modal loop shows it, then gives Answer's response, so that a
// failed expectation never leaves the dialog waiting.
struct TAnswer {
    // Answer inspects the dialog and returns the response id to send; IsKind picks which top-level
    // windows qualify.
    std::function<int(GtkWidget*)> Answer;
    std::function<bool(GtkWidget*)> IsKind;
    // Set by the timeout once it has answered, so a test can tell an answered dialog from a call
    // that returned without showing one.
    bool Answered = false;
};

// Timeout callback: keeps polling until a matching dialog is mapped, then answers it once and
// removes itself, so it never answers a later dialog.
gboolean AnswerWhenShown(gpointer data) {
    auto* answer = static_cast<TAnswer*>(data);
    if (GtkWidget* dialog = FindDialog(answer->IsKind)) {
        answer->Answered = true;
        // gtk_dialog_response ends the dialog's modal run with the chosen id, which lets the
        // blocking call under test return.
        gtk_dialog_response(GTK_DIALOG(dialog), answer->Answer(dialog));
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

bool IsFileChooser(GtkWidget* widget) {
    return GTK_IS_FILE_CHOOSER_DIALOG(widget);
}
bool IsMessageDialog(GtkWidget* widget) {
    return GTK_IS_MESSAGE_DIALOG(widget);
}

class GtkDialogsGuiTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Without a display gtk_init_check fails, and the assertion ends the test before any
        // window is made.
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
        // The XXXXXX in the template is replaced with a unique suffix; the folder is removed again
        // in TearDown.
        Folder = g_dir_make_tmp("qm-dialogs-XXXXXX", nullptr);
        ASSERT_NE(Folder, nullptr);
        // A save dialog starts in the working folder.
        Previous = g_get_current_dir();
        // Previous is read before the change so that TearDown can return to it.
        ASSERT_EQ(g_chdir(Folder), 0);
    }
    void TearDown() override {
        // Both members stay null when SetUp stopped early, so each cleanup step runs only for what
        // SetUp got to.
        if (Previous != nullptr) {
            // The folder is left before it is deleted.
            EXPECT_EQ(g_chdir(Previous), 0);
            g_free(Previous);
        }
        if (Folder != nullptr) {
            // The folder name is quoted for the shell.
            const std::string command = std::string("rm -rf '") + Folder + "'";
            EXPECT_EQ(std::system(command.c_str()), 0);
            g_free(Folder);
        }
    }
    // Arms the answering timeout, runs the blocking save dialog, and checks that the dialog was
    // really shown and answered before handing back what SaveFile chose.
    std::optional<std::u16string> Save(Gtk::TGtkDialogs& dialogs, std::u16string_view filter,
                                       std::u16string_view ext,
                                       std::function<int(GtkWidget*)> answer) {
        // pending lives on this stack frame; the timeout removes itself inside SaveFile's modal
        // loop once it answers, before this function returns.
        TAnswer pending{std::move(answer), IsFileChooser};
        // Polls every 50 ms.
        g_timeout_add(50, AnswerWhenShown, &pending);
        auto chosen = dialogs.SaveFile(filter, ext);
        EXPECT_TRUE(pending.Answered);
        return chosen;
    }
    gchar* Folder = nullptr;
    gchar* Previous = nullptr;
};

TEST_F(GtkDialogsGuiTest, SaveDialogOffersTheFilterAndDoesNotAskBeforeReplacing) {
    Gtk::TGtkDialogs dialogs;
    // "?" is not a name the dialog can report, so an unchanged value shows that the callback never
    // ran.
    std::string firstName = "?";
    const auto chosen = Save(dialogs, u"ZIP|*.zip", u"zip", [&](GtkWidget* dialog) {
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        // The publication's save dialog leaves overwrite confirmation off and offers exactly one
        // filter, named after the description.
        EXPECT_FALSE(gtk_file_chooser_get_do_overwrite_confirmation(chooser));
        EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SAVE);
        GSList* filters = gtk_file_chooser_list_filters(chooser);
        EXPECT_EQ(g_slist_length(filters), 1u);
        if (filters != nullptr) {
            EXPECT_STREQ(gtk_file_filter_get_name(GTK_FILE_FILTER(filters->data)), "ZIP");
        }
        // gtk_file_chooser_list_filters gives a new list of borrowed filters, so only the list is
        // freed.
        g_slist_free(filters);
        gchar* name = gtk_file_chooser_get_current_name(chooser);
        firstName = name != nullptr ? name : "";
        g_free(name);
        // Cancelling makes SaveFile return no value.
        return GTK_RESPONSE_CANCEL;
    });
    EXPECT_EQ(firstName, "") << "the first dialog starts empty";
    EXPECT_FALSE(chosen.has_value()) << "cancelled";
    EXPECT_TRUE(dialogs.LastFileName().empty()) << "a cancelled dialog chose nothing";
}

TEST_F(GtkDialogsGuiTest, SaveDialogProposesTheNameChosenLast) {
    Gtk::TGtkDialogs dialogs;
    const std::string folder = Folder;
    // The remembered name is a full path. The dialog proposes only its last component, notes.zip,
    // even though this dialog's filter and extension are mp3.
    dialogs.SetLastFileName(Shared::Utf8ToUtf16(folder + "/notes.zip"));
    std::string proposed;
    Save(dialogs, u"MP3|*.mp3", u"mp3", [&](GtkWidget* dialog) {
        auto* chooser = GTK_FILE_CHOOSER(dialog);
        gchar* name = gtk_file_chooser_get_current_name(chooser);
        proposed = name != nullptr ? name : "";
        g_free(name);
        return GTK_RESPONSE_CANCEL;
    });
    EXPECT_EQ(proposed, "notes.zip");
}

TEST_F(GtkDialogsGuiTest, DownloadDialogProposesTheServersNameAndAsksBeforeReplacing) {
    Gtk::TGtkDialogs dialogs;
    std::string proposed;
    bool confirms = false;
    // Built by hand rather than through Save, because SaveDownload takes a server-supplied name
    // instead of a filter and extension.
    TAnswer cancel{[&](GtkWidget* dialog) {
                       auto* chooser = GTK_FILE_CHOOSER(dialog);
                       gchar* name = gtk_file_chooser_get_current_name(chooser);
                       proposed = name != nullptr ? name : "";
                       g_free(name);
                       // Unlike the publication's save dialog, the download dialog asks before
                       // replacing.
                       confirms = gtk_file_chooser_get_do_overwrite_confirmation(chooser);
                       return GTK_RESPONSE_CANCEL;
                   },
                   IsFileChooser};
    g_timeout_add(50, AnswerWhenShown, &cancel);
    // Cancelling the download dialog yields std::nullopt.
    EXPECT_EQ(dialogs.SaveDownload("report 2026.pdf"), std::nullopt);
    EXPECT_TRUE(cancel.Answered);
    EXPECT_EQ(proposed, "report 2026.pdf");
    EXPECT_TRUE(confirms);
    // Unlike the publication's own save dialog, a download does not set the next proposal.
    EXPECT_TRUE(dialogs.LastFileName().empty());
}

TEST_F(GtkDialogsGuiTest, MessageBoxShowsTextAndCaptionAndWaitsForOk) {
    Gtk::TGtkDialogs dialogs;
    std::string title, text;
    GtkMessageType type = GTK_MESSAGE_OTHER;
    TAnswer pending{[&](GtkWidget* dialog) {
                        title = gtk_window_get_title(GTK_WINDOW(dialog));
                        gchar* shown = nullptr;
                        // g_object_get returns a newly allocated copy of the "text" property,
                        // freed below, and writes the enum value into type.
                        g_object_get(dialog, "text", &shown, "message-type", &type, nullptr);
                        text = shown != nullptr ? shown : "";
                        g_free(shown);
                        return GTK_RESPONSE_OK;
                    },
                    IsMessageDialog};
    g_timeout_add(50, AnswerWhenShown, &pending);
    // ShowMessage blocks in the dialog's modal loop until the timeout answers with OK.
    dialogs.ShowMessage(u"File \"a.html\" can't be read.", u"Sample-book",
                        Shared::TMessageKind::Error);
    EXPECT_TRUE(pending.Answered);
    EXPECT_EQ(title, "Sample-book");
    EXPECT_EQ(text, "File \"a.html\" can't be read.");
    EXPECT_EQ(type, GTK_MESSAGE_ERROR);
}

TEST_F(GtkDialogsGuiTest, MessageBoxesCarryTheIconOfTheirKindAndPlainOnesNone) {
    // Each message kind is paired with the icon name its box should show. The plain kind shows
    // none, which MessageIconName reports as an empty string.
    const std::vector<std::pair<Shared::TMessageKind, std::string>> cases{
        {Shared::TMessageKind::Error, "dialog-error"},
        {Shared::TMessageKind::Warning, "dialog-warning"},
        {Shared::TMessageKind::Information, "dialog-information"},
        {Shared::TMessageKind::Plain, ""},
    };
    Gtk::TGtkDialogs dialogs;
    // One dialogs object serves all four boxes, one after another.
    for (const auto& [kind, expected] : cases) {
        // Starts with a value no icon has, so a box that was never inspected fails the comparison.
        std::string icon = "not looked at";
        TAnswer pending{[&](GtkWidget* dialog) {
                            icon = Testing::MessageIconName(dialog);
                            return GTK_RESPONSE_OK;
                        },
                        IsMessageDialog};
        g_timeout_add(50, AnswerWhenShown, &pending);
        dialogs.ShowMessage(u"text", u"caption", kind);
        // The kind's number identifies the failing case.
        EXPECT_EQ(icon, expected) << static_cast<int>(kind);
    }
}

} // namespace

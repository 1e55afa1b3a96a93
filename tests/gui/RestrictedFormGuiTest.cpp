/*
 * Tests the password prompt form: its layout and style, which typed or pasted inputs accept it,
 * how closing behaves, and that an empty or blank password never shows it. SetInput gives the
 * password the prompt waits for. ShowModal blocks in its own loop, so each test queues steps in a
 * TScript whose timeout runs them from inside that loop. The test then checks what the steps
 * recorded after ShowModal returns.
 */
#include "gtk/RestrictedForm.h"
#include "gtk/Styles.h"
#include "shared/StylesUtils.h"
#include "shared/Text.h"
#include "tests/gui/GuiTesting.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

using namespace Quillmark;
using Gtk::TRestrictedForm;
using Testing::Pump;

namespace {

class RestrictedFormGui : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
        // Animations are turned off so that styles and window states settle without transitions
        // during Pump.
        g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
    }
};

// Runs the steps one after the other from the prompt's own loop, each a main-loop turn apart;
// the steps record what they see.
struct TScript {
    // Run in order; Next indexes the step to run on the following tick.
    std::vector<std::function<void()>> Steps;
    std::size_t Next = 0;
    // Id of the pending timeout, or 0 when none is pending.
    guint Source = 0;

    // Removing a still-pending source keeps the timeout from calling into a destroyed script, for
    // example when ShowModal returns before all steps have run.
    ~TScript() {
        if (Source) {
            g_source_remove(Source);
        }
    }

    void Start() {
        // Every 40 ms the callback runs one step. Once all have run, it clears Source and removes
        // itself, so the destructor does not remove it a second time; with three steps the
        // callback fires four times. The unary plus turns the captureless lambda into the plain
        // function pointer g_timeout_add needs.
        Source = g_timeout_add(
            40,
            +[](gpointer data) -> gboolean {
                auto* self = static_cast<TScript*>(data);
                if (self->Next >= self->Steps.size()) {
                    self->Source = 0;
                    return G_SOURCE_REMOVE;
                }
                self->Steps[self->Next++]();
                return G_SOURCE_CONTINUE;
            },
            this);
    }
};

bool Visible(TRestrictedForm& form) {
    return gtk_widget_get_visible(GTK_WIDGET(form.Window()));
}

void Type(GtkEntry* edit, const char* text) {
    // Inserting at the current end and moving the cursor there mimics typing at the end of the
    // entry; insert_text advances position past the inserted text.
    gint position = gtk_entry_get_text_length(edit);
    gtk_editable_insert_text(GTK_EDITABLE(edit), text, -1, &position);
    gtk_editable_set_position(GTK_EDITABLE(edit), position);
}

void Backspace(GtkEntry* edit) {
    const gint end = gtk_entry_get_text_length(edit);
    // Deletes the last character of the entry's text.
    gtk_editable_delete_text(GTK_EDITABLE(edit), end - 1, end);
}

// Counts, rather than checks, every button and label in the widget tree by walking containers
// recursively; the caller expects zero.
void ContainsNoButtonOrLabel(GtkWidget* widget, int& found) {
    if (GTK_IS_BUTTON(widget) || GTK_IS_LABEL(widget)) {
        ++found;
    }
    if (GTK_IS_CONTAINER(widget)) {
        // gtk_container_get_children returns a new list of borrowed widgets, freed after the walk.
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* it = children; it; it = it->next) {
            ContainsNoButtonOrLabel(GTK_WIDGET(it->data), found);
        }
        g_list_free(children);
    }
}

} // namespace

TEST_F(RestrictedFormGui, LayoutOfThePrompt) {
    TRestrictedForm form(u"My \u00c9dition");
    form.SetInput(u"pw");
    // The form is shown and focused directly rather than through ShowModal, so its geometry can be
    // read without a blocking loop.
    gtk_widget_show(GTK_WIDGET(form.Window()));
    gtk_widget_grab_focus(GTK_WIDGET(form.InputEdit()));
    Pump();

    // The expected title holds U+00C9 in UTF-8 as "\xc3\x89". The literal is split because a
    // following "d" would otherwise be read as another hex digit of the escape.
    EXPECT_STREQ(gtk_window_get_title(form.Window()), "My \xc3\x89"
                                                      "dition");
    EXPECT_FALSE(gtk_window_get_resizable(form.Window()));
    EXPECT_TRUE(gtk_window_get_modal(form.Window()));
    EXPECT_TRUE(gtk_window_get_deletable(form.Window()));
    EXPECT_EQ(gtk_window_get_type_hint(form.Window()), GDK_WINDOW_TYPE_HINT_DIALOG);

    GtkWidget* client = gtk_bin_get_child(GTK_BIN(form.Window()));
    GtkAllocation a;
    gtk_widget_get_allocation(client, &a);
    // The client area and the window are expected to have the same fixed size, so the window adds
    // nothing around its content.
    EXPECT_EQ(a.width, 313);
    EXPECT_EQ(a.height, 54);
    int width = 0, height = 0;
    gtk_window_get_size(form.Window(), &width, &height);
    EXPECT_EQ(width, 313);
    EXPECT_EQ(height, 54);

    gtk_widget_get_allocation(GTK_WIDGET(form.Image()), &a);
    EXPECT_EQ(a.x, 16);
    EXPECT_EQ(a.y, 16);
    EXPECT_EQ(a.width, 32);
    EXPECT_EQ(a.height, 32);
    GdkPixbuf* picture = gtk_image_get_pixbuf(form.Image());
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(picture), 32);
    EXPECT_EQ(gdk_pixbuf_get_height(picture), 32);

    gtk_widget_get_allocation(GTK_WIDGET(form.InputEdit()), &a);
    EXPECT_EQ(a.x, 64);
    EXPECT_EQ(a.y, 16);
    EXPECT_EQ(a.width, 225);
    EXPECT_EQ(a.height, 21);
    // The entry hides what is typed.
    EXPECT_FALSE(gtk_entry_get_visibility(form.InputEdit()));
    EXPECT_TRUE(gtk_widget_is_focus(GTK_WIDGET(form.InputEdit())));

    int found = 0;
    ContainsNoButtonOrLabel(GTK_WIDGET(form.Window()), found);
    EXPECT_EQ(found, 0);
}

// The password "Secret" is compared exactly. A lower-case variant, and variants with a leading or
// trailing blank, leave the form open. So does "Secrett", until a final backspace makes it an
// exact match. Each check records visibility after the step before it.
TEST_F(RestrictedFormGui, WrongCaseAndBlanksAreRefusedThenDeletingBackAccepts) {
    TRestrictedForm form(u"Book");
    form.SetInput(u"Secret");
    GtkEntry* edit = form.InputEdit();
    std::vector<bool> openAfter;
    TScript script;
    const auto check = [&] { openAfter.push_back(Visible(form)); };
    script.Steps = {
        [&] { Type(edit, "secret"); },
        check,
        [&] { gtk_entry_set_text(edit, "Secret "); },
        check,
        [&] { gtk_entry_set_text(edit, " Secret"); },
        check,
        [&] {
            // set_text followed by typing leaves "Secrett", one character too many.
            gtk_entry_set_text(edit, "Secre");
            Type(edit, "tt");
        },
        check,
        [&] { Backspace(edit); }, // now "Secret": closes after the delay
    };
    script.Start();
    EXPECT_TRUE(form.ShowModal());
    // All four checks ran while the form was still open; only the last step's exact match lets
    // ShowModal return true.
    EXPECT_EQ(openAfter, (std::vector<bool>{true, true, true, true}));
    EXPECT_FALSE(Visible(form));
}

TEST_F(RestrictedFormGui, PastingThePasswordAccepts) {
    TRestrictedForm form(u"Book");
    form.SetInput(u"Pa ste!");
    TScript script;
    script.Steps = {[&] {
        // Fills the clipboard and fires the entry's paste signal, so the password arrives in one
        // insertion rather than by typing.
        gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "Pa ste!", -1);
        g_signal_emit_by_name(form.InputEdit(), "paste-clipboard");
    }};
    script.Start();
    EXPECT_TRUE(form.ShowModal());
}

TEST_F(RestrictedFormGui, ClosingCancelsButNotOnceThePasswordMatched) {
    {
        // Closing the window while the text is only a prefix of the password makes ShowModal
        // return false.
        TRestrictedForm form(u"Book");
        form.SetInput(u"abc");
        TScript script;
        script.Steps = {[&] { Type(form.InputEdit(), "ab"); },
                        [&] { gtk_window_close(form.Window()); }};
        script.Start();
        EXPECT_FALSE(form.ShowModal());
    }
    {
        TRestrictedForm form(u"Book");
        form.SetInput(u"abc");
        bool editableAfterMatch = true;
        TScript script;
        script.Steps = {[&] {
            Type(form.InputEdit(), "abc");
            // Read right after the full password was typed: by then the entry is already
            // read-only.
            editableAfterMatch = gtk_editable_get_editable(GTK_EDITABLE(form.InputEdit()));
            gtk_window_close(form.Window()); // too late: the prompt is already accepting
        }};
        script.Start();
        EXPECT_TRUE(form.ShowModal());
        EXPECT_FALSE(editableAfterMatch);
    }
}

TEST_F(RestrictedFormGui, NoPromptForAnEmptyOrBlankPassword) {
    int shown = 0;
    // Every 200 ms the guard closes and counts any visible top-level window, so a prompt that
    // wrongly appeared would neither block the test nor go unnoticed.
    const guint guard = g_timeout_add(
        200,
        +[](gpointer data) -> gboolean {
            GList* windows = gtk_window_list_toplevels();
            for (GList* it = windows; it; it = it->next) {
                if (gtk_widget_get_visible(GTK_WIDGET(it->data))) {
                    ++*static_cast<int*>(data);
                    gtk_window_close(GTK_WINDOW(it->data));
                }
            }
            g_list_free(windows);
            return G_SOURCE_CONTINUE;
        },
        &shown);
    // CheckAccessPassword returns true without prompting when the password is empty or only
    // blanks.
    EXPECT_TRUE(Gtk::CheckAccessPassword(u"", u"Book"));
    EXPECT_TRUE(Gtk::CheckAccessPassword(u"   ", u"Book"));
    // The guard is removed before shown is checked, since it still points at this stack variable.
    g_source_remove(guard);
    EXPECT_EQ(shown, 0);
}

TEST_F(RestrictedFormGui, PromptShowsTheActiveStyle) {
    Gtk::InstallStyleEngine();
    // The style name is given in lower case, yet the stored style is found as "Cyan Night".
    Shared::TStylesUtils::TrySetStyle(u"cyan night", true);
    TRestrictedForm form(u"Book");
    gtk_widget_show(GTK_WIDGET(form.Window()));
    Pump();
    const std::string hex = Testing::BackgroundHex(GTK_WIDGET(form.InputEdit()));
    ASSERT_FALSE(hex.empty());
    const auto* style = Shared::TStyleManager::FindStored(u"Cyan Night", false);
    ASSERT_NE(style, nullptr);
    // The entry's background, read back as "#rrggbb", matches the style's base_bg entry.
    EXPECT_EQ(Shared::Utf8ToUtf16(hex), style->Value(u"base_bg"));
    // Restores the native look so that later tests do not inherit this style.
    Shared::TStylesUtils::TrySetStyle(u"Windows", false);
}

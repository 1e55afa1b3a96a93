/*
 * Builds and runs the modal access-password prompt with GTK. The constructor lays out a window
 * with fixed positions for a picture and a masked entry. SetInput arms a Runtime::TPasswordGate
 * with the expected text, and ShowModal runs a nested GMainLoop until TImpl::Close quits it. Each
 * edit of the entry goes to the gate; when the gate accepts, a timer closes the prompt with OK
 * after kAcceptDelay. The close button cancels only when the gate allows it. CheckAccessPassword
 * combines these steps and shows nothing when the runtime says no password is needed.
 */
#include "gtk/RestrictedForm.h"

#include "gtk/GtkDialogs.h"
#include "shared/Text.h"

#include <gtk/gtk.h>

#include <optional>

namespace Quillmark::Gtk {

namespace {

// Pixel positions and sizes that GtkFixed applies exactly as given, independent of the theme's
// layout.
constexpr int kClientWidth = 313, kClientHeight = 54;
constexpr int kImageX = 16, kImageY = 16, kImageSize = 32;
constexpr int kEditX = 64, kEditY = 16, kEditWidth = 225, kEditHeight = 21;

// Themes give entries a minimum height of about 34 pixels; the field is 21 high, as designed.
constexpr const char* kEditCss = "entry { min-height: 0; padding-top: 0; padding-bottom: 0; }";

} // namespace

// State shared by ShowModal and the static signal handlers, which receive a pointer to it as user
// data. Loop is set only while ShowModal runs, and AcceptTimer is non-zero only while the accept
// timeout is pending.
struct TRestrictedForm::TImpl {
    GtkWidget* Window = nullptr;
    GtkWidget* Image = nullptr;
    GtkWidget* InputEdit = nullptr;
    std::optional<Runtime::TPasswordGate> Gate;
    GMainLoop* Loop = nullptr;
    guint AcceptTimer = 0;
    bool Accepted = false;
    bool Closed = false;

    // Only the first call counts: it records the result, hides the window and quits the loop if
    // one is running. A later delete-event, or the timer firing after a cancel, changes nothing.
    void Close(bool ok) {
        if (Closed) {
            return;
        }
        Closed = true;
        Accepted = ok;
        gtk_widget_hide(Window);
        if (Loop && g_main_loop_is_running(Loop)) {
            g_main_loop_quit(Loop);
        }
    }

    static void OnChanged(GtkEditable* editable, gpointer data) {
        auto* self = static_cast<TImpl*>(data);
        // Edits made before SetInput, or after the prompt has closed, never reach the gate.
        if (!self->Gate || self->Closed) {
            return;
        }
        const auto text = Shared::Utf8ToUtf16(gtk_entry_get_text(GTK_ENTRY(editable)));
        // Once the gate accepts, the entry becomes read-only and a one-shot timer closes the
        // prompt with OK. Its id is kept so the destructor can remove it if the form is destroyed
        // first. The callback clears the id before closing, so that an already-fired source is
        // never removed.
        if (self->Gate->TextChanged(text)) {
            // Keys pressed during the wait are too late, as they were when the wait blocked.
            gtk_editable_set_editable(editable, FALSE);
            self->AcceptTimer = g_timeout_add(
                static_cast<guint>(Runtime::kAcceptDelay.count()),
                +[](gpointer d) -> gboolean {
                    auto* impl = static_cast<TImpl*>(d);
                    impl->AcceptTimer = 0;
                    impl->Close(true);
                    return G_SOURCE_REMOVE;
                },
                self);
        }
    }

    static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<TImpl*>(data);
        // Without a gate the close button always cancels; with one it cancels only if CanCancel
        // allows it, and otherwise the click is ignored.
        if (!self->Gate || self->Gate->CanCancel()) {
            self->Close(false);
        }
        return TRUE; // the form is destroyed by its owner, not by the close button
    }

    static void OnRealize(GtkWidget* widget, gpointer) {
        // A dialog border: no minimise or maximise, only the close button.
        GdkWindow* window = gtk_widget_get_window(widget);
        // The GdkWindow exists only after realize, so the window-manager hints are set here rather
        // than in the constructor.
        gdk_window_set_functions(window,
                                 static_cast<GdkWMFunction>(GDK_FUNC_MOVE | GDK_FUNC_CLOSE));
        gdk_window_set_decorations(
            window,
            static_cast<GdkWMDecoration>(GDK_DECOR_BORDER | GDK_DECOR_TITLE | GDK_DECOR_MENU));
    }
};

TRestrictedForm::TRestrictedForm(std::u16string_view caption) : FImpl(std::make_unique<TImpl>()) {
    auto& f = *FImpl;
    f.Window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // This adds the form's own reference, which the destructor's destroy-then-unref pair releases.
    g_object_ref_sink(f.Window);
    GtkWindow* window = GTK_WINDOW(f.Window);
    gtk_window_set_title(window, Shared::Utf16ToUtf8(caption).c_str());
    gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_resizable(window, FALSE);
    gtk_window_set_deletable(window, TRUE);
    gtk_window_set_modal(window, TRUE);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    // The TImpl address stays valid because FImpl owns it until the destructor has destroyed the
    // window.
    g_signal_connect(f.Window, "delete-event", G_CALLBACK(TImpl::OnDelete), &f);
    g_signal_connect(f.Window, "realize", G_CALLBACK(TImpl::OnRealize), nullptr);

    GtkWidget* client = gtk_fixed_new();
    gtk_widget_set_size_request(client, kClientWidth, kClientHeight);

    GdkPixbuf* picture = LoadResourcePicture("icons/key-padlock.png");
    // If the picture fails to load, an empty image of the same requested size keeps the layout
    // unchanged.
    f.Image = picture ? gtk_image_new_from_pixbuf(picture) : gtk_image_new();
    if (picture) {
        g_object_unref(picture);
    }
    gtk_widget_set_size_request(f.Image, kImageSize, kImageSize);
    gtk_widget_set_halign(f.Image, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(f.Image, GTK_ALIGN_CENTER);
    gtk_fixed_put(GTK_FIXED(client), f.Image, kImageX, kImageY);

    f.InputEdit = gtk_entry_new();
    GtkEntry* edit = GTK_ENTRY(f.InputEdit);
    gtk_entry_set_visibility(edit, FALSE);
    gtk_entry_set_input_purpose(edit, GTK_INPUT_PURPOSE_PASSWORD);
    gtk_entry_set_activates_default(edit, FALSE);
    // A one-character minimum lets the 225-pixel size request set the width instead of the entry's
    // default character count.
    gtk_entry_set_width_chars(edit, 1);
    gtk_widget_set_size_request(f.InputEdit, kEditWidth, kEditHeight);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, kEditCss, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(f.InputEdit),
                                   GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
    g_object_unref(css);
    g_signal_connect(f.InputEdit, "changed", G_CALLBACK(TImpl::OnChanged), &f);
    gtk_fixed_put(GTK_FIXED(client), f.InputEdit, kEditX, kEditY);

    gtk_container_add(GTK_CONTAINER(f.Window), client);
    gtk_widget_show_all(client);
    gtk_window_set_focus(window, f.InputEdit);
}

TRestrictedForm::~TRestrictedForm() {
    // The timer is removed so it cannot call Close on a TImpl that is being freed.
    if (FImpl->AcceptTimer) {
        g_source_remove(FImpl->AcceptTimer);
    }
    // GtkEntryBuffer wipes the text it frees.
    gtk_entry_set_text(GTK_ENTRY(FImpl->InputEdit), "");
    gtk_widget_destroy(FImpl->Window);
    g_object_unref(FImpl->Window);
}

void TRestrictedForm::SetInput(std::u16string input) {
    FImpl->Gate.emplace(std::move(input));
}

bool TRestrictedForm::ShowModal() {
    auto& f = *FImpl;
    // The flags are reset so the same form can be shown again.
    f.Closed = false;
    f.Accepted = false;
    gtk_widget_show(f.Window);
    gtk_window_present(GTK_WINDOW(f.Window));
    gtk_widget_grab_focus(f.InputEdit);
    f.Loop = g_main_loop_new(nullptr, FALSE);
    // If Close already ran before this point, it found no loop to quit, so running the loop now
    // would never return.
    if (!f.Closed) {
        g_main_loop_run(f.Loop);
    }
    g_main_loop_unref(f.Loop);
    f.Loop = nullptr;
    return f.Accepted;
}

GtkWindow* TRestrictedForm::Window() const {
    return GTK_WINDOW(FImpl->Window);
}

GtkEntry* TRestrictedForm::InputEdit() const {
    return GTK_ENTRY(FImpl->InputEdit);
}

GtkImage* TRestrictedForm::Image() const {
    return GTK_IMAGE(FImpl->Image);
}

bool CheckAccessPassword(std::u16string_view password, std::u16string_view caption) {
    // When the runtime reports that no password is needed, the prompt is never built.
    if (!Runtime::NeedsAccessPassword(password)) {
        return true;
    }
    TRestrictedForm form(caption);
    form.SetInput(std::u16string(password));
    return form.ShowModal();
}

} // namespace Quillmark::Gtk

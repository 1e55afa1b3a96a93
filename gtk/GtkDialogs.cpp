/*
 * Provides the GTK side of the application's dialogs and window chores: message boxes with a
 * themed icon, "Save As" choosers built from filter strings in the form
 * description|pattern;pattern|…, the program icon, and minimizing or restoring every window. Each
 * dialog is parented to ActiveWindow() and run modally with gtk_dialog_run, then destroyed before
 * the call returns. SetPublicationIcon caches one pixbuf in gPublicationIcon, and LoadProgramIcon
 * prefers it over the built-in resource from then on. TGtkDialogs keeps FLastFileName so that the
 * next SaveFile opens where the last one ended.
 */
#include "gtk/GtkDialogs.h"

#include "runtime/WindowShape.h"
#include "shared/Resources.h"
#include "shared/Text.h"
#include "shared/ZipFile.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <span>

namespace Quillmark::Gtk {

namespace {

// Always yields at least one part: empty text gives one empty part, and "a||b" split on '|' gives
// "a", "", "b". When no separator is left, end is npos, so substr takes the rest of the text.
std::vector<std::u16string> Split(std::u16string_view text, char16_t separator) {
    std::vector<std::u16string> parts;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find(separator, start);
        parts.emplace_back(text.substr(start, end - start));
        if (end == std::u16string_view::npos) {
            return parts;
        }
        start = end + 1;
    }
}

} // namespace

// Parts are read as description/pattern pairs, and an odd trailing part is dropped. For example,
// "Text|*.txt;*.log|All|*" becomes ("Text", {"*.txt", "*.log"}) and ("All", {"*"}). Empty patterns
// from ";;" or a trailing ';' are skipped, so a description may end up with no patterns.
std::vector<std::pair<std::u16string, std::vector<std::u16string>>>
ParseDialogFilter(std::u16string_view filter) {
    std::vector<std::pair<std::u16string, std::vector<std::u16string>>> filters;
    if (filter.empty()) {
        return filters;
    }
    const auto parts = Split(filter, u'|');
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
        std::vector<std::u16string> patterns;
        for (auto& pattern : Split(parts[i + 1], u';')) {
            if (!pattern.empty()) {
                patterns.push_back(std::move(pattern));
            }
        }
        filters.emplace_back(parts[i], std::move(patterns));
    }
    return filters;
}

// Only the last path component is checked for a dot. "/home/a.b/report" with "pdf" becomes
// "/home/a.b/report.pdf", while "notes.txt" and ".profile" stay as they are.
std::u16string WithDefaultExtension(std::u16string_view path, std::u16string_view defaultExt) {
    std::u16string result(path);
    if (defaultExt.empty()) {
        return result;
    }
    const auto slash = path.find_last_of(u'/');
    const auto name = slash == std::u16string_view::npos ? path : path.substr(slash + 1);
    if (name.find(u'.') == std::u16string_view::npos) {
        result += u'.';
        result += defaultExt;
    }
    return result;
}

// Picks the focused visible toplevel, else the first visible one in list order, else nullptr
// (dialogs are then unparented). Popup-type windows are skipped. g_list_free releases only the
// list, not the windows.
GtkWindow* ActiveWindow() {
    GList* windows = gtk_window_list_toplevels();
    GtkWindow* active = nullptr;
    GtkWindow* visible = nullptr;
    for (GList* item = windows; item != nullptr; item = item->next) {
        auto* window = GTK_WINDOW(item->data);
        if (!gtk_widget_get_visible(GTK_WIDGET(window)) ||
            gtk_window_get_window_type(window) != GTK_WINDOW_TOPLEVEL) {
            continue;
        }
        if (gtk_window_is_active(window)) {
            active = window;
        } else if (visible == nullptr) {
            visible = window;
        }
    }
    g_list_free(windows);
    return active != nullptr ? active : visible;
}

namespace {
// The image format is detected from the bytes. The pixbuf belongs to the loader, so it gets its
// own reference before the loader is released, and the caller must unref the result. On a failed
// write the loader is still closed before it is released.
GdkPixbuf* LoadPicture(std::span<const std::uint8_t> bytes) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GdkPixbuf* picture = nullptr;
    if (gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        picture = gdk_pixbuf_loader_get_pixbuf(loader);
        if (picture != nullptr) {
            g_object_ref(picture);
        }
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return picture;
}
} // namespace

// Returns nullptr when the resource is absent or does not decode; otherwise the caller owns the
// returned reference.
GdkPixbuf* LoadResourcePicture(std::string_view name) {
    const auto bytes = Shared::FindResource(name);
    return bytes ? LoadPicture(*bytes) : nullptr;
}

namespace {
// Holds one reference, which is replaced by each successful SetPublicationIcon.
GdkPixbuf* gPublicationIcon = nullptr;
// An SVG loads at its own size, which may be anything: icons are drawn from this one.
constexpr int kIconSize = 128;
} // namespace

void SetPublicationIcon(const Platform::IArchive& archive) {
    const auto bytes = Runtime::PublicationIconBytes(archive);
    // An archive without an icon, or with one that fails to decode, leaves any earlier icon in
    // place.
    if (bytes.empty()) {
        return;
    }
    GdkPixbuf* picture = LoadPicture(bytes);
    if (picture == nullptr) {
        return;
    }
    const int width = gdk_pixbuf_get_width(picture);
    const int height = gdk_pixbuf_get_height(picture);
    // Only pictures beyond twice kIconSize (over 256 pixels) are shrunk, and the longest side
    // becomes 128. For example, 1024×512 gives a scale of 0.125 and a size of 128×64, and 200×200
    // is kept. std::max(1, …) stops an extreme shape such as 10000×10 from reaching a height of 0.
    if (width > 2 * kIconSize || height > 2 * kIconSize) {
        const double scale = static_cast<double>(kIconSize) / std::max(width, height);
        GdkPixbuf* scaled = gdk_pixbuf_scale_simple(
            picture, std::max(1, static_cast<int>(width * scale)),
            std::max(1, static_cast<int>(height * scale)), GDK_INTERP_BILINEAR);
        g_object_unref(picture);
        picture = scaled;
    }
    if (gPublicationIcon != nullptr) {
        g_object_unref(gPublicationIcon);
    }
    gPublicationIcon = picture;
}

// Every call returns a new reference for the caller to unref, whether it is the cached publication
// icon or the resource.
GdkPixbuf* LoadProgramIcon() {
    if (gPublicationIcon != nullptr) {
        return GDK_PIXBUF(g_object_ref(gPublicationIcon));
    }
    return LoadResourcePicture("icons/quillmark.png");
}

void AddMessageIcon(GtkWidget* messageDialog) {
    GtkMessageType type = GTK_MESSAGE_OTHER;
    g_object_get(messageDialog, "message-type", &type, nullptr);
    const char* name = nullptr;
    // Only the four standard types get a themed icon; GTK_MESSAGE_OTHER, and so a Plain message,
    // gets none.
    switch (type) {
    case GTK_MESSAGE_INFO:
        name = "dialog-information";
        break;
    case GTK_MESSAGE_WARNING:
        name = "dialog-warning";
        break;
    case GTK_MESSAGE_QUESTION:
        name = "dialog-question";
        break;
    case GTK_MESSAGE_ERROR:
        name = "dialog-error";
        break;
    default:
        return;
    }
    GtkWidget* image = gtk_image_new_from_icon_name(name, GTK_ICON_SIZE_DIALOG);
    gtk_widget_set_valign(image, GTK_ALIGN_START);
    // Deprecated only because GNOME's boxes went without pictures; it still works, but marks
    // the box as of type "other": the type is given back for assistive technologies.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_message_dialog_set_image(GTK_MESSAGE_DIALOG(messageDialog), image);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_object_set(messageDialog, "message-type", type, nullptr);
    gtk_widget_show(image);
}

// Blocks in a nested loop until OK is pressed or the box is closed, and the dialog is destroyed
// before returning.
void TGtkDialogs::ShowMessage(std::u16string_view text, std::u16string_view caption,
                              Shared::TMessageKind kind) {
    GtkMessageType type = GTK_MESSAGE_OTHER;
    switch (kind) {
    case Shared::TMessageKind::Plain:
        type = GTK_MESSAGE_OTHER;
        break;
    case Shared::TMessageKind::Information:
        type = GTK_MESSAGE_INFO;
        break;
    case Shared::TMessageKind::Warning:
        type = GTK_MESSAGE_WARNING;
        break;
    case Shared::TMessageKind::Error:
        type = GTK_MESSAGE_ERROR;
        break;
    }
    GtkWidget* dialog =
        gtk_message_dialog_new(ActiveWindow(), GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s",
                               Shared::Utf16ToUtf8(text).c_str());
    AddMessageIcon(dialog);
    gtk_window_set_title(GTK_WINDOW(dialog), Shared::Utf16ToUtf8(caption).c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

namespace {

GtkFileChooser* NewSaveDialog(bool confirmOverwrite) {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        "Save As", ActiveWindow(), GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel", GTK_RESPONSE_CANCEL,
        "_Save", GTK_RESPONSE_ACCEPT, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    // SaveFile passes false and SaveDownload passes true, so only downloads ask before replacing
    // an existing file.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, confirmOverwrite);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    return chooser;
}

// Runs the dialog and destroys it: the chosen file name, or nullopt when cancelled.
std::optional<std::string> RunSaveDialog(GtkFileChooser* chooser) {
    std::optional<std::string> chosen;
    if (gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        // A choice with no local path yields nullopt, just like a cancel.
        if (gchar* fileName = gtk_file_chooser_get_filename(chooser)) {
            chosen = fileName;
            g_free(fileName);
        }
    }
    gtk_widget_destroy(GTK_WIDGET(chooser));
    return chosen;
}

} // namespace

std::optional<std::u16string> TGtkDialogs::SaveFile(std::u16string_view filter,
                                                    std::u16string_view defaultExt) {
    GtkFileChooser* chooser = NewSaveDialog(false);
    // Each filter pair becomes one GtkFileFilter; the chooser takes ownership of the filters it is
    // given.
    for (const auto& [description, patterns] : ParseDialogFilter(filter)) {
        GtkFileFilter* fileFilter = gtk_file_filter_new();
        gtk_file_filter_set_name(fileFilter, Shared::Utf16ToUtf8(description).c_str());
        for (const auto& pattern : patterns) {
            gtk_file_filter_add_pattern(fileFilter, Shared::Utf16ToUtf8(pattern).c_str());
        }
        gtk_file_chooser_add_filter(chooser, fileFilter);
    }
    // Before the first successful save nothing is prefilled; afterwards the chooser opens in the
    // last file's folder with its name.
    if (!FLastFileName.empty()) {
        const auto last = Shared::Utf16ToUtf8(FLastFileName);
        gchar* folder = g_path_get_dirname(last.c_str());
        gchar* name = g_path_get_basename(last.c_str());
        gtk_file_chooser_set_current_folder(chooser, folder);
        gtk_file_chooser_set_current_name(chooser, name);
        g_free(folder);
        g_free(name);
    }
    const auto fileName = RunSaveDialog(chooser);
    if (!fileName) {
        return std::nullopt;
    }
    // The default extension is added only to the returned and remembered name. The chooser itself
    // never saw it, so any overwrite check happened without it.
    FLastFileName = WithDefaultExtension(Shared::Utf8ToUtf16(*fileName), defaultExt);
    return FLastFileName;
}

// Starts in the user's download folder, or the home folder when there is none, with no filters.
// The UTF-8 path is returned as chosen, and FLastFileName is left untouched.
std::optional<std::string> TGtkDialogs::SaveDownload(const std::string& suggestedName) {
    GtkFileChooser* chooser = NewSaveDialog(true);
    const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    gtk_file_chooser_set_current_folder(chooser, folder ? folder : g_get_home_dir());
    gtk_file_chooser_set_current_name(chooser, suggestedName.c_str());
    return RunSaveDialog(chooser);
}

// Iconifies every visible toplevel, and hidden windows are left alone. RestoreApplication below is
// the mirror image using gtk_window_deiconify.
void TGtkApplicationHost::MinimizeApplication() {
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item != nullptr; item = item->next) {
        auto* window = GTK_WINDOW(item->data);
        if (gtk_widget_get_visible(GTK_WIDGET(window)) &&
            gtk_window_get_window_type(window) == GTK_WINDOW_TOPLEVEL) {
            gtk_window_iconify(window);
        }
    }
    g_list_free(windows);
}

void TGtkApplicationHost::RestoreApplication() {
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item != nullptr; item = item->next) {
        auto* window = GTK_WINDOW(item->data);
        if (gtk_widget_get_visible(GTK_WIDGET(window)) &&
            gtk_window_get_window_type(window) == GTK_WINDOW_TOPLEVEL) {
            gtk_window_deiconify(window);
        }
    }
    g_list_free(windows);
}

} // namespace Quillmark::Gtk

// Style tool for authors:
//   quillmark-styles sheet OUTPUT.png   contact sheet of every stored style's preview
//   quillmark-styles show NAME [box|prompt|save|header]
//                                       a sample window (with a title bar that GTK draws:
//                                       header), a message box, the password prompt
//                                       (which accepts nothing; close it) or the save dialog
//                                       in style NAME
#include "gtk/RestrictedForm.h"
#include "gtk/Styles.h"
#include "shared/StylesUtils.h"
#include "shared/Text.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <vector>

using namespace Quillmark;

namespace {

// Sheet geometry in pixels: each preview is a kCellW by kCellH cell, kColumns to a row, with kGap
// between cells and around the border.
constexpr int kCellW = 240, kCellH = 150, kGap = 12, kColumns = 4;

// Preview target that reports the cell size to the drawing code and keeps the picture it is
// handed, so Sheet can paint it onto the sheet.
class TBitmapTarget final : public Shared::IPreviewTarget {
public:
    int ClientWidth() const override { return kCellW; }
    int ClientHeight() const override { return kCellH; }
    void SetPicture(const Shared::TPreviewBitmap& bitmap) override { Picture = bitmap; }
    Shared::TPreviewBitmap Picture;
};

// Draws every stored style's preview into one PNG; returns 0, or 1 when a preview cannot be drawn
// or the file cannot be written.
int Sheet(const char* output) {
    std::vector<std::u16string> names;
    Shared::TStylesUtils::GetAvailables(names, true);
    // The system style gets no cell.
    std::erase(names, std::u16string(Shared::kSystemStyleName));

    // Rows round up: 9 styles at 4 columns give (9 + 3) / 4 = 3 rows, a width of 4 * 252 + 12 =
    // 1020 and a height of 3 * 162 + 12 = 498 pixels.
    const int rows = (static_cast<int>(names.size()) + kColumns - 1) / kColumns;
    const int width = kColumns * (kCellW + kGap) + kGap;
    const int height = rows * (kCellH + kGap) + kGap;
    cairo_surface_t* sheet = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(sheet);
    // The light grey fill is what shows in the gaps between cells.
    cairo_set_source_rgb(cr, 0.93, 0.93, 0.93);
    cairo_paint(cr);

    int index = 0;
    for (const auto& name : names) {
        TBitmapTarget target;
        try {
            Shared::TStylesUtils::DrawThemePreview(name, target);
        } catch (const Shared::EStyleError& e) {
            std::fprintf(stderr, "quillmark-styles-sheet: %s\n", e.what());
            return 1;
        }
        const auto& picture = target.Picture;
        // The cell surface borrows the picture's pixels without copying them, so it is destroyed
        // before target leaves scope at the end of the iteration; the stride is four bytes per
        // ARGB32 pixel.
        cairo_surface_t* cell = cairo_image_surface_create_for_data(
            reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(picture.Pixels.data())),
            CAIRO_FORMAT_ARGB32, picture.Width, picture.Height, picture.Width * 4);
        // Cells fill row by row: index 5 lands in column 1 of row 1, at x = 12 + 252 = 264 and y =
        // 12 + 162 = 174.
        const int x = kGap + (index % kColumns) * (kCellW + kGap);
        const int y = kGap + (index / kColumns) * (kCellH + kGap);
        cairo_set_source_surface(cr, cell, x, y);
        cairo_paint(cr);
        cairo_surface_destroy(cell);
        ++index;
    }
    cairo_destroy(cr);
    const auto status = cairo_surface_write_to_png(sheet, output);
    cairo_surface_destroy(sheet);
    if (status != CAIRO_STATUS_SUCCESS) {
        std::fprintf(stderr, "quillmark-styles-sheet: cannot write %s: %s\n", output,
                     cairo_status_to_string(status));
        return 1;
    }
    // index counts the previews painted, which by now is every name in the list.
    std::printf("%d previews written to %s\n", index, output);
    return 0;
}

// Three menus of three items each, so the style's menu bar and menu colours have something to
// draw.
GtkWidget* SampleMenuBar() {
    GtkWidget* bar = gtk_menu_bar_new();
    for (const char* title : {"File", "Edit", "Help"}) {
        GtkWidget* item = gtk_menu_item_new_with_label(title);
        GtkWidget* menu = gtk_menu_new();
        for (const char* entry : {"Open", "Save", "Close"}) {
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_menu_item_new_with_label(entry));
        }
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), menu);
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), item);
    }
    return bar;
}

// Sets style name and shows one sample chosen by what; any other value of what, the empty string
// included, falls through to the sample window.
int Show(const char* name, const char* what) {
    // The style is set before any widget is made, so every sample is drawn in it.
    Shared::TStylesUtils::TrySetStyle(Shared::Utf8ToUtf16(name), true);
    const bool messageBox = std::strcmp(what, "box") == 0;
    if (std::strcmp(what, "save") == 0) {
        GtkWidget* chooser =
            gtk_file_chooser_dialog_new(name, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                        GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
        // gtk_dialog_run runs its own loop until the dialog is answered or closed, so the dialog
        // samples need no gtk_main.
        gtk_dialog_run(GTK_DIALOG(chooser));
        gtk_widget_destroy(chooser);
        return 0;
    }
    if (std::strcmp(what, "prompt") == 0) {
        Gtk::TRestrictedForm prompt(u"Sample publication");
        prompt.ShowModal();
        return 0;
    }
    if (messageBox) {
        GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                                GTK_BUTTONS_OK_CANCEL, "%s",
                                                "File \"index.html\" can't be read.");
        gtk_window_set_title(GTK_WINDOW(box), name);
        gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
        gtk_dialog_run(GTK_DIALOG(box));
        gtk_widget_destroy(box);
        return 0;
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), name);
    // Only "header" replaces the window manager's title bar with one that GTK draws and the style
    // colours.
    if (std::strcmp(what, "header") == 0) {
        GtkWidget* bar = gtk_header_bar_new();
        gtk_header_bar_set_title(GTK_HEADER_BAR(bar), name);
        gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
        gtk_window_set_titlebar(GTK_WINDOW(window), bar);
    }
    gtk_window_set_default_size(GTK_WINDOW(window), 420, 320);
    // Closing the window ends gtk_main, after which Show returns 0.
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_box_pack_start(GTK_BOX(column), SampleMenuBar(), FALSE, FALSE, 0);
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), "Some text to edit");
    gtk_box_pack_start(GTK_BOX(column), entry, FALSE, FALSE, 0);
    GtkWidget* list = gtk_list_box_new();
    for (const char* row : {"Chapter one", "Chapter two", "Chapter three", "Chapter four",
                            "Chapter five", "Chapter six", "Chapter seven"}) {
        gtk_list_box_insert(GTK_LIST_BOX(list), gtk_label_new(row), -1);
    }
    // The second row is selected so that the selected colours show beside plain rows.
    gtk_list_box_select_row(GTK_LIST_BOX(list),
                            gtk_list_box_get_row_at_index(GTK_LIST_BOX(list), 1));
    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    // The vertical scrollbar is always shown and overlay scrolling is off, so the trough and
    // slider stay drawn instead of appearing only while scrolling.
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER,
                                   GTK_POLICY_ALWAYS);
    gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(scroller), FALSE);
    gtk_container_add(GTK_CONTAINER(scroller), list);
    gtk_box_pack_start(GTK_BOX(column), scroller, TRUE, TRUE, 0);
    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_box_pack_start(GTK_BOX(buttons), gtk_button_new_with_label("OK"), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(buttons), gtk_button_new_with_label("Cancel"), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(buttons), gtk_check_button_new_with_label("Remember"), FALSE, FALSE,
                       0);
    gtk_box_pack_start(GTK_BOX(column), buttons, FALSE, FALSE, 0);
    gtk_container_set_border_width(GTK_CONTAINER(column), 0);
    gtk_container_add(GTK_CONTAINER(window), column);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // Installed for both commands; sheet never calls gtk_init_check, so it needs no display.
    Gtk::InstallStyleEngine();
    if (argc == 3 && std::strcmp(argv[1], "sheet") == 0) {
        return Sheet(argv[2]);
    }
    if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "show") == 0) {
        if (!gtk_init_check(&argc, &argv)) {
            std::fprintf(stderr, "quillmark-styles: no display\n");
            return 1;
        }
        // With no fourth argument, what is empty and the full sample window is shown.
        return Show(argv[2], argc == 4 ? argv[3] : "");
    }
    // Any other argument shape prints the usage and exits with 2.
    std::fprintf(stderr,
                 "usage: quillmark-styles sheet OUTPUT.png | show NAME [box|prompt|save|header]\n");
    return 2;
}

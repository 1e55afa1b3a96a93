/*
 * Tests the style engine against live GTK widgets. It checks that each stored style sheet parses
 * and that applying a style recolours windows already open as well as ones made later. It also
 * checks that an unknown name shows a modal error and keeps the active style, and that style
 * previews draw into an image. Colours are read back from widgets as "#rrggbb" strings after Pump
 * and compared with entries of the stored style's palette. The fixture installs the engine before
 * each test and returns to the native "Windows" look after each.
 */
#include "gtk/Styles.h"
#include "shared/StylesUtils.h"
#include "shared/Text.h"
#include "tests/gui/GuiTesting.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstring>
#include <string>
#include <vector>

using namespace Quillmark;
using Shared::TStylesUtils;
using Testing::BackgroundHex;
using Testing::ForegroundHex;
using Testing::Pump;

namespace {

class StylesGui : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
        Gtk::InstallStyleEngine();
        // Colour transitions would make the read-back depend on when it happens.
        g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
    }
    void TearDown() override { TStylesUtils::TrySetStyle(u"Windows", false); }
};

// Looks up a stored style and returns one palette entry in UTF-8, the same text form BackgroundHex
// and ForegroundHex produce.
std::string Palette(std::u16string_view style, std::u16string_view key) {
    return Shared::Utf16ToUtf8(Shared::TStyleManager::FindStored(style, false)->Value(key));
}

// Collects each CSS parse error as "line N: message"; GTK counts section lines from zero, so one
// is added.
void OnParsingError(GtkCssProvider*, GtkCssSection* section, GError* error, gpointer data) {
    static_cast<std::vector<std::string>*>(data)->push_back(
        "line " + std::to_string(gtk_css_section_get_start_line(section) + 1) + ": " +
        error->message);
}

} // namespace

TEST_F(StylesGui, EveryStoredSheetParsesWithoutError) {
    // The catalogue is expected to hold 33 styles; a different count stops the test before any
    // sheet is parsed.
    ASSERT_EQ(Shared::TStyleManager::Catalogue().size(), 33u);
    for (const auto& style : Shared::TStyleManager::Catalogue()) {
        std::vector<std::string> errors;
        GtkCssProvider* provider = gtk_css_provider_new();
        // The handler writes into errors, which lives for one loop turn; the provider is
        // unreferenced before that turn ends.
        g_signal_connect(provider, "parsing-error", G_CALLBACK(OnParsingError), &errors);
        const auto css = Shared::Utf16ToUtf8(style.Css);
        gtk_css_provider_load_from_data(provider, css.data(), static_cast<gssize>(css.size()),
                                        nullptr);
        g_object_unref(provider);
        // gtest builds the streamed message only when the expectation fails, so front() is read
        // only when errors has an entry.
        EXPECT_TRUE(errors.empty()) << Shared::Utf16ToUtf8(style.Name) << ": " << errors.front();
    }
}

TEST_F(StylesGui, StyleReachesOpenAndLaterWindowsAndTheNativeLookComesBack) {
    GtkWidget* before = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(before), entry);
    gtk_widget_show_all(before);
    Pump();
    // Captured before any style is set, for comparison once the native look returns.
    const auto nativeBackground = BackgroundHex(before);

    // The name is matched regardless of case, and GetActiveTheme reports the stored spelling.
    TStylesUtils::TrySetStyle(u"metro black", true);
    Pump();
    EXPECT_EQ(TStylesUtils::GetActiveTheme(), u"Metro Black");
    EXPECT_EQ(BackgroundHex(before), Palette(u"Metro Black", u"window_bg"));
    EXPECT_EQ(BackgroundHex(entry), Palette(u"Metro Black", u"base_bg"));
    EXPECT_EQ(ForegroundHex(entry), Palette(u"Metro Black", u"base_fg"));

    // Made only after the style is active, to show that new windows pick it up as well.
    GtkWidget* after = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                              GTK_BUTTONS_OK, "%s", "Later");
    gtk_widget_show_all(after);
    Pump();
    EXPECT_EQ(BackgroundHex(after), Palette(u"Metro Black", u"window_bg"));
    GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(after), GTK_RESPONSE_OK);
    ASSERT_NE(ok, nullptr);
    // The dialog's OK button uses the palette's button foreground.
    EXPECT_EQ(ForegroundHex(ok), Palette(u"Metro Black", u"button_fg"));

    // Switching to a second style recolours both windows without recreating them.
    TStylesUtils::TrySetStyle(u"Sky", true);
    Pump();
    EXPECT_EQ(BackgroundHex(before), Palette(u"Sky", u"window_bg"));
    EXPECT_EQ(BackgroundHex(after), Palette(u"Sky", u"window_bg"));

    TStylesUtils::TrySetStyle(u"Windows", true);
    Pump();
    // Only the first window's background is compared with the native value, since no palette
    // applies to the native look.
    EXPECT_EQ(BackgroundHex(before), nativeBackground);
    gtk_widget_destroy(after);
    gtk_widget_destroy(before);
}

TEST_F(StylesGui, NotFoundIsAModalErrorWithACloseButton) {
    // Sets a known active style so the failing call below has something to leave unchanged.
    TStylesUtils::TrySetStyle(u"Carbon", false);
    struct TSeen {
        std::string text;
        std::string title;
        bool hasClose = false;
        bool modal = false;
        GtkMessageType kind = GTK_MESSAGE_OTHER;
        std::string icon;
    } seen;
    // The timeout records what the first visible message box shows and answers it with Close,
    // which lets the blocking TrySetStyle call return.
    g_timeout_add(
        50,
        +[](gpointer data) -> gboolean {
            auto* s = static_cast<TSeen*>(data);
            GList* windows = gtk_window_list_toplevels();
            for (GList* it = windows; it; it = it->next) {
                if (!GTK_IS_MESSAGE_DIALOG(it->data) ||
                    !gtk_widget_get_visible(GTK_WIDGET(it->data))) {
                    continue;
                }
                GtkWidget* dialog = GTK_WIDGET(it->data);
                gchar* text = nullptr;
                g_object_get(dialog, "text", &text, "message-type", &s->kind, nullptr);
                s->text = text ? text : "";
                g_free(text);
                s->title = gtk_window_get_title(GTK_WINDOW(dialog));
                s->modal = gtk_window_get_modal(GTK_WINDOW(dialog));
                s->icon = Testing::MessageIconName(dialog);
                // The widget pointer converts to true when the dialog has a button for the Close
                // response.
                s->hasClose =
                    gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
                gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
                g_list_free(windows);
                return G_SOURCE_REMOVE;
            }
            g_list_free(windows);
            return G_SOURCE_CONTINUE;
        },
        &seen);
    // The empty name matches no stored style.
    TStylesUtils::TrySetStyle(u"", true);
    EXPECT_EQ(seen.text, "Style '' not found");
    EXPECT_EQ(seen.kind, GTK_MESSAGE_ERROR);
    EXPECT_EQ(seen.icon, "dialog-error");
    EXPECT_TRUE(seen.hasClose);
    EXPECT_TRUE(seen.modal);
    EXPECT_EQ(TStylesUtils::GetActiveTheme(), u"Carbon");
}

TEST_F(StylesGui, PreviewsOfTwoStylesDifferAndWindowsHasNone) {
    GtkWidget* image = gtk_image_new();
    // ref_sink takes over the floating reference, so the image stays alive without a parent until
    // the unref at the end.
    g_object_ref_sink(image);
    gtk_widget_set_size_request(image, 200, 120);
    // Previews are drawn through this target into the image.
    Gtk::TImagePreviewTarget target(GTK_IMAGE(image));

    // Draws one preview and returns a byte copy of its 200x120 surface, stride times 120 rows, so
    // two drawings can be compared byte for byte.
    const auto snapshot = [&](std::u16string_view name) {
        TStylesUtils::DrawThemePreview(name, target);
        EXPECT_EQ(gtk_image_get_storage_type(GTK_IMAGE(image)), GTK_IMAGE_SURFACE);
        cairo_surface_t* surface = nullptr;
        // g_object_get adds a reference to the surface, which cairo_surface_destroy drops after
        // the copy.
        g_object_get(image, "surface", &surface, nullptr);
        EXPECT_EQ(cairo_image_surface_get_width(surface), 200);
        EXPECT_EQ(cairo_image_surface_get_height(surface), 120);
        const int stride = cairo_image_surface_get_stride(surface);
        std::string bytes(reinterpret_cast<const char*>(cairo_image_surface_get_data(surface)),
                          static_cast<std::size_t>(stride) * 120);
        cairo_surface_destroy(surface);
        return bytes;
    };
    const auto blue = snapshot(u"Metro Blue");
    const auto pink = snapshot(u"Pink");
    EXPECT_NE(blue, pink);
    EXPECT_EQ(snapshot(u"Metro Blue"), blue); // drawing is deterministic

    // The caption bar carries the style's title colour at its top left.
    const auto pixel = [&](const std::string& bytes, int x, int y) {
        // An ARGB32 pixel is one native 32-bit word with alpha in the top byte, so masking the low
        // 24 bits leaves red, green and blue as "#rrggbb". The stride for width 200 is 800 bytes,
        // so pixel (150, 4) starts at byte 3200 + 600 = 3800.
        std::uint32_t p;
        std::memcpy(
            &p, bytes.data() + y * cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, 200) + x * 4,
            4);
        char text[8];
        std::snprintf(text, sizeof text, "#%06x", p & 0xFFFFFF);
        return std::string(text);
    };
    // At x 150, row 4 lies in the caption bar and shows title_bg, while row 60 lies below it and
    // shows window_bg.
    EXPECT_EQ(pixel(blue, 150, 4), Palette(u"Metro Blue", u"title_bg"));
    EXPECT_EQ(pixel(blue, 150, 60), Palette(u"Metro Blue", u"window_bg"));

    // The native look has no preview, and the failed call leaves the active theme at Windows.
    EXPECT_THROW(TStylesUtils::DrawThemePreview(u"Windows", target), Shared::EStyleError);
    EXPECT_EQ(TStylesUtils::GetActiveTheme(), u"Windows");
    g_object_unref(image);
}

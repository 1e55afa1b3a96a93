/*
 * Applies a stored style's CSS to the whole default screen on top of the Adwaita theme, and paints
 * a preview of a style with cairo and Pango. TGtkStyleEngine keeps one CSS provider, reloads it
 * for each style, and adds it to or removes it from the screen. DrawStylePreview paints a mock
 * window from the style's named colours onto an ARGB32 surface: a caption bar, a close cross, a
 * line of body text and OK and Cancel buttons. It then copies the surface into a TPreviewBitmap.
 * TImagePreviewTarget copies such a bitmap back into a GtkImage. In the bitmap, rows are packed at
 * four bytes per pixel.
 */
#include "gtk/Styles.h"

#include "gtk/GtkDialogs.h"
#include "shared/Text.h"

#include <gtk/gtk.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace Quillmark::Gtk {

using Shared::TPreviewBitmap;
using Shared::TStyleDefinition;

namespace {

// Stored styles are written against Adwaita, which every GTK 3 carries, so that they look the
// same whatever theme the desktop uses.
constexpr const char* kBaseTheme = "Adwaita";

struct TColor {
    double R = 0, G = 0, B = 0;
};

// A missing or unparsable colour becomes mid grey, so the preview still draws every part.
TColor Color(const TStyleDefinition& style, std::u16string_view key) {
    const auto rgb = Shared::ParseColor(style.Value(key));
    return rgb ? TColor{rgb->R, rgb->G, rgb->B} : TColor{0.5, 0.5, 0.5};
}

void SetSource(cairo_t* cr, const TColor& c, double alpha = 1.0) {
    cairo_set_source_rgba(cr, c.R, c.G, c.B, alpha);
}

// The radius is capped at half the width and half the height so the corner arcs never overlap: w
// 10, h 6, r 8 gives r 3. A zero or negative radius draws a plain rectangle. The arcs run
// clockwise, starting at the top-right corner.
void RoundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
    r = std::min({r, w / 2, h / 2});
    if (r <= 0) {
        cairo_rectangle(cr, x, y, w, h);
        return;
    }
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

void VerticalGradient(cairo_t* cr, double y0, double y1, const TColor& top, const TColor& bottom) {
    cairo_pattern_t* pattern = cairo_pattern_create_linear(0, y0, 0, y1);
    cairo_pattern_add_color_stop_rgb(pattern, 0, top.R, top.G, top.B);
    cairo_pattern_add_color_stop_rgb(pattern, 1, bottom.R, bottom.G, bottom.B);
    cairo_set_source(cr, pattern);
    // Cairo keeps its own reference to the source pattern, so this one is released at once.
    cairo_pattern_destroy(pattern);
}

// Draws text centred in the box when centre, else from its left edge, cut at the box's end.
void DrawText(cairo_t* cr, const std::string& text, double x, double y, double w, double h,
              const TColor& color, bool bold, bool centre) {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_from_string("Sans 9");
    if (bold) {
        pango_font_description_set_weight(font, PANGO_WEIGHT_BOLD);
    }
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    pango_layout_set_text(layout, text.c_str(), -1);
    // Pango measures width in its own units. The width is at least 1 pixel, so a narrow or
    // negative box still gets a positive width for ellipsizing.
    pango_layout_set_width(layout, static_cast<int>(std::max(w, 1.0) * PANGO_SCALE));
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
    pango_layout_set_alignment(layout, centre ? PANGO_ALIGN_CENTER : PANGO_ALIGN_LEFT);
    int textW = 0, textH = 0;
    pango_layout_get_pixel_size(layout, &textW, &textH);
    SetSource(cr, color);
    // Centres the text vertically: with h 28 and a text height of 14, drawing starts 7 below y.
    cairo_move_to(cr, x, y + (h - textH) / 2);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
}

void DrawButton(cairo_t* cr, const TStyleDefinition& style, double x, double y, double w, double h,
                double radius, const std::string& label, bool isDefault) {
    // Half-pixel offsets put the 1-pixel strokes on pixel centres. fill_preserve keeps the path so
    // the border can be stroked over the fill.
    RoundedRect(cr, x + 0.5, y + 0.5, w - 1, h - 1, radius);
    VerticalGradient(cr, y, y + h, Color(style, u"button_bg"), Color(style, u"button_bg2"));
    cairo_fill_preserve(cr);
    SetSource(cr, isDefault ? Color(style, u"accent") : Color(style, u"button_border"));
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    // The default button also gets an inner accent ring at 45% opacity, with its radius one
    // smaller but never below zero.
    if (isDefault) {
        RoundedRect(cr, x + 1.5, y + 1.5, w - 3, h - 3, std::max(radius - 1, 0.0));
        SetSource(cr, Color(style, u"accent"), 0.45);
        cairo_stroke(cr);
    }
    DrawText(cr, label, x, y, w, h, Color(style, u"button_fg"), false, true);
}

void Paint(cairo_t* cr, const TStyleDefinition& style, const std::string& caption, int width,
           int height) {
    // Text that is not a number reads as 0, giving square corners; other values are limited to 0
    // through 8.
    const double radius =
        std::clamp(std::atof(Shared::Utf16ToUtf8(style.Value(u"radius")).c_str()), 0.0, 8.0);
    const double w = width, h = height;
    const double frame = 4;
    // The caption bar is 18% of the height, limited to 18 through 28: a height of 100 gives 18,
    // 120 gives 21.6 and 200 gives 28.
    const double captionH = std::clamp(h * 0.18, 18.0, 28.0);

    // Frame and caption bar: one piece, rounded at the top as the style rounds its title bars.
    RoundedRect(cr, 0.5, 0.5, w - 1, h - 1, radius);
    // Every fill until the restore is clipped to the rounded outline, so the square body fill
    // keeps the rounded corners; the restore then drops the clip.
    cairo_save(cr);
    cairo_clip_preserve(cr);
    VerticalGradient(cr, 0, captionH, Color(style, u"title_bg"), Color(style, u"title_bg2"));
    cairo_fill_preserve(cr);
    SetSource(cr, Color(style, u"title_bg2"));
    cairo_rectangle(cr, 0, captionH, w, h - captionH);
    cairo_fill(cr);
    cairo_restore(cr);
    SetSource(cr, Color(style, u"border"));
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);

    // The accent rule under the caption.
    SetSource(cr, Color(style, u"accent"));
    // A 2-pixel accent line across the bottom of the caption bar, inset by the frame width at each
    // side.
    cairo_rectangle(cr, frame, captionH - 2, w - 2 * frame, 2);
    cairo_fill(cr);

    // The caption text leaves room for the close box on the right: with w 200 and a caption height
    // of 28, the text box is 200 − 8 − 6 − 28 = 158 wide.
    DrawText(cr, caption, frame + 6, 0, w - 2 * frame - 6 - captionH, captionH,
             Color(style, u"title_fg"), true, false);

    // Close button of the caption bar: a cross in the caption's text colour.
    const double box = captionH - 8;
    // With a caption height of 28, box is 20 and the cross runs from 30% to 70% of it, 3 pixels
    // below the top.
    const double bx = w - frame - box - 2, by = 3;
    SetSource(cr, Color(style, u"title_fg"));
    cairo_set_line_width(cr, 1.5);
    cairo_move_to(cr, bx + box * 0.3, by + box * 0.3);
    cairo_line_to(cr, bx + box * 0.7, by + box * 0.7);
    cairo_move_to(cr, bx + box * 0.7, by + box * 0.3);
    cairo_line_to(cr, bx + box * 0.3, by + box * 0.7);
    cairo_stroke(cr);

    // Client area.
    const double cx = frame, cy = captionH, cw = w - 2 * frame, ch = h - captionH - frame;
    // At very small sizes no client area is left, so only the frame and caption are drawn.
    if (cw <= 0 || ch <= 0) {
        return;
    }
    SetSource(cr, Color(style, u"window_bg"));
    cairo_rectangle(cr, cx, cy, cw, ch);
    cairo_fill(cr);
    SetSource(cr, Color(style, u"border"));
    cairo_rectangle(cr, cx + 0.5, cy + 0.5, cw - 1, ch - 1);
    cairo_stroke(cr);

    // A line of body text, so that the window's text colour shows too.
    DrawText(cr, "Sample text", cx + 10, cy + 6, cw - 20, 18, Color(style, u"window_fg"), false,
             false);

    // Each button is at most 75 wide or half of the client width minus the 30 pixels of margins
    // and gap, and at most 23 high or a third of the client height. With cw 192 and ch 100 this
    // gives 75 by 23. Buttons too small to read are left out.
    const double buttonW = std::min(75.0, (cw - 30) / 2), buttonH = std::min(23.0, ch / 3);
    if (buttonW > 10 && buttonH > 8) {
        const double y = cy + ch - buttonH - 10;
        DrawButton(cr, style, cx + 10, y, buttonW, buttonH, radius, "OK", true);
        DrawButton(cr, style, cx + 20 + buttonW, y, buttonW, buttonH, radius, "Cancel", false);
    }
}

class TGtkStyleEngine final : public Shared::IStyleEngine {
public:
    // A null style undoes a previous apply: it removes the provider and resets both theme
    // settings, but only if the provider was added. Without a default screen nothing happens.
    void ApplyStyle(const TStyleDefinition* style) override {
        GdkScreen* screen = gdk_screen_get_default();
        if (!screen) {
            return;
        }
        GtkSettings* settings = gtk_settings_get_for_screen(screen);
        if (!style) {
            if (FAdded) {
                gtk_style_context_remove_provider_for_screen(screen, GTK_STYLE_PROVIDER(FProvider));
                FAdded = false;
                gtk_settings_reset_property(settings, "gtk-theme-name");
                gtk_settings_reset_property(settings, "gtk-application-prefer-dark-theme");
            }
            return;
        }
        // One provider is created on first use and reloaded for each later style; reloading a
        // provider that is already on the screen restyles it in place.
        if (!FProvider) {
            FProvider = gtk_css_provider_new();
            g_signal_connect(FProvider, "parsing-error", G_CALLBACK(OnParsingError), nullptr);
        }
        const auto css = Shared::Utf16ToUtf8(style->Css);
        gtk_css_provider_load_from_data(FProvider, css.data(), static_cast<gssize>(css.size()),
                                        nullptr);
        // The light Adwaita theme is forced so the stored CSS always works against the base it was
        // written for.
        g_object_set(settings, "gtk-theme-name", kBaseTheme, "gtk-application-prefer-dark-theme",
                     FALSE, nullptr);
        if (!FAdded) {
            gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(FProvider),
                                                      GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
            FAdded = true;
        }
    }

    void ShowStyleError(std::u16string_view text) override {
        const auto message = Shared::Utf16ToUtf8(text);
        // The dialog has no parent and gtk_dialog_run blocks until it is closed.
        GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                                   GTK_BUTTONS_CLOSE, "%s", message.c_str());
        AddMessageIcon(dialog);
        gtk_window_set_title(GTK_WINDOW(dialog), "Error");
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
        gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
    }

    TPreviewBitmap DrawPreview(const TStyleDefinition& style, std::u16string_view caption,
                               int width, int height) override {
        return DrawStylePreview(style, caption, width, height);
    }

private:
    // Our own sheets are checked by the tests; an error here is a fault of the build, and GTK
    // skips just the broken rule, so say so and go on.
    static void OnParsingError(GtkCssProvider*, GtkCssSection* section, GError* error, gpointer) {
        // GTK counts lines from zero, so 1 is added to match editor line numbers.
        std::fprintf(stderr, "quillmark: style sheet line %u: %s\n",
                     gtk_css_section_get_start_line(section) + 1, error->message);
    }

    // FAdded records whether FProvider is on the screen, so adding and removing it stay paired.
    GtkCssProvider* FProvider = nullptr;
    bool FAdded = false;
};

} // namespace

void InstallStyleEngine() {
    // A function-local static, so every call registers the same engine, which lives until the
    // process exits.
    static TGtkStyleEngine engine;
    Shared::TStyleManager::SetEngine(&engine);
}

TPreviewBitmap DrawStylePreview(const TStyleDefinition& style, std::u16string_view caption,
                                int width, int height) {
    TPreviewBitmap bitmap;
    // A non-positive size returns an empty bitmap, as does a surface that cairo could not create.
    if (width <= 0 || height <= 0) {
        return bitmap;
    }
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    Paint(cr, style, Shared::Utf16ToUtf8(caption), width, height);
    cairo_destroy(cr);
    // The surface is flushed before its pixel data is read directly. Rows are copied one by one
    // because cairo's stride may be larger than the packed width × 4 bytes of a bitmap row.
    cairo_surface_flush(surface);
    if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
        bitmap.Width = width;
        bitmap.Height = height;
        bitmap.Pixels.resize(static_cast<std::size_t>(width) * height);
        const int stride = cairo_image_surface_get_stride(surface);
        const unsigned char* data = cairo_image_surface_get_data(surface);
        for (int y = 0; y < height; ++y) {
            std::memcpy(bitmap.Pixels.data() + static_cast<std::size_t>(y) * width,
                        data + static_cast<std::size_t>(y) * stride, width * 4u);
        }
    }
    cairo_surface_destroy(surface);
    return bitmap;
}

int TImagePreviewTarget::ClientWidth() const {
    GtkWidget* widget = GTK_WIDGET(FImage);
    // The allocated size is used once the widget is realized; before that the size request is
    // used, and an unset request (−1) is reported as 0.
    if (gtk_widget_get_realized(widget)) {
        return gtk_widget_get_allocated_width(widget);
    }
    int width = -1;
    gtk_widget_get_size_request(widget, &width, nullptr);
    return std::max(width, 0);
}

int TImagePreviewTarget::ClientHeight() const {
    GtkWidget* widget = GTK_WIDGET(FImage);
    if (gtk_widget_get_realized(widget)) {
        return gtk_widget_get_allocated_height(widget);
    }
    int height = -1;
    gtk_widget_get_size_request(widget, nullptr, &height);
    return std::max(height, 0);
}

void TImagePreviewTarget::SetPicture(const TPreviewBitmap& bitmap) {
    // An empty bitmap clears the image instead of creating a zero-sized surface.
    if (bitmap.Width <= 0 || bitmap.Height <= 0) {
        gtk_image_clear(FImage);
        return;
    }
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, bitmap.Width, bitmap.Height);
    // The surface is flushed before cairo's data is written directly and marked dirty afterwards,
    // so cairo knows the pixels changed before GTK uses the surface.
    cairo_surface_flush(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    unsigned char* data = cairo_image_surface_get_data(surface);
    for (int y = 0; y < bitmap.Height; ++y) {
        std::memcpy(data + static_cast<std::size_t>(y) * stride,
                    bitmap.Pixels.data() + static_cast<std::size_t>(y) * bitmap.Width,
                    bitmap.Width * 4u);
    }
    cairo_surface_mark_dirty(surface);
    gtk_image_set_from_surface(FImage, surface);
    cairo_surface_destroy(surface);
}

} // namespace Quillmark::Gtk

#pragma once

#include <gtk/gtk.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace Quillmark::Testing {

// Style changes reach widgets on the next frame; run the loop for a few of them.
inline void Pump() {
    for (int frame = 0; frame < 5; ++frame) {
        while (gtk_events_pending()) {
            gtk_main_iteration();
        }
        g_usleep(20000);
    }
}

inline std::string Hex(const GdkRGBA& c) {
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", static_cast<int>(std::lround(c.red * 255)),
                  static_cast<int>(std::lround(c.green * 255)),
                  static_cast<int>(std::lround(c.blue * 255)));
    return text;
}

// The widget's background as "#rrggbb"; empty when its style gives none.
inline std::string BackgroundHex(GtkWidget* widget) {
    GdkRGBA* rgba = nullptr;
    GtkStyleContext* context = gtk_widget_get_style_context(widget);
    gtk_style_context_get(context, gtk_style_context_get_state(context), "background-color", &rgba,
                          nullptr);
    if (rgba == nullptr) {
        return {};
    }
    const std::string hex = Hex(*rgba);
    gdk_rgba_free(rgba);
    return hex;
}

inline std::string ForegroundHex(GtkWidget* widget) {
    GdkRGBA rgba{};
    GtkStyleContext* context = gtk_widget_get_style_context(widget);
    gtk_style_context_get_color(context, gtk_style_context_get_state(context), &rgba);
    return Hex(rgba);
}

// The icon name a message box shows beside its text; empty when it shows none.
inline std::string MessageIconName(GtkWidget* messageDialog) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GtkWidget* image = gtk_message_dialog_get_image(GTK_MESSAGE_DIALOG(messageDialog));
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!GTK_IS_IMAGE(image) || !gtk_widget_get_visible(image) ||
        gtk_image_get_storage_type(GTK_IMAGE(image)) != GTK_IMAGE_ICON_NAME) {
        return {};
    }
    const gchar* name = nullptr;
    gtk_image_get_icon_name(GTK_IMAGE(image), &name, nullptr);
    return name != nullptr ? name : "";
}

} // namespace Quillmark::Testing

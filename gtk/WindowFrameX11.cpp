/*
 * Reads and requests the window manager's frame around a top-level window through Xlib, and
 * reports nothing when GDK is not on X11. ReadFrameExtents reads the four-item _NET_FRAME_EXTENTS
 * property; RequestFrameExtents sends a _NET_REQUEST_FRAME_EXTENTS message to the root window,
 * which asks an answering window manager to set that property before the window is mapped.
 */
#include "gtk/WindowFrameX11.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace Quillmark::Gtk {

std::optional<Runtime::TFrameExtents> ReadFrameExtents(GtkWidget* window) {
    GdkWindow* gdkWindow = gtk_widget_get_window(window);
    if (gdkWindow == nullptr || !GDK_IS_X11_WINDOW(gdkWindow)) {
        return std::nullopt;
    }
    GdkDisplay* display = gdk_window_get_display(gdkWindow);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // The trap keeps an X error, for example from a window already gone on the server, from ending
    // the process; the status check below then rejects the read.
    gdk_x11_display_error_trap_push(display);
    const int status =
        XGetWindowProperty(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(gdkWindow),
                           gdk_x11_get_xatom_by_name_for_display(display, "_NET_FRAME_EXTENTS"), 0,
                           4, False, XA_CARDINAL, &type, &format, &count, &after, &data);
    gdk_x11_display_error_trap_pop_ignored(display);
    std::optional<Runtime::TFrameExtents> frame;
    // Only a complete answer of four 32-bit cardinals counts; anything else yields nullopt.
    if (status == Success && data != nullptr && type == XA_CARDINAL && format == 32 && count == 4) {
        // Xlib hands 32-bit items over as longs.
        const auto* sides = reinterpret_cast<const long*>(data);
        frame = Runtime::SaneFrameExtents(sides[0], sides[1], sides[2], sides[3]);
    }
    // Freed even when the checks above failed, since Xlib may return data of another type or
    // length.
    if (data != nullptr) {
        XFree(data);
    }
    return frame;
}

bool RequestFrameExtents(GtkWidget* window) {
    GdkDisplay* display = gtk_widget_get_display(window);
    if (!GDK_IS_X11_DISPLAY(display)) {
        return false;
    }
    GdkScreen* screen = gtk_widget_get_screen(window);
    if (!gdk_x11_screen_supports_net_wm_hint(
            screen, gdk_atom_intern_static_string("_NET_REQUEST_FRAME_EXTENTS"))) {
        return false;
    }
    // Realizing gives the window an X window id before it is shown.
    gtk_widget_realize(window);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = GDK_WINDOW_XID(gtk_widget_get_window(window));
    event.xclient.message_type =
        gdk_x11_get_xatom_by_name_for_display(display, "_NET_REQUEST_FRAME_EXTENTS");
    event.xclient.format = 32;
    Display* xDisplay = GDK_DISPLAY_XDISPLAY(display);
    // Client messages to the root window reach the window manager only with these masks.
    XSendEvent(xDisplay, GDK_WINDOW_XID(gdk_screen_get_root_window(screen)), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
    // Sends the request now, not at the next flush of the event loop.
    XFlush(xDisplay);
    return true;
}

} // namespace Quillmark::Gtk

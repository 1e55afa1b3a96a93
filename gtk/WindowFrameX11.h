#pragma once

#include "runtime/WindowFrame.h"

#include <optional>

typedef struct _GtkWidget GtkWidget;

// The window manager's frame around a top-level window. Only X11 window managers draw one
// outside the window; elsewhere these report none. Kept apart because Xlib's macros (None,
// Status, True) collide with names of the rest of the host.
namespace Quillmark::Gtk {

// The frame the window manager has reported for window (_NET_FRAME_EXTENTS), if any yet.
std::optional<Runtime::TFrameExtents> ReadFrameExtents(GtkWidget* window);

// Asks the window manager to report the frame that window will get, before it is shown
// (_NET_REQUEST_FRAME_EXTENTS); realizes the window. False when no window manager that
// answers is running: then nothing will come.
bool RequestFrameExtents(GtkWidget* window);

} // namespace Quillmark::Gtk

#pragma once

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace Quillmark::Gtk {

// The print dialog of a page over parent. Print sends the page to the chosen printer; Preview
// prints it to a private PDF file, opens that in the desktop's viewer and shows the dialog again;
// Cancel does nothing. Returns when the dialog is closed.
void RunPrintDialog(WebKitWebView* view, GtkWindow* parent);

} // namespace Quillmark::Gtk

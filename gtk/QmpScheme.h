#pragma once

typedef struct _WebKitWebContext WebKitWebContext;

namespace Quillmark::Gtk {

// Serves the "qmp" scheme of context: bridge requests of the injected window.external script go
// to the calling browser window; every other request is answered by the content protocol (the
// factory the process's session names for the scheme), with the engine's UTF-8 escapes of
// non-ASCII characters turned back into characters first. A refused request ends as a
// not-found error. The scheme is not registered as local: that would break fetch and XHR
// between qmp: pages.
void RegisterQmpScheme(WebKitWebContext* context);

} // namespace Quillmark::Gtk

#pragma once

typedef struct _WebKitWebContext WebKitWebContext;

namespace Quillmark::Gtk {

// Serves the "qmp" scheme of context: bridge requests of the injected window.external script go
// to the calling browser window; every other request is answered by the content protocol (the
// factory the process's session names for the scheme), with the engine's UTF-8 escapes of
// non-ASCII characters turned back into characters first. A refused request ends as a
// not-found error. The scheme is not registered as local: that would break fetch and XHR
// between qmp: pages.
// Content requests are started on worker threads, which hand each one over to the scheme's
// thread and wait there; their bytes are read on GIO's workers as the engine takes them.
void RegisterQmpScheme(WebKitWebContext* context);

// Runs the main loop until every content request that a worker has begun to start has its
// answer: a worker waits for this thread while it holds the protocol's lock, so the scheme must
// not be unregistered before.
void FinishPendingQmpStarts();

} // namespace Quillmark::Gtk

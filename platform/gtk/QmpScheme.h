#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

typedef struct _WebKitWebContext WebKitWebContext;

namespace Quillmark::Platform::Gtk {

// Serves the "qmp" scheme of context: bridge requests of the injected window.external script go
// to the calling browser window; every other request is answered by the content protocol (the
// factory the process's session names for the scheme), with the engine's UTF-8 escapes of
// non-ASCII characters turned back into characters first. A refused request ends as a
// not-found error. The scheme is not registered as local: that would break fetch and XHR
// between qmp: pages.
void RegisterQmpScheme(WebKitWebContext* context);

// Where content comes from: the whole content of a request URL, or nullopt to refuse it. An
// empty source (the default) is the content protocol.
using TQmpContentSource = std::function<std::optional<std::string>(std::u16string_view url)>;
void SetQmpContentSource(TQmpContentSource source);

} // namespace Quillmark::Platform::Gtk

#pragma once

#include "win32/Com.h"

#include <functional>
#include <string>

namespace Quillmark::Runtime {
class IQmpBridgeTarget;
}

namespace Quillmark::Win32 {

// The address of the document that a view's requests come from, and the window that answers
// its bridge requests; null once that window has gone.
struct TQmpView {
    std::function<std::string()> DocumentUri;
    std::function<Runtime::IQmpBridgeTarget*()> Target;
};

// Serves the "qmp" scheme to view: every request goes the road of runtime/QmpRequest.h, as in
// the GTK host. Each is answered after the event has returned (a deferral): a content request is
// started on a worker, which hands it to the scheme's thread and waits there, and its bytes are
// read by the engine through a stream over the reader; a bridge request runs on this thread from
// its message loop, where the call may show a window.
void ServeQmpScheme(ICoreWebView2* view, ICoreWebView2Environment* environment, TQmpView source);

// Runs the message loop until every content request that a worker has begun to start has its
// answer: a worker waits for this thread while it holds the protocol's lock, so the scheme must
// not be unregistered before.
void FinishPendingQmpStarts();

} // namespace Quillmark::Win32

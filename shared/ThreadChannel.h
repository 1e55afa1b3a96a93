#pragma once

#include <functional>
#include <memory>

namespace Quillmark::Shared {

// A hand-over to one thread, the one that created the channel: work sent from any thread runs
// there, and the sender waits until it has run. The owner thread must run its event loop for
// work from other threads to arrive; nested loops (modal dialogs) deliver it too.
class IThreadChannel {
public:
    virtual ~IThreadChannel() = default;
    virtual bool IsOwnerThread() const = 0;
    // On the owner thread, runs work at once. Elsewhere, queues it to the owner thread and
    // returns when it has finished there; an exception that work lets escape is rethrown here.
    virtual void Send(const std::function<void()>& work) = 0;
};

// A channel bound to the calling thread and its event loop (on Linux: the thread-default GLib
// main context, so that a GMainLoop, gtk_main or a plain g_main_context_iteration loop delivers).
std::unique_ptr<IThreadChannel> CreateThreadChannel();

} // namespace Quillmark::Shared

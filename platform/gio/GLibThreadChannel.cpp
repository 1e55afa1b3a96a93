#include "shared/ThreadChannel.h"

#include <glib.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace Quillmark::Platform {

namespace {

struct TPendingCall {
    const std::function<void()>* Work = nullptr;
    std::mutex Mutex;
    std::condition_variable Done;
    bool Finished = false;
    std::exception_ptr Error;
};

gboolean RunPendingCall(gpointer data) {
    auto* call = static_cast<TPendingCall*>(data);
    std::exception_ptr error;
    try {
        (*call->Work)();
    } catch (...) {
        error = std::current_exception();
    }
    // Notify under the lock: the sender's frame, which holds call, may go as soon as it wakes.
    std::lock_guard lock(call->Mutex);
    call->Error = error;
    call->Finished = true;
    call->Done.notify_one();
    return G_SOURCE_REMOVE;
}

class TGLibThreadChannel final : public Shared::IThreadChannel {
public:
    TGLibThreadChannel()
        : FContext(g_main_context_ref_thread_default()), FOwner(std::this_thread::get_id()) {}
    ~TGLibThreadChannel() override { g_main_context_unref(FContext); }
    TGLibThreadChannel(const TGLibThreadChannel&) = delete;
    TGLibThreadChannel& operator=(const TGLibThreadChannel&) = delete;

    bool IsOwnerThread() const override { return std::this_thread::get_id() == FOwner; }

    void Send(const std::function<void()>& work) override {
        if (IsOwnerThread()) {
            work();
            return;
        }
        // Always a source of its own: g_main_context_invoke would run the work right here when
        // this thread happens to be able to acquire the owner's context.
        TPendingCall call;
        call.Work = &work;
        GSource* source = g_idle_source_new();
        g_source_set_priority(source, G_PRIORITY_DEFAULT);
        g_source_set_callback(source, RunPendingCall, &call, nullptr);
        g_source_attach(source, FContext);
        g_source_unref(source);
        std::unique_lock lock(call.Mutex);
        call.Done.wait(lock, [&] { return call.Finished; });
        if (call.Error) {
            std::rethrow_exception(call.Error);
        }
    }

private:
    GMainContext* FContext;
    std::thread::id FOwner;
};

} // namespace

} // namespace Quillmark::Platform

std::unique_ptr<Quillmark::Shared::IThreadChannel> Quillmark::Shared::CreateThreadChannel() {
    return std::make_unique<Quillmark::Platform::TGLibThreadChannel>();
}

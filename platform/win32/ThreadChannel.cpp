#include "shared/ThreadChannel.h"

#include <windows.h>

#include <exception>
#include <thread>

namespace Quillmark::Platform {

namespace {

constexpr UINT kRunWork = WM_APP + 1;

LRESULT CALLBACK ChannelProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message != kRunWork) {
        return DefWindowProcW(window, message, wParam, lParam);
    }
    const auto& work = *reinterpret_cast<const std::function<void()>*>(wParam);
    auto& error = *reinterpret_cast<std::exception_ptr*>(lParam);
    try {
        work();
    } catch (...) {
        error = std::current_exception();
    }
    return 0;
}

const wchar_t* ChannelClass() {
    static const wchar_t* name = [] {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = ChannelProc;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"QuillmarkThreadChannel";
        RegisterClassW(&windowClass);
        return windowClass.lpszClassName;
    }();
    return name;
}

// A message-only window of the owner thread: a message sent to it from another thread runs
// when the owner's message loop (or a modal dialog's nested one) takes messages, and the
// sender waits until it has run, as the hand-over of a content request needs.
class TWin32ThreadChannel final : public Shared::IThreadChannel {
public:
    TWin32ThreadChannel()
        : FWindow(CreateWindowExW(0, ChannelClass(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  GetModuleHandleW(nullptr), nullptr)),
          FOwner(std::this_thread::get_id()) {}
    ~TWin32ThreadChannel() override {
        if (FWindow != nullptr) {
            DestroyWindow(FWindow);
        }
    }
    TWin32ThreadChannel(const TWin32ThreadChannel&) = delete;
    TWin32ThreadChannel& operator=(const TWin32ThreadChannel&) = delete;

    bool IsOwnerThread() const override { return std::this_thread::get_id() == FOwner; }

    void Send(const std::function<void()>& work) override {
        if (IsOwnerThread()) {
            work();
            return;
        }
        std::exception_ptr error;
        SendMessageW(FWindow, kRunWork, reinterpret_cast<WPARAM>(&work),
                     reinterpret_cast<LPARAM>(&error));
        if (error) {
            std::rethrow_exception(error);
        }
    }

private:
    HWND FWindow;
    std::thread::id FOwner;
};

} // namespace

} // namespace Quillmark::Platform

std::unique_ptr<Quillmark::Shared::IThreadChannel> Quillmark::Shared::CreateThreadChannel() {
    return std::make_unique<Quillmark::Platform::TWin32ThreadChannel>();
}

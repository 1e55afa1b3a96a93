/*
 * Runs posted work on the thread that started the queue. StartUiQueue creates a hidden
 * message-only window on that thread; PostToUi moves each piece of work to the heap and posts its
 * address to that window, and the window procedure runs it and deletes it. Work posted before the
 * queue exists, or whose post fails, is dropped.
 */
#include "win32/UiQueue.h"

#include <windows.h>

#include <memory>

namespace Quillmark::Win32 {

namespace {

// A private message in the application range, which only QueueProc handles.
constexpr UINT kRunPosted = WM_APP + 7;
HWND QueueWindow = nullptr;

LRESULT CALLBACK QueueProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message != kRunPosted) {
        return DefWindowProcW(window, message, wParam, lParam);
    }
    // The unique_ptr takes back ownership of what PostToUi allocated, so the function is deleted
    // after it runs, even when it throws.
    const std::unique_ptr<std::function<void()>> work(
        reinterpret_cast<std::function<void()>*>(lParam));
    (*work)();
    return 0;
}

} // namespace

void StartUiQueue() {
    // A second call changes nothing, so the window stays bound to the first thread.
    if (QueueWindow != nullptr) {
        return;
    }
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = QueueProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"QuillmarkUiQueue";
    RegisterClassW(&windowClass);
    QueueWindow = CreateWindowExW(0, windowClass.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                  nullptr, windowClass.hInstance, nullptr);
}

void PostToUi(std::function<void()> work) {
    // A message can carry only a pointer, so the work is moved to the heap and owned by the
    // message until QueueProc runs it.
    auto* posted = new std::function<void()>(std::move(work));
    if (QueueWindow == nullptr ||
        !PostMessageW(QueueWindow, kRunPosted, 0, reinterpret_cast<LPARAM>(posted))) {
        delete posted;
    }
}

} // namespace Quillmark::Win32

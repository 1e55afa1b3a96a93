/*
 * Shows the modal access password prompt and reports whether the reader typed the password. A
 * TPrompt on the caller's stack is handed to the window at creation and reached from the window
 * procedure through the window's user data. Each edit of the masked field passes the text to the
 * gate; on acceptance the field is locked and a timer closes the prompt after the gate's delay.
 * CheckAccessPassword runs its own message loop until TPrompt.Closed is set, then wipes the field,
 * destroys the window and frees the font and icon it created.
 */
#include "win32/RestrictedForm.h"

#include "runtime/RestrictedForm.h"
#include "shared/Resources.h"
#include "win32/Dialogs.h"

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

// The Windows headers name their resource call so; this file means the program's own.
#undef FindResource

namespace Quillmark::Win32 {

namespace {

// Client-area layout in pixels: the outer window size is derived from these by AdjustWindowRectEx,
// so the client stays 313 x 54 whatever the frame style adds.
constexpr int kClientWidth = 313, kClientHeight = 54;
constexpr int kImageX = 16, kImageY = 16, kImageSize = 32;
constexpr int kEditX = 64, kEditY = 16, kEditWidth = 225, kEditHeight = 21;
constexpr int kEditId = 100;
constexpr UINT_PTR kAcceptTimer = 1;
constexpr DWORD kStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
constexpr DWORD kExStyle = WS_EX_DLGMODALFRAME;

// State shared by the loop and PromptProc: Closed ends the loop, and Accepted is the result it
// returns.
struct TPrompt {
    std::optional<Runtime::TPasswordGate> Gate;
    HWND Edit = nullptr;
    bool Closed = false;
    bool Accepted = false;
};

// Copies the field's text into a buffer one character longer than its length, for the terminator,
// and wipes that buffer before returning. A negative count from GetWindowTextW gives an empty
// result.
std::u16string EditText(HWND edit) {
    const int length = GetWindowTextLengthW(edit);
    std::vector<wchar_t> text(static_cast<std::size_t>(length) + 1, L'\0');
    const int read = GetWindowTextW(edit, text.data(), length + 1);
    std::u16string result(reinterpret_cast<const char16_t*>(text.data()),
                          static_cast<std::size_t>(read < 0 ? 0 : read));
    SecureZeroMemory(text.data(), text.size() * sizeof(wchar_t));
    return result;
}

LRESULT CALLBACK PromptProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Messages that come before WM_NCCREATE find no user data yet, so every branch below checks
    // prompt for null.
    auto* prompt = reinterpret_cast<TPrompt*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
    case WM_NCCREATE:
        SetWindowLongPtrW(
            window, GWLP_USERDATA,
            reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams));
        break;
    case WM_COMMAND:
        // Once the prompt is closing, further changes are ignored, so a late edit cannot start a
        // second timer.
        if (prompt && LOWORD(wParam) == kEditId && HIWORD(wParam) == EN_CHANGE && !prompt->Closed) {
            std::u16string text = EditText(prompt->Edit);
            const bool accepted = prompt->Gate->TextChanged(text);
            // The copy is wiped as soon as the gate has seen it, so the password does not linger
            // in freed memory.
            std::fill(text.begin(), text.end(), u'\0');
            if (accepted) {
                // Keys pressed during the wait are too late, as they were when the wait blocked.
                SendMessageW(prompt->Edit, EM_SETREADONLY, TRUE, 0);
                SetTimer(window, kAcceptTimer, static_cast<UINT>(Runtime::kAcceptDelay.count()),
                         nullptr);
            }
            return 0;
        }
        break;
    case WM_TIMER:
        if (prompt && wParam == kAcceptTimer) {
            // Killing the timer first makes the acceptance happen once, even if a second tick was
            // already queued.
            KillTimer(window, kAcceptTimer);
            prompt->Accepted = true;
            prompt->Closed = true;
            return 0;
        }
        break;
    // Returning 0 without calling DefWindowProcW keeps the window from being destroyed here; the
    // loop ends once Closed is set, and the window is destroyed after it. Without the gate's
    // consent the close button does nothing.
    case WM_CLOSE:
        if (prompt && prompt->Gate->CanCancel()) {
            prompt->Closed = true;
        }
        return 0;
    default:
        break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

const wchar_t* PromptClass() {
    // The class is registered once per process; a failed registration is never retried, and every
    // later call gets nullptr.
    static const bool registered = [] {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = PromptProc;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
        windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        windowClass.lpszClassName = kPasswordPromptClass;
        return RegisterClassExW(&windowClass) != 0;
    }();
    return registered ? kPasswordPromptClass : nullptr;
}

// The caller owns the returned font and must delete it after the controls that use it are gone;
// nullptr leaves the edit with its default font.
HFONT DialogFont() {
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)) {
        return CreateFontIndirectW(&metrics.lfMessageFont);
    }
    return nullptr;
}

} // namespace

bool CheckAccessPassword(std::u16string_view password, std::u16string_view caption) {
    // Empty or blank passwords return true without creating any window.
    if (!Runtime::NeedsAccessPassword(password)) {
        return true;
    }
    TPrompt prompt;
    prompt.Gate.emplace(std::u16string(password));

    RECT frame{0, 0, kClientWidth, kClientHeight};
    AdjustWindowRectEx(&frame, kStyle, FALSE, kExStyle);
    const int width = frame.right - frame.left;
    const int height = frame.bottom - frame.top;
    RECT area{};
    // The window is centred on the work area, which leaves out the taskbar: with a work area 1920
    // wide and a window 330 wide, left is (1920 - 330) / 2 = 795.
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    const std::wstring title(caption.begin(), caption.end());
    HINSTANCE instance = GetModuleHandleW(nullptr);
    // The address of prompt goes in as the creation parameter; it stays valid because the window
    // is destroyed before this function returns.
    HWND window = CreateWindowExW(kExStyle, PromptClass(), title.c_str(), kStyle,
                                  area.left + (area.right - area.left - width) / 2,
                                  area.top + (area.bottom - area.top - height) / 2, width, height,
                                  nullptr, nullptr, instance, &prompt);
    if (window == nullptr) {
        return false;
    }
    HFONT font = DialogFont();
    HWND image = CreateWindowExW(
        0, L"STATIC", nullptr,
        WS_CHILD | WS_VISIBLE | SS_ICON | SS_CENTERIMAGE | SS_REALSIZECONTROL, kImageX, kImageY,
        kImageSize, kImageSize, window, nullptr, instance, nullptr);
    HICON key = nullptr;
    // Without the picture resource, or if it cannot be made into an icon, the static control stays
    // empty and the prompt still works.
    if (const auto png = Shared::FindResource("icons/key-padlock.png")) {
        key = IconFromPng(*png, kImageSize);
    }
    if (key != nullptr) {
        SendMessageW(image, STM_SETICON, reinterpret_cast<WPARAM>(key), 0);
    }
    prompt.Edit =
        CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", L"",
                        WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_PASSWORD | ES_AUTOHSCROLL, kEditX,
                        kEditY, kEditWidth, kEditHeight, window,
                        reinterpret_cast<HMENU>(static_cast<INT_PTR>(kEditId)), instance, nullptr);
    if (font != nullptr) {
        SendMessageW(prompt.Edit, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    }
    ShowWindow(window, SW_SHOWNORMAL);
    SetForegroundWindow(window);
    SetFocus(prompt.Edit);

    // The window has no owner and the loop is the program's own, so the prompt is modal only in
    // that nothing else returns until it closes.
    MSG message{};
    while (!prompt.Closed) {
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        // A WM_QUIT is posted again so that the caller's own loop also sees it; the prompt then
        // returns false, since Accepted was never set. An error from GetMessageW ends the loop the
        // same way.
        if (got <= 0) {
            if (got == 0) {
                PostQuitMessage(static_cast<int>(message.wParam));
            }
            break;
        }
        // IsDialogMessageW gives the window dialog keyboard handling such as Tab without it being
        // a dialog.
        if (!IsDialogMessageW(window, &message)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
    // The edit control frees its text without wiping it.
    SetWindowTextW(prompt.Edit, L"");
    // The window, and with it the edit control, is destroyed before the font and icon it uses are
    // freed.
    DestroyWindow(window);
    if (font != nullptr) {
        DeleteObject(font);
    }
    if (key != nullptr) {
        DestroyIcon(key);
    }
    return prompt.Accepted;
}

} // namespace Quillmark::Win32

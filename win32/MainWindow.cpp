/*
 * TMainWindow is the Win32 view that TMainForm drives. The form calls its IMainWindowView methods
 * to set the caption, size, border, tray icon and browser. The window passes keys, tray clicks and
 * close requests back to the form. The HWND is made lazily by Window() on first need. After that,
 * the window procedure is switched to WindowProc, which finds this object through GWLP_USERDATA.
 * Create runs the form's creation and then makes the window, and Run shows it and pumps messages
 * until WM_DESTROY sets FDestroyed. If the browser engine fails, the window is hidden, the problem
 * is reported, and the program leaves with kNoEngineExitCode.
 */
#include "win32/MainWindow.h"

#include "runtime/BrowserWindow.h"
#include "runtime/ExeHtmlSite.h"
#include "runtime/WindowFrame.h"
#include "shared/Streams.h"
#include "shared/StylesUtils.h"
#include "shared/ZipFile.h"
#include "win32/BrowserForm.h"
#include "win32/Dialogs.h"
#include "win32/QmpScheme.h"
#include "win32/RestrictedForm.h"
#include "win32/WebView2Loader.h"

#include <algorithm>

namespace Quillmark::Win32 {

using Runtime::TFormBorderStyle;
using Runtime::TPageAnswer;

namespace {

// The tray callback message lies in the WM_APP range, so it cannot collide with system messages.
constexpr UINT kTrayMessage = WM_APP + 1;
constexpr DWORD kSizeableStyle = WS_OVERLAPPEDWINDOW;

// The class is registered once per process through the function-local static. If registration
// failed, it returns null, and CreateWindowExW then fails. The class's own procedure is
// DefWindowProcW, and the real one is set on each window after creation.
const wchar_t* MainWindowClass() {
    static const bool registered = [] {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = DefWindowProcW;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
        windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
        windowClass.lpszClassName = kMainWindowClass;
        return RegisterClassExW(&windowClass) != 0;
    }();
    return registered ? kMainWindowClass : nullptr;
}

// Falls back to the program's own icon when the publication gives no PNG or the PNG does not load.
HICON PublicationIcon(std::span<const std::uint8_t> png, int size) {
    if (HICON icon = IconFromPng(png, size)) {
        return icon;
    }
    return ProgramIcon(size);
}

} // namespace

TMainWindow::TMainWindow(Runtime::TMainFormContext context) : FForm(std::move(context)) {}

// Made when the creation first shapes it: the password prompt comes before any main window.
HWND TMainWindow::Window() {
    // FDestroyed stops a second window from being made after the first has gone. Setters called
    // during shutdown then get null and do nothing.
    if (FWindow != nullptr || FDestroyed) {
        return FWindow;
    }
    FWindow = CreateWindowExW(0, MainWindowClass(), L"", kSizeableStyle, CW_USEDEFAULT,
                              CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
    if (FWindow == nullptr) {
        return nullptr;
    }
    // GWLP_USERDATA is set before the procedure is swapped, so WindowProc finds the object on the
    // first message it receives. Messages sent while CreateWindowExW ran went to DefWindowProcW.
    SetWindowLongPtrW(FWindow, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    SetWindowLongPtrW(FWindow, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(WindowProc));
    const Platform::IArchive* archive = FForm.Context().ZipFile;
    const std::vector<std::uint8_t> png =
        archive != nullptr ? Runtime::PublicationIconBytes(*archive) : std::vector<std::uint8_t>{};
    // The big and small icons are made separately at the system metric sizes. The window owns
    // both, and the destructor destroys them.
    FIconBig = PublicationIcon(png, GetSystemMetrics(SM_CXICON));
    FIconSmall = PublicationIcon(png, GetSystemMetrics(SM_CXSMICON));
    SendMessageW(FWindow, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(FIconBig));
    SendMessageW(FWindow, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(FIconSmall));
    // The tray data is only prepared here. The icon appears when SetTrayIconVisible(true) leads to
    // UpdateTray(NIM_ADD).
    FTray.cbSize = sizeof FTray;
    FTray.hWnd = FWindow;
    FTray.uID = 1;
    FTray.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    FTray.uCallbackMessage = kTrayMessage;
    FTray.hIcon = FIconSmall;
    return FWindow;
}

TMainWindow::~TMainWindow() {
    // The browser is freed while the window still exists. USERDATA is then cleared, so messages
    // sent during DestroyWindow go to DefWindowProcW and not to this half-destroyed object.
    FreeBrowserWindow();
    if (FWindow != nullptr) {
        SetWindowLongPtrW(FWindow, GWLP_USERDATA, 0);
        UpdateTray(NIM_DELETE);
        DestroyWindow(FWindow);
    }
    // Icons are destroyed after the window, so the window no longer refers to them.
    for (HICON icon : {FIconBig, FIconSmall}) {
        if (icon != nullptr) {
            DestroyIcon(icon);
        }
    }
}

bool TMainWindow::Create() {
    // Short-circuits: no window is made when FormCreate fails. The window may already exist if the
    // form's setters asked for it during creation.
    return FForm.FormCreate(*this) && Window() != nullptr;
}

int TMainWindow::Run() {
    // Nothing is shown or pumped when the form closed during creation or no window could be made,
    // and the exit code is returned as it stands.
    if (FForm.Closed() || FWindow == nullptr) {
        return FExitCode;
    }
    // After an engine failure the window stays hidden. The loop still runs until the WM_CLOSE
    // posted by EngineFailed has destroyed it.
    if (!FEngineFailed) {
        if (FMaximized) {
            ShowWindow(FWindow, SW_SHOWMAXIMIZED);
            FShownOnce = true;
        } else {
            Show();
        }
    }
    MSG message{};
    // Ends once WM_DESTROY has set FDestroyed, or when GetMessageW returns 0 (WM_QUIT) or -1
    // (error).
    while (!FDestroyed && GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return FExitCode;
}

void TMainWindow::ApplyStyle(std::u16string_view themeName) {
    Shared::TStylesUtils::TrySetStyle(themeName, true);
}

bool TMainWindow::RunPasswordPrompt(std::u16string_view password, std::u16string_view caption) {
    return CheckAccessPassword(password, caption);
}

void TMainWindow::SetCaption(std::u16string_view caption) {
    // Widened unit by unit. Both types are 16-bit on Windows, so surrogate pairs pass through
    // unchanged.
    const std::wstring text(caption.begin(), caption.end());
    SetWindowTextW(Window(), text.c_str());
}

// Each axis goes through Runtime::ConstrainedSize with its own minimum and maximum.
SIZE TMainWindow::Constrained(int width, int height) const {
    return {Runtime::ConstrainedSize(width, FLimits.MinWidth, FLimits.MaxWidth),
            Runtime::ConstrainedSize(height, FLimits.MinHeight, FLimits.MaxHeight)};
}

void TMainWindow::SetOuterSize(int width, int height) {
    // This is the outer size, frame included. Position and z-order are kept.
    const SIZE size = Constrained(width, height);
    SetWindowPos(Window(), nullptr, 0, 0, size.cx, size.cy,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void TMainWindow::SetSizeLimits(const Runtime::TSizeConstraints& limits) {
    FLimits = limits;
}

void TMainWindow::SetStyles(DWORD style, DWORD exStyle) {
    if (Window() == nullptr) {
        return;
    }
    // The current WS_EX_TOPMOST bit is carried over, so a border change does not undo
    // SetKeepAbove. SWP_FRAMECHANGED below makes Windows recompute and redraw the non-client area
    // for the new styles.
    const bool topmost = (GetWindowLongPtrW(FWindow, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0;
    SetWindowLongPtrW(FWindow, GWL_STYLE, static_cast<LONG_PTR>(style));
    SetWindowLongPtrW(FWindow, GWL_EXSTYLE,
                      static_cast<LONG_PTR>(exStyle | (topmost ? WS_EX_TOPMOST : 0)));
    SetWindowPos(FWindow, nullptr, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED);
}

void TMainWindow::SetBorderStyle(TFormBorderStyle style) {
    // For example, a resizable Normal kind gets WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU |
    // WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX. Undecorated styles become a bare WS_POPUP.
    const auto traits = Runtime::BorderTraits(style);
    if (!traits.Decorated) {
        SetStyles(WS_POPUP, 0);
        return;
    }
    DWORD frame = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | (traits.Resizable ? WS_THICKFRAME : 0);
    switch (traits.Kind) {
    case Runtime::TWindowKind::Normal:
        SetStyles(frame | WS_MINIMIZEBOX | WS_MAXIMIZEBOX, 0);
        break;
    case Runtime::TWindowKind::Dialog:
        SetStyles(frame | DS_MODALFRAME, WS_EX_DLGMODALFRAME);
        break;
    case Runtime::TWindowKind::Tool:
        SetStyles(frame, WS_EX_TOOLWINDOW);
        break;
    }
}

void TMainWindow::SetMaximizedBorderless() {
    // Only the popup style and the flag are set here. The maximising itself happens in Run with
    // SW_SHOWMAXIMIZED, and Show skips centring.
    SetStyles(WS_POPUP, 0);
    FMaximized = true;
}

void TMainWindow::SetKeepAbove(bool keepAbove) {
    // Keep-above is changed through SetWindowPos and not through style bits. SetStyles then
    // preserves it.
    SetWindowPos(Window(), keepAbove ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

void TMainWindow::UpdateTray(DWORD command) {
    if (Window() == nullptr) {
        return;
    }
    // FTrayShown makes repeated calls harmless: adding happens only when not shown, and modifying
    // and deleting only when shown. A failed NIM_ADD leaves the flag false, so later hint changes
    // skip the shell.
    if (command == NIM_ADD && !FTrayShown) {
        FTrayShown = Shell_NotifyIconW(NIM_ADD, &FTray) != FALSE;
    } else if (command == NIM_DELETE && FTrayShown) {
        Shell_NotifyIconW(NIM_DELETE, &FTray);
        FTrayShown = false;
    } else if (command == NIM_MODIFY && FTrayShown) {
        Shell_NotifyIconW(NIM_MODIFY, &FTray);
    }
}

void TMainWindow::SetTrayIconVisible(bool visible) {
    UpdateTray(visible ? NIM_ADD : NIM_DELETE);
}

void TMainWindow::SetTrayIconHint(std::u16string_view hint) {
    // szTip is a fixed array, and the hint is cut to leave room for the terminator. With the
    // 128-unit buffer, a 200-unit hint keeps its first 127 units.
    const std::size_t length = std::min(hint.size(), std::size(FTray.szTip) - 1);
    std::copy_n(hint.begin(), length, FTray.szTip);
    FTray.szTip[length] = L'\0';
    UpdateTray(NIM_MODIFY);
}

// The first showing is centred on the desktop's work area, frame included; the tray's way back
// restores a window that the reader minimised, and brings it to the front.
void TMainWindow::Show() {
    if (FWindow == nullptr) {
        return;
    }
    // Centring happens only on the first showing of a window that is not maximised. Later showings
    // keep the position the reader left.
    if (!FShownOnce && !FMaximized) {
        RECT area{};
        RECT window{};
        SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
        GetWindowRect(FWindow, &window);
        const auto origin = Runtime::CentredOrigin(
            area.left, area.top, area.right - area.left, area.bottom - area.top,
            window.right - window.left, window.bottom - window.top);
        // Only moves the window: the size set earlier by SetOuterSize stays.
        SetWindowPos(FWindow, nullptr, origin.X, origin.Y, 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    FShownOnce = true;
    // A minimised window needs SW_RESTORE, because SW_SHOW alone would leave it iconic.
    ShowWindow(FWindow, IsIconic(FWindow) ? SW_RESTORE : SW_SHOW);
    SetForegroundWindow(FWindow);
}

void TMainWindow::Hide() {
    if (FWindow != nullptr) {
        ShowWindow(FWindow, SW_HIDE);
    }
}

// Posted: a close request may come from inside one of the engine's events (a key), and asking
// the page waits for the engine.
void TMainWindow::Close() {
    if (FWindow != nullptr) {
        PostMessageW(FWindow, WM_CLOSE, 0, 0);
    }
}

void TMainWindow::CreateBrowserWindow(std::u16string_view url) {
    // The browser form lives inside this window. Its failure callback leads to EngineFailed, which
    // acts only once.
    FBrowserForm = std::make_unique<TBrowserForm>(Window(), FForm,
                                                  [this](HRESULT result) { EngineFailed(result); });
    FBrowserForm->OnKeyDown = [this](unsigned& key, unsigned shift) {
        // The key is narrowed to a 16-bit virtual-key code. When the form handles it, the key is
        // set to 0 through the reference, so the browser form sees it as consumed.
        auto virtualKey = static_cast<std::uint16_t>(key);
        if (FForm.WebBrowserKeyDown(virtualKey, shift)) {
            key = 0;
        }
    };
    FBrowserForm->Navigate(url);
}

void TMainWindow::FreeBrowserWindow() {
    if (!FBrowserForm) {
        return;
    }
    // Order matters: the browser, then windows that pages opened, then waiting for the workers
    // that still have to post back.
    FBrowserForm.reset();
    // Windows that pages opened end with the main window's.
    TBrowserForm::DestroyPageWindows();
    // The scheme is unregistered next; no worker may then be waiting for this thread.
    FinishPendingQmpStarts();
}

TPageAnswer TMainWindow::AskPageCanClose() {
    // Without an engine there is no page to ask, and nothing may keep the reader.
    if (FEngineFailed) {
        return {TPageAnswer::TKind::Failed};
    }
    if (!FBrowserForm) {
        return {TPageAnswer::TKind::NoDocument};
    }
    return Runtime::PageAnswerOf(FBrowserForm->AppCanClose());
}

void TMainWindow::EngineFailed(HRESULT result) {
    // The guard makes later failure reports do nothing, so the reader sees a single message box.
    if (FEngineFailed) {
        return;
    }
    FEngineFailed = true;
    FExitCode = kNoEngineExitCode;
    Hide();
    const std::u16string caption = FForm.Caption();
    const std::u16string text = EngineProblemText(result);
    // The box has no owner because the main window was just hidden. A blank form caption falls
    // back to the program's name.
    MessageBoxW(nullptr, reinterpret_cast<const wchar_t*>(text.c_str()),
                caption.empty() ? L"Quillmark" : reinterpret_cast<const wchar_t*>(caption.c_str()),
                MB_OK | MB_ICONERROR);
    // The close is posted, so CloseQuery runs later from the loop, and AskPageCanClose then
    // answers Failed.
    Close();
}

LRESULT CALLBACK TMainWindow::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // The pointer is null before Window() sets it and after the destructor or WM_NCDESTROY clears
    // it. Such messages go to the default procedure.
    auto* self = reinterpret_cast<TMainWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr) {
        return DefWindowProcW(window, message, wParam, lParam);
    }
    return self->Handle(window, message, wParam, lParam);
}

LRESULT TMainWindow::Handle(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_GETMINMAXINFO: {
        auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
        // Minimum track sizes are raised to the limits but never lowered below Windows's own. A
        // maximum of 0 or less sets no maximum.
        info->ptMinTrackSize.x = std::max<LONG>(info->ptMinTrackSize.x, FLimits.MinWidth);
        info->ptMinTrackSize.y = std::max<LONG>(info->ptMinTrackSize.y, FLimits.MinHeight);
        if (FLimits.MaxWidth > 0) {
            info->ptMaxTrackSize.x = FLimits.MaxWidth;
        }
        if (FLimits.MaxHeight > 0) {
            info->ptMaxTrackSize.y = FLimits.MaxHeight;
        }
        return 0;
    }
    case WM_WINDOWPOSCHANGING: {
        // Windows keeps the limits only for framed windows; a borderless one too.
        auto* position = reinterpret_cast<WINDOWPOS*>(lParam);
        // Maximised and minimised windows keep the size the system gives them. Moves without
        // SWP_NOSIZE are clamped like any resize.
        if (!(position->flags & SWP_NOSIZE) && !IsZoomed(FWindow) && !IsIconic(FWindow)) {
            const SIZE size = Constrained(position->cx, position->cy);
            position->cx = size.cx;
            position->cy = size.cy;
        }
        break;
    }
    case WM_SIZE:
        if (FBrowserForm) {
            FBrowserForm->Resize();
        }
        break;
    case WM_SETFOCUS:
        // Focus is passed on to the browser, so keyboard input reaches the page.
        if (FBrowserForm) {
            FBrowserForm->Focus();
        }
        break;
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN: {
        const unsigned shift = CurrentShiftState();
        auto key = static_cast<std::uint16_t>(wParam);
        // Returning 0 keeps a key the form used from DefWindowProcW, which would otherwise act on
        // it, for example by opening the system menu on Alt keys.
        if (FForm.FormKeyDown(key, shift)) {
            return 0;
        }
        break;
    }
    case kTrayMessage:
        // In the classic tray callback, the low word of lParam carries the mouse message. Only a
        // left-button release counts as a click.
        if (LOWORD(lParam) == WM_LBUTTONUP) {
            FForm.TrayIconClick();
        }
        return 0;
    case WM_CLOSE:
        // The form may refuse the close. The tray icon is removed before the window goes, and
        // returning 0 stops DefWindowProcW from destroying the window regardless.
        if (FForm.CloseQuery()) {
            UpdateTray(NIM_DELETE);
            DestroyWindow(FWindow);
        }
        return 0;
    case WM_DESTROY:
        // The flag ends Run's loop and stops Window() from making a new window.
        FDestroyed = true;
        break;
    case WM_NCDESTROY:
        // WM_NCDESTROY is the last message, so the object is detached here. FWindow becomes null
        // so that the destructor does not destroy the window twice.
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        FWindow = nullptr;
        break;
    default:
        break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

} // namespace Quillmark::Win32

#pragma once

#include "runtime/MainForm.h"

#include <windows.h>

#include <shellapi.h>

#include <memory>

namespace Quillmark::Win32 {

class TBrowserForm;

// The window class of the main window, for tests that look for it.
inline constexpr const wchar_t* kMainWindowClass = L"QuillmarkMainWindow";

// The main window on Windows: a top-level window shaped by TMainForm (sizes and limits are
// outer sizes, as Win32 counts them), the WebView2 browser filling its client area, and the
// tray icon.
class TMainWindow final : public Runtime::IMainWindowView {
public:
    explicit TMainWindow(Runtime::TMainFormContext context);
    ~TMainWindow() override;
    TMainWindow(const TMainWindow&) = delete;
    TMainWindow& operator=(const TMainWindow&) = delete;

    // Runs the form's creation; false when the reader cancelled the password prompt.
    bool Create();
    // Shows the window (centred, or maximised) and runs the message loop until it has closed.
    // The program's exit code: 0, or kNoEngineExitCode when no browser engine could be had.
    int Run();

    // --- IMainWindowView ---
    void ApplyStyle(std::u16string_view themeName) override;
    bool RunPasswordPrompt(std::u16string_view password, std::u16string_view caption) override;
    void SetCaption(std::u16string_view caption) override;
    void SetOuterSize(int width, int height) override;
    void SetSizeLimits(const Runtime::TSizeConstraints& limits) override;
    void SetBorderStyle(Runtime::TFormBorderStyle style) override;
    void SetMaximizedBorderless() override;
    void SetKeepAbove(bool keepAbove) override;
    void SetTrayIconVisible(bool visible) override;
    void SetTrayIconHint(std::u16string_view hint) override;
    void Show() override;
    void Hide() override;
    void Close() override;
    void CreateBrowserWindow(std::u16string_view url) override;
    void FreeBrowserWindow() override;
    Runtime::TPageAnswer AskPageCanClose() override;

private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    HWND Window();
    LRESULT Handle(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    // Within the limits, as the reader's resizing is kept by WM_GETMINMAXINFO.
    SIZE Constrained(int width, int height) const;
    void SetStyles(DWORD style, DWORD exStyle);
    void EngineFailed(HRESULT result);
    void UpdateTray(DWORD command);

    Runtime::TMainForm FForm;
    HWND FWindow = nullptr;
    HICON FIconBig = nullptr;
    HICON FIconSmall = nullptr;
    NOTIFYICONDATAW FTray{};
    bool FTrayShown = false;
    std::unique_ptr<TBrowserForm> FBrowserForm;
    Runtime::TSizeConstraints FLimits;
    bool FMaximized = false;
    bool FShownOnce = false;
    bool FDestroyed = false;
    bool FEngineFailed = false;
    int FExitCode = 0;
};

} // namespace Quillmark::Win32

#pragma once

#include "runtime/QmpRequest.h"
#include "shared/BrowserForm.h"
#include "shared/BrowserJs.h"
#include "shared/ExternalBridge.h"
#include "shared/WindowHost.h"
#include "win32/Com.h"

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace Quillmark::Shared {
class TGlobalMainForm;
}

namespace Quillmark::Win32 {

// The WebView2 environment of the process, made once for every browser window: the qmp scheme
// registered as secure and with an authority, the user data folder, the browser arguments.
struct TEngineSettings {
    std::u16string UserDataFolder;
    std::u16string BrowserArguments;
    // The loopback address of the media route ("http://127.0.0.1:PORT/TOKEN/"); empty: none.
    std::string MediaRoute;
};
void SetEngineSettings(TEngineSettings settings);

// The modifier keys held now, as the portable key rules take them (ssShift, ssAlt, ssCtrl).
unsigned CurrentShiftState();

// The window that hosts the publication in a WebView2 controller filling a parent window:
// no context menu or developer tools, text selection only when the publication allows it,
// Ctrl+Y swallowed, window.external through the bridge script for qmp: documents, the
// navigation hook to HandleDownloableFiles, find and print preview.
class TBrowserForm final : public Shared::IBrowserHost, public Runtime::IQmpBridgeTarget {
public:
    // Starts making the engine's controller in parent; until it is there, Navigate remembers
    // the address. engineFailed is called (from the message loop) when no engine can be had.
    TBrowserForm(HWND parent, Shared::TGlobalMainForm& mainForm,
                 std::function<void(HRESULT)> engineFailed);
    ~TBrowserForm() override;
    TBrowserForm(const TBrowserForm&) = delete;
    TBrowserForm& operator=(const TBrowserForm&) = delete;

    void Navigate(std::u16string_view url);
    // The parent's client area changed.
    void Resize();
    // The parent has the keyboard focus: the page takes it.
    void Focus();

    // Key presses that reach the view, before the page sees them: a virtual-key code and
    // TShiftFlag. Setting key to 0 swallows the press.
    std::function<void(unsigned& key, unsigned shift)> OnKeyDown;

    // Calls the page's global script function appCanClose with 0 and waits for it, running a
    // nested message loop. Never called from inside one of the engine's events.
    Shared::TScriptResult AppCanClose();

    void ShowFindBar() override;
    void ShowPrintPreview() override;
    // A request of the injected bridge script of this window's page, already checked to come
    // from a qmp: document of its own origin.
    Shared::TBridgeAnswer AnswerBridgeRequest(const Shared::TBridgeRequest& request,
                                              std::string body) override;

    // Closes the windows that pages opened; they live until the program ends.
    static void DestroyPageWindows();

    // The application's error message box, for failures of the navigation hook.
    static std::function<void(std::u16string_view message)> ShowError;

    struct TImpl;
    TImpl& Impl() { return *FImpl; }

private:
    std::shared_ptr<TImpl> FImpl;
};

} // namespace Quillmark::Win32

#pragma once

#include "runtime/QmpRequest.h"
#include "shared/BrowserForm.h"
#include "shared/BrowserJs.h"
#include "shared/ExternalBridge.h"
#include "shared/WindowHost.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace Quillmark::Shared {
class TGlobalMainForm;
}

namespace Quillmark::Platform {
struct TBridgeSocketRequest;
}

namespace Quillmark::Gtk {

using Shared::ssAlt;
using Shared::ssCtrl;
using Shared::ssShift;

// The shift state of a GDK key event's modifier state.
unsigned ShiftStateOfModifiers(unsigned modifiers);

// Virtual-key code of a GDK key value (Escape is 27, letters their capital, F1 is 112); 0 for
// keys without one.
unsigned VirtualKeyFromKeyval(unsigned keyval);

// The window that hosts the publication in a WebKit view, with everything the pages rely on:
// no context menu, no drops, text selection only when the publication allows it, Ctrl+Y
// swallowed, page dialogs captioned with the publication title, script errors hidden or
// reported, window.open as further browser windows, window.external for qmp: pages, the
// navigation hook to HandleDownloableFiles, find bar and print dialog.
//
// All views share one web context in which the first form registers the "qmp" scheme; its
// requests go to the process's content protocol session, so the scheme component must be
// active before the first navigation.
class TBrowserForm final : public Shared::IBrowserHost, public Runtime::IQmpBridgeTarget {
public:
    // A browser for owner (the main window) to pack: Widget() is a borderless child meant to
    // fill the owner's client area; the form makes no window of its own. The caption of page
    // dialogs is mainForm.Caption() at this moment. Closing the page's window asks the main
    // window to close (ActiveMainForm->Close()).
    TBrowserForm(GtkWindow* owner, Shared::TGlobalMainForm& mainForm);
    // Destroys the view at once (its page, scripts and sounds end).
    ~TBrowserForm() override;
    TBrowserForm(const TBrowserForm&) = delete;
    TBrowserForm& operator=(const TBrowserForm&) = delete;

    // The find bar over the web view, in a vertical box; pack it with expand and fill.
    GtkWidget* Widget() const;
    WebKitWebView* WebBrowser() const;
    // The top-level window showing this browser: the owner, or the form's own window.
    GtkWindow* Window() const;

    // Loads url (for example "qmp://" followed by the start page); nothing is encoded.
    void Navigate(std::u16string_view url);

    // Key presses that reach the view, before the page sees them: a virtual-key code and
    // TShiftFlag. Setting key to 0 swallows the press. Ctrl+Y is swallowed before this.
    std::function<void(unsigned& key, unsigned shift)> OnKeyDown;
    // The main frame's document has finished loading.
    std::function<void()> OnLoadFinished;

    // Calls the page's global script function name with one integer argument and waits for the
    // result, running a nested main loop (content and bridge requests of the page are served
    // meanwhile). No document loaded: None without a call.
    Shared::TScriptResult CallScriptFunction(std::u16string_view name, int argument);
    Shared::TScriptResult AppCanClose() { return CallScriptFunction(u"appCanClose", 0); }

    // Any close of the form by the user or the program: hides it and, unless the page's script
    // started the close, destroys the view. The form object lives on.
    void Close();

    std::u16string Caption() const { return FCaption; }
    bool HasBeenClosed() const { return FCloseState.HasBeenClosed(); }
    bool ClosedByScript() const { return FCloseState.ClosedByScript(); }

    // The script bridge's window services; both act after the calling script has returned.
    void ShowFindBar() override;
    void ShowPrintPreview() override;

    // A request of the injected bridge script of this window's page, already checked to come
    // from a qmp: document: a window.external call or a piece of a long text it takes or gives
    // (answered at once), the page closing its window or an uncaught script error (both acted
    // on after the answer).
    Shared::TBridgeAnswer AnswerBridgeRequest(const Shared::TBridgeRequest& request,
                                              std::string body) override;
    // The same for a request of the web process module, already checked to come from a qmp:
    // document of this window's page.
    Shared::TWireAnswer AnswerModuleRequest(Platform::TBridgeSocketRequest& request);

    // The windows that pages opened live until the program ends; the program calls this once
    // before it leaves the main loop for good.
    static void DestroyPageWindows();
    // The windows that pages opened and that are still alive, newest last (tests look at them).
    static std::size_t PageWindowCount();
    static TBrowserForm* PageWindow(std::size_t index);

    // The application's error message box, for failures of the navigation hook. The default
    // is a modal GtkMessageDialog captioned with g_get_application_name().
    static std::function<void(std::u16string_view message)> ShowError;

    struct TImpl;

private:
    // A window for a page's window.open, its view related to relatedView.
    TBrowserForm(WebKitWebView* relatedView, Shared::TGlobalMainForm& mainForm);
    static TBrowserForm* OpenPageWindow(WebKitWebView* relatedView,
                                        Shared::TGlobalMainForm& mainForm);

    std::unique_ptr<TImpl> FImpl;
    Shared::TBrowserJs FJavaScript;
    Shared::TBridgeSession FBridge;
    Shared::TBrowserCloseState FCloseState;
    std::u16string FCaption;
    bool FReportScriptErrors = false;
};

} // namespace Quillmark::Gtk

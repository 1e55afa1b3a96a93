/*
 * Hosts a WebView2 view inside a Win32 window and connects it to the program's navigation rules,
 * qmp: scheme and script bridge. All forms share one engine environment, created when the first
 * form asks and handed to later forms once it exists or has failed. Each TBrowserForm owns a TImpl
 * through a shared_ptr, and every engine callback holds only a weak_ptr to it, so events that
 * arrive after the form is gone do nothing. Navigations and new-window requests go through
 * Runtime::DecideNavigation; when the decision may show a window, the engine's request is
 * cancelled and redone from the message loop. Windows that pages open get a top-level window and
 * form of their own, kept in PageWindows until DestroyPageWindows.
 */
#include "win32/BrowserForm.h"

#include "runtime/BrowserWindow.h"
#include "runtime/MainForm.h"
#include "runtime/Navigation.h"
#include "shared/GlobalMainForm.h"
// The Windows headers name their resource call so; this file means the program's own.
#include <windows.h>
#undef FindResource
#include "shared/Resources.h"
#include "shared/Text.h"
#include "win32/EnvironmentOptions.h"
#include "win32/QmpScheme.h"
#include "win32/UiQueue.h"
#include "win32/WebView2Loader.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace Quillmark::Win32 {

using Shared::Utf16ToUtf8;
using Shared::Utf8ToUtf16;

namespace {

// Without AllowCopyText the page's text cannot be selected; fields stay editable.
constexpr const char* kNoSelectionScript =
    "(function(){if(location.protocol!=='qmp:')return;var s=document.createElement('style');"
    "s.textContent='*,*::before,*::after{-webkit-user-select:none!important;user-select:none"
    "!important}input,textarea,[contenteditable],[contenteditable] *{-webkit-user-select:text"
    "!important;user-select:text!important}';"
    "(document.head||document.documentElement).appendChild(s);})();";

// What appCanClose(0) gave, as a JSON array the bridge's parser reads: the kind, then the value.
constexpr const wchar_t* kAppCanCloseScript =
    L"(function(){try{var r=appCanClose(0);var t=typeof r;if(r===null)return['null'];"
    L"if(t==='undefined')return['undefined'];if(t==='boolean'||t==='number'||t==='string')"
    L"return[t,r];return['object',String(r)];}catch(e){return['failed',String(e)];}})()";

// Bytes of a bundled resource as text, or empty when there is none; WithPlaceholder then finds no
// placeholder and AddScripts skips the script.
std::string ResourceText(std::string_view name) {
    const auto bytes = Shared::FindResource(name);
    return bytes ? std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()) : "";
}

// Replaces the last occurrence of placeholder with value. An empty result means the placeholder
// was missing, which AddScripts reads as "no script".
std::string WithPlaceholder(std::string script, std::string_view placeholder,
                            const std::string& value) {
    const auto at = script.rfind(placeholder);
    if (at == std::string::npos) {
        return {};
    }
    script.replace(at, placeholder.size(), value);
    return script;
}

// SetEngineSettings replaces these, but WithEnvironment reads them only when it starts the
// environment, so settings changed after the first form is made do not reach the engine.
TEngineSettings& EngineSettings() {
    static TEngineSettings settings;
    return settings;
}

// The one environment, made when the first window asks for it; later windows wait with it.
struct TEnvironmentState {
    // Non-null once the engine has made the environment; from then on requests are answered
    // without a new creation.
    TComPtr<ICoreWebView2Environment> Environment;
    // A failure is kept as well, so after one failure every later form gets the same HRESULT and
    // no new attempt is made.
    HRESULT Failure = S_OK;
    // True from the first request on, so only one creation runs while Waiting fills.
    bool Started = false;
    // Callbacks of forms that asked before the answer came; EnvironmentDone empties it.
    std::vector<std::function<void(HRESULT, ICoreWebView2Environment*)>> Waiting;
};

TEnvironmentState& EnvironmentState() {
    static TEnvironmentState state;
    return state;
}

// Records the outcome and answers each waiting callback; a success with no environment counts as
// E_FAIL. Waiting is moved out first, so a callback that asks again finds a settled state and goes
// the posted path instead of touching the list being walked.
void EnvironmentDone(HRESULT result, ICoreWebView2Environment* environment) {
    auto& state = EnvironmentState();
    state.Environment = environment;
    state.Failure = SUCCEEDED(result) && environment == nullptr ? E_FAIL : result;
    auto waiting = std::move(state.Waiting);
    for (auto& done : waiting) {
        done(state.Failure, state.Environment.Get());
    }
}

// Calls done with the shared environment or the failure, from the message loop, except when the
// engine cannot even start.
void WithEnvironment(std::function<void(HRESULT, ICoreWebView2Environment*)> done) {
    auto& state = EnvironmentState();
    if (state.Environment || FAILED(state.Failure)) {
        // Answered from the message loop, as a new environment would be.
        PostToUi([done = std::move(done)] {
            done(EnvironmentState().Failure, EnvironmentState().Environment.Get());
        });
        return;
    }
    state.Waiting.push_back(std::move(done));
    // A creation is under way; done is called when EnvironmentDone runs.
    if (state.Started) {
        return;
    }
    state.Started = true;
    const auto& settings = EngineSettings();
    // Every view of the environment gets the qmp scheme registered, along with the browser
    // arguments of the engine settings.
    auto options =
        NewEnvironmentOptions(settings.BrowserArguments, {NewSchemeRegistration(u"qmp")});
    auto handler = MakeHandler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
        [](HRESULT result, ICoreWebView2Environment* environment) {
            // The reference keeps the environment alive after the handler returns, since
            // EnvironmentDone runs later from the message loop.
            TComPtr<ICoreWebView2Environment> kept(environment);
            PostToUi([result, kept] { EnvironmentDone(result, kept.Get()); });
            return S_OK;
        });
    const HRESULT started =
        CreateEngineEnvironment(settings.UserDataFolder, options.Get(), handler.Get());
    // No runtime is known at once: the reader is told before the window is ever shown.
    if (FAILED(started)) {
        // This is the one path where the waiting callbacks run inside the call that started the
        // creation.
        EnvironmentDone(started, nullptr);
    }
}

// Each live form's TImpl, added by the constructor and removed by the destructor.
std::set<const TBrowserForm::TImpl*>& LiveForms() {
    static std::set<const TBrowserForm::TImpl*> forms;
    return forms;
}

// The default ShowError: an error box over the active window, captioned with the active main
// form's caption or none; char16_t and wchar_t are both UTF-16 units on Windows, so the copy is
// unit for unit.
void DefaultShowError(std::u16string_view message) {
    const std::wstring text(message.begin(), message.end());
    const std::u16string caption =
        Shared::ActiveMainForm ? Shared::ActiveMainForm->Caption() : std::u16string();
    MessageBoxW(GetActiveWindow(), text.c_str(), Wide(caption), MB_OK | MB_ICONERROR);
}

} // namespace

// GetKeyState is negative while its key is held down; Shift with Ctrl held gives ssShift | ssCtrl.
unsigned CurrentShiftState() {
    unsigned shift = 0;
    if (GetKeyState(VK_SHIFT) < 0) {
        shift |= Shared::ssShift;
    }
    if (GetKeyState(VK_MENU) < 0) {
        shift |= Shared::ssAlt;
    }
    if (GetKeyState(VK_CONTROL) < 0) {
        shift |= Shared::ssCtrl;
    }
    return shift;
}

// Takes effect for the environment only when called before the first TBrowserForm is made.
void SetEngineSettings(TEngineSettings settings) {
    EngineSettings() = std::move(settings);
}

// Every error that a navigation decision or the default path reports goes through this replaceable
// hook.
std::function<void(std::u16string_view)> TBrowserForm::ShowError = DefaultShowError;

// Per-form state shared with the engine's callbacks; enable_shared_from_this lets them hold
// weak_ptrs.
struct TBrowserForm::TImpl : std::enable_shared_from_this<TImpl> {
    // Set to null by the destructor, so the bridge target lookup then yields null.
    TBrowserForm* Form = nullptr;
    Shared::TGlobalMainForm* MainForm = nullptr;
    HWND Parent = nullptr;
    // Called with a failing HRESULT when the environment or controller cannot be made; may be
    // empty.
    std::function<void(HRESULT)> EngineFailed;
    TComPtr<ICoreWebView2Environment> Environment;
    TComPtr<ICoreWebView2Controller> Controller;
    TComPtr<ICoreWebView2> View;
    // The address asked for before the view existed; only the last one is kept, and Created loads
    // it.
    std::u16string PendingUrl;
    // The document that requests of the view come from, as WebKit's view address tells it: the
    // address of the navigation under way, then the committed one.
    std::string DocumentUri;
    // The program's own navigations pass the navigation hook as the publication's.
    std::u16string OwnNavigation;
    // A navigation let go after its event, which is not decided twice.
    std::string HandedOn;
    Shared::TBrowserJs JavaScript;
    // Keeps state between bridge requests: AddText collects text pieces by slot and offset, and
    // ResultPiece hands out the result by offset.
    Shared::TBridgeSession Bridge;
    Shared::TBrowserCloseState CloseState;
    std::u16string Caption;
    // Fixed at construction from the main form; while false, script errors from the bridge are
    // dropped.
    bool ReportScriptErrors = false;
    // Non-empty means a ShowScriptErrors is already posted.
    std::vector<std::u16string> PendingErrors;
    // A window that a page opened: its own top-level window, and the engine's request waiting
    // for its view.
    HWND OwnWindow = nullptr;
    // Called once, from Created, with the new view; page windows use it to answer the engine's
    // new-window request.
    std::function<void(ICoreWebView2*)> Opened;

    void Created(ICoreWebView2Controller* controller);
    void Resize();
    void ApplySettings();
    void AddScripts();
    void OnNavigationStarting(ICoreWebView2NavigationStartingEventArgs* args);
    void OnAcceleratorKey(ICoreWebView2AcceleratorKeyPressedEventArgs* args);
    void OnNewWindowRequested(ICoreWebView2NewWindowRequestedEventArgs* args);
    void PageClosesWindow();
    void ShowScriptErrors();
    Runtime::TNavigationRequest NavigationRequest(ICoreWebView2NavigationStartingEventArgs* args);
    // Decides request from the message loop, where the main window may ask or start something;
    // letGo follows when it did not take the address.
    void DecideLater(Runtime::TNavigationRequest request,
                     std::function<void(TImpl& self, const std::string& url)> letGo);
};

// Runs once the engine has made the controller. Settings and scripts come before any navigation,
// so the first document already gets the bridge; Opened and PendingUrl come last, when the view is
// ready.
void TBrowserForm::TImpl::Created(ICoreWebView2Controller* controller) {
    Controller = controller;
    Controller->get_CoreWebView2(View.Put());
    // Without a view the form stays inert, and Navigate keeps storing PendingUrl.
    if (!View) {
        return;
    }
    Resize();
    Controller->put_IsVisible(TRUE);
    ApplySettings();
    AddScripts();

    // Handlers capture this weak pointer, never this, so an event after the form is destroyed does
    // nothing.
    std::weak_ptr<TImpl> weak = weak_from_this();
    // The scheme reads the document address and the bridge target at each request through these
    // lambdas; once the form is gone they give an empty address and a null target.
    ServeQmpScheme(View.Get(), Environment.Get(),
                   {[weak] {
                        auto self = weak.lock();
                        return self ? self->DocumentUri : std::string();
                    },
                    [weak]() -> Runtime::IQmpBridgeTarget* {
                        auto self = weak.lock();
                        return self ? self->Form : nullptr;
                    }});

    EventRegistrationToken token{};
    View->add_NavigationStarting(
        MakeHandler<ICoreWebView2NavigationStartingEventHandler>(
            IID_ICoreWebView2NavigationStartingEventHandler,
            [weak](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                if (auto self = weak.lock(); self && args) {
                    self->OnNavigationStarting(args);
                }
                return S_OK;
            })
            .Get(),
        &token);
    // The committed address replaces the one set when the navigation began.
    View->add_SourceChanged(MakeHandler<ICoreWebView2SourceChangedEventHandler>(
                                IID_ICoreWebView2SourceChangedEventHandler,
                                [weak](ICoreWebView2* view, ICoreWebView2SourceChangedEventArgs*) {
                                    auto self = weak.lock();
                                    LPWSTR source = nullptr;
                                    if (self && view && SUCCEEDED(view->get_Source(&source))) {
                                        self->DocumentUri = Utf16ToUtf8(TakeCoString(source));
                                    }
                                    return S_OK;
                                })
                                .Get(),
                            &token);
    // The close is posted, so the handler returns before any window goes.
    View->add_WindowCloseRequested(MakeHandler<ICoreWebView2WindowCloseRequestedEventHandler>(
                                       IID_ICoreWebView2WindowCloseRequestedEventHandler,
                                       [weak](ICoreWebView2*, IUnknown*) {
                                           PostToUi([weak] {
                                               if (auto self = weak.lock()) {
                                                   self->PageClosesWindow();
                                               }
                                           });
                                           return S_OK;
                                       })
                                       .Get(),
                                   &token);
    View->add_NewWindowRequested(
        MakeHandler<ICoreWebView2NewWindowRequestedEventHandler>(
            IID_ICoreWebView2NewWindowRequestedEventHandler,
            [weak](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                if (!args) {
                    return S_OK;
                }
                if (auto self = weak.lock()) {
                    self->OnNewWindowRequested(args);
                } else {
                    // A window of the engine's own would serve no qmp: page and no bridge.
                    args->put_Handled(TRUE);
                }
                return S_OK;
            })
            .Get(),
        &token);
    Controller->add_AcceleratorKeyPressed(
        MakeHandler<ICoreWebView2AcceleratorKeyPressedEventHandler>(
            IID_ICoreWebView2AcceleratorKeyPressedEventHandler,
            [weak](ICoreWebView2Controller*, ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
                if (auto self = weak.lock(); self && args) {
                    self->OnAcceleratorKey(args);
                }
                return S_OK;
            })
            .Get(),
        &token);

    // Focus moves into the view only when the host window already has it, so a new view does not
    // take focus from elsewhere.
    if (GetFocus() == Parent) {
        Controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    }
    // exchange clears Opened before calling it, so it runs at most once.
    if (auto opened = std::exchange(Opened, nullptr)) {
        opened(View.Get());
    }
    if (!PendingUrl.empty()) {
        // Goes through Navigate, which marks the address as the program's own navigation.
        Form->Navigate(std::exchange(PendingUrl, {}));
    }
}

// The view fills the parent's client area; before the controller exists nothing happens, and
// Created calls this again.
void TBrowserForm::TImpl::Resize() {
    if (Controller) {
        RECT bounds{};
        GetClientRect(Parent, &bounds);
        Controller->put_Bounds(bounds);
    }
}

// Context menus, developer tools, the status bar, host objects and web messages are turned off in
// the view's settings.
void TBrowserForm::TImpl::ApplySettings() {
    TComPtr<ICoreWebView2Settings> settings;
    if (FAILED(View->get_Settings(settings.Put())) || !settings) {
        return;
    }
    settings->put_AreDefaultContextMenusEnabled(FALSE);
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->put_IsWebMessageEnabled(FALSE);
    // Nothing can be dropped onto a page.
    if (auto controller4 = Controller.As<ICoreWebView2Controller4>(IID_ICoreWebView2Controller4)) {
        controller4->put_AllowExternalDrop(FALSE);
    }
}

// Scripts run on every new document in this order: bridge, media route, then no-selection; a
// script that came out empty is skipped.
void TBrowserForm::TImpl::AddScripts() {
    std::vector<std::string> scripts;
    scripts.push_back(WithPlaceholder(ResourceText("bridge/external.js"), "QUILLMARK_BRIDGE_CONFIG",
                                      Shared::BridgeScriptConfig(ReportScriptErrors)));
    if (const auto& route = EngineSettings().MediaRoute; !route.empty()) {
        // The address is ours: digits, a port and a hexadecimal token, nothing to escape.
        scripts.push_back(WithPlaceholder(ResourceText("bridge/media.js"), "QUILLMARK_MEDIA_BASE",
                                          "\"" + route + "\""));
    }
    // Read when the view is set up, so a later change of AllowUserCopyText does not reach this
    // view.
    if (!MainForm->AllowUserCopyText) {
        scripts.emplace_back(kNoSelectionScript);
    }
    for (const auto& script : scripts) {
        if (!script.empty()) {
            View->AddScriptToExecuteOnDocumentCreated(Wide(Utf8ToUtf16(script)), nullptr);
        }
    }
}

// Gathers what DecideNavigation needs: the target, the Referer header if present, and the view's
// current address.
Runtime::TNavigationRequest
TBrowserForm::TImpl::NavigationRequest(ICoreWebView2NavigationStartingEventArgs* args) {
    LPWSTR uri = nullptr;
    args->get_Uri(&uri);
    Runtime::TNavigationRequest request;
    request.Url = Utf16ToUtf8(TakeCoString(uri));
    TComPtr<ICoreWebView2HttpRequestHeaders> headers;
    args->get_RequestHeaders(headers.Put());
    BOOL present = FALSE;
    if (headers && SUCCEEDED(headers->Contains(L"Referer", &present)) && present) {
        LPWSTR value = nullptr;
        if (SUCCEEDED(headers->GetHeader(L"Referer", &value))) {
            request.Referer = Utf16ToUtf8(TakeCoString(value));
        }
    }
    LPWSTR source = nullptr;
    View->get_Source(&source);
    request.ViewUri = Utf16ToUtf8(TakeCoString(source));
    // about:blank counts as no document, so a first navigation has an empty ViewUri.
    if (request.ViewUri == "about:blank") {
        request.ViewUri.clear();
    }
    // The program's own navigation: the view's address is the one it loads, as WebKit tells it.
    if (!OwnNavigation.empty() && OwnNavigation == Utf8ToUtf16(request.Url)) {
        OwnNavigation.clear();
        request.ViewUri = request.Url;
        request.Referer.reset();
    }
    return request;
}

// The form may be gone when the posted task runs, so self is checked there; the error is shown
// first, and letGo runs only when the decision did not cancel.
void TBrowserForm::TImpl::DecideLater(
    Runtime::TNavigationRequest request,
    std::function<void(TImpl& self, const std::string& url)> letGo) {
    std::weak_ptr<TImpl> weak = weak_from_this();
    PostToUi([weak, request = std::move(request), letGo = std::move(letGo)] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        const auto answer = Runtime::DecideNavigation(self->MainForm, request);
        if (answer.Error) {
            ShowError(*answer.Error);
        }
        if (!answer.Cancel) {
            letGo(*self, request.Url);
        }
    });
}

// Three paths: a navigation already let go by DecideLater passes once; one whose decision may show
// a window is cancelled and redone later; any other is decided inside the event.
void TBrowserForm::TImpl::OnNavigationStarting(ICoreWebView2NavigationStartingEventArgs* args) {
    const Runtime::TNavigationRequest request = NavigationRequest(args);
    // HandedOn is set just before the redone navigation, so the event it raises matches here and
    // passes without a second decision.
    if (!HandedOn.empty() && HandedOn == request.Url) {
        // Decided already, after the event that first asked.
        HandedOn.clear();
        DocumentUri = request.Url;
        return;
    }
    if (Runtime::DecisionMayShowWindow(MainForm, request)) {
        // Saving asks where, starting may ask too: that is done after this event, and the
        // navigation goes on then only when the main window did not take the file.
        args->put_Cancel(TRUE);
        // View->Navigate raises NavigationStarting again, which the HandedOn check above lets
        // through.
        DecideLater(request, [](TImpl& self, const std::string& url) {
            if (self.View) {
                self.HandedOn = url;
                self.View->Navigate(Wide(Utf8ToUtf16(url)));
            }
        });
        return;
    }
    const auto answer = Runtime::DecideNavigation(MainForm, request);
    if (answer.Cancel) {
        args->put_Cancel(TRUE);
    } else {
        // Set at once so qmp requests made while the page loads are tied to it until SourceChanged
        // gives the committed address.
        DocumentUri = request.Url;
    }
    if (answer.Error) {
        // Posted so no message box opens while the engine's event is still running.
        PostToUi([message = *answer.Error] { ShowError(message); });
    }
}

// Only key-down events count: swallowed keys are marked handled and never reach OnKeyDown.
void TBrowserForm::TImpl::OnAcceleratorKey(ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
    COREWEBVIEW2_KEY_EVENT_KIND kind{};
    UINT key = 0;
    args->get_KeyEventKind(&kind);
    args->get_VirtualKey(&key);
    if (kind != COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN &&
        kind != COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN) {
        return;
    }
    const unsigned shift = CurrentShiftState();
    if (Runtime::IsSwallowedKey(static_cast<std::uint16_t>(key), shift)) {
        args->put_Handled(TRUE);
        return;
    }
    if (!Form->OnKeyDown) {
        return;
    }
    // A close request that the key makes is posted: the page is asked after this event.
    auto handler = Form->OnKeyDown;
    // The handler may change the key; setting it to 0 marks the key used, so the view does not act
    // on it too.
    unsigned changed = key;
    handler(changed, shift);
    if (changed == 0) {
        args->put_Handled(TRUE);
    }
}

// CloseState chooses from whether this form has a window of its own. The main window is closed
// through ActiveMainForm first, else through this form's main form; a page window gets WM_CLOSE,
// which hides it and drops its browser.
void TBrowserForm::TImpl::PageClosesWindow() {
    switch (CloseState.WindowClosing(OwnWindow != nullptr)) {
    case Shared::TScriptCloseAction::CloseMainWindow:
        if (Shared::ActiveMainForm) {
            Shared::ActiveMainForm->Close();
        } else if (MainForm) {
            MainForm->Close();
        }
        break;
    case Shared::TScriptCloseAction::CloseThisWindow:
        PostMessageW(OwnWindow, WM_CLOSE, 0, 0);
        break;
    case Shared::TScriptCloseAction::Ignore:
        break;
    }
}

// The list is moved out and cleared first, so an error that arrives while a box is open starts a
// new list and posts its own ShowScriptErrors.
void TBrowserForm::TImpl::ShowScriptErrors() {
    auto errors = std::move(PendingErrors);
    PendingErrors.clear();
    for (const auto& error : errors) {
        const std::wstring text(error.begin(), error.end());
        MessageBoxW(Parent, text.c_str(), Wide(Caption), MB_OK | MB_ICONERROR);
    }
}

namespace {

constexpr const wchar_t* kPageWindowClass = L"QuillmarkPageWindow";

// The windows that pages opened, with their browsers: they live until the program ends.
struct TPageWindow {
    // Never destroyed while in PageWindows; Form goes null when the window is closed.
    HWND Window = nullptr;
    std::unique_ptr<TBrowserForm> Form;
};

// Owns every page window; DestroyPageWindows empties it.
std::vector<std::unique_ptr<TPageWindow>>& PageWindows() {
    static std::vector<std::unique_ptr<TPageWindow>> windows;
    return windows;
}

// The TPageWindow comes from GWLP_USERDATA, which is 0 before OpenPageWindow sets it and after
// DestroyPageWindows clears it; messages then do nothing or go to the default procedure.
LRESULT CALLBACK PageWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* page = reinterpret_cast<TPageWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
    case WM_SIZE:
        if (page && page->Form) {
            page->Form->Resize();
        }
        return 0;
    case WM_SETFOCUS:
        if (page && page->Form) {
            page->Form->Focus();
        }
        return 0;
    case WM_CLOSE:
        // Hidden, not destroyed; its browser, page, scripts and sounds end now.
        ShowWindow(window, SW_HIDE);
        // The TPageWindow and its hidden window stay in PageWindows; only the browser goes.
        if (page) {
            page->Form.reset();
        }
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

// A top-level window for a page's new window: the main window's caption, its stored client
// size or the page's, the system's placement or the page's.
HWND NewPageWindow(const std::u16string& caption, const Runtime::TPageWindowPlacement& placement) {
    // Registered on the first call; a failed registration is remembered, and every later call
    // returns null.
    static const bool registered = [] {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = PageWindowProc;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
        windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
        windowClass.lpszClassName = kPageWindowClass;
        return RegisterClassExW(&windowClass) != 0;
    }();
    if (!registered) {
        return nullptr;
    }
    DWORD style = WS_OVERLAPPEDWINDOW;
    DWORD exStyle = 0;
    // Dialog windows get a fixed frame with no resizing or maximise box.
    if (placement.Kind == Runtime::TWindowKind::Dialog) {
        style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
        exStyle = WS_EX_DLGMODALFRAME;
    }
    // The client size is grown by AdjustWindowRectEx into the outer size, so frame and caption
    // come on top of it.
    const Runtime::TClientSize client =
        placement.ClientSize.value_or(Runtime::kNewWindowClientSize);
    RECT outer{0, 0, client.Width, client.Height};
    AdjustWindowRectEx(&outer, style, FALSE, exStyle);
    const int x = placement.Position ? placement.Position->X : CW_USEDEFAULT;
    const int y = placement.Position ? placement.Position->Y : CW_USEDEFAULT;
    return CreateWindowExW(exStyle, kPageWindowClass, Wide(caption), style, x, y,
                           outer.right - outer.left, outer.bottom - outer.top, nullptr, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
}

// Reads the page's requested size and position; each value is clamped to 0x7fff before the cast,
// so a width of 100000 gives 32767. Features not given stay unset.
Runtime::TWindowFeatures FeaturesOf(ICoreWebView2NewWindowRequestedEventArgs* args) {
    Runtime::TWindowFeatures features;
    TComPtr<ICoreWebView2WindowFeatures> given;
    if (FAILED(args->get_WindowFeatures(given.Put())) || !given) {
        return features;
    }
    BOOL has = FALSE;
    UINT32 first = 0;
    UINT32 second = 0;
    if (SUCCEEDED(given->get_HasSize(&has)) && has && SUCCEEDED(given->get_Width(&first)) &&
        SUCCEEDED(given->get_Height(&second))) {
        features.Width = static_cast<int>(std::min<UINT32>(first, 0x7fff));
        features.Height = static_cast<int>(std::min<UINT32>(second, 0x7fff));
    }
    if (SUCCEEDED(given->get_HasPosition(&has)) && has && SUCCEEDED(given->get_Left(&first)) &&
        SUCCEEDED(given->get_Top(&second))) {
        features.X = static_cast<int>(std::min<UINT32>(first, 0x7fff));
        features.Y = static_cast<int>(std::min<UINT32>(second, 0x7fff));
    }
    return features;
}

// Opens a page's window; opened gets its view once the engine has made it, or null.
TBrowserForm* OpenPageWindow(Shared::TGlobalMainForm& mainForm,
                             const Runtime::TPageWindowPlacement& placement,
                             std::function<void(ICoreWebView2*)> opened) {
    // When the window cannot be made, opened gets null at once and nothing is kept.
    auto page = std::make_unique<TPageWindow>();
    page->Window = NewPageWindow(mainForm.Caption(), placement);
    if (page->Window == nullptr) {
        if (opened) {
            opened(nullptr);
        }
        return nullptr;
    }
    // Set before the form is made, so PageWindowProc finds the page for resize and focus messages.
    SetWindowLongPtrW(page->Window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(page.get()));
    // Shared one-shot: whichever comes first, an engine failure (null) or Created (the view),
    // calls opened, and exchange leaves nothing for the other.
    auto done = std::make_shared<std::function<void(ICoreWebView2*)>>(std::move(opened));
    page->Form = std::make_unique<TBrowserForm>(page->Window, mainForm, [done](HRESULT) {
        if (auto waiting = std::exchange(*done, nullptr)) {
            waiting(nullptr);
        }
    });
    // OwnWindow marks the form as a page window for PageClosesWindow.
    page->Form->Impl().OwnWindow = page->Window;
    page->Form->Impl().Opened = [done](ICoreWebView2* view) {
        if (auto waiting = std::exchange(*done, nullptr)) {
            waiting(view);
        }
    };
    // Shown before the engine finishes; the view appears inside it when Created runs.
    ShowWindow(page->Window, SW_SHOW);
    TBrowserForm* form = page->Form.get();
    PageWindows().push_back(std::move(page));
    // The pointer stays valid until the window is closed or DestroyPageWindows runs.
    return form;
}

} // namespace

// As the GTK host decides a page's window: the opener's navigation rules first, then a window
// of the program's own whose view the engine loads the page into.
void TBrowserForm::TImpl::OnNewWindowRequested(ICoreWebView2NewWindowRequestedEventArgs* args) {
    LPWSTR uri = nullptr;
    args->get_Uri(&uri);
    Runtime::TNavigationRequest request;
    request.Url = Utf16ToUtf8(TakeCoString(uri));
    // The opener's document address, as the navigation rules see it.
    request.ViewUri = DocumentUri;
    const auto placement = Runtime::NewWindowPlacement(FeaturesOf(args));
    if (Runtime::DecisionMayShowWindow(MainForm, request)) {
        // Decided after this event; a file the main window does not take opens as a page.
        args->put_Handled(TRUE);
        // The engine's request is already handled, so the window is made without it and the URL is
        // loaded in it; HandedOn lets that first navigation pass without another decision.
        DecideLater(request, [placement](TImpl& self, const std::string& url) {
            if (TBrowserForm* form = OpenPageWindow(*self.MainForm, placement, nullptr)) {
                form->Impl().HandedOn = url;
                form->Navigate(Utf8ToUtf16(url));
            }
        });
        return;
    }
    const auto answer = Runtime::DecideNavigation(MainForm, request);
    if (answer.Error) {
        PostToUi([message = *answer.Error] { ShowError(message); });
    }
    if (answer.Cancel) {
        args->put_Handled(TRUE);
        return;
    }
    // The args and deferral are kept so the engine waits; put_NewWindow makes it load the page
    // into the new view, and with no view the request is only marked handled.
    TComPtr<ICoreWebView2NewWindowRequestedEventArgs> kept(args);
    TComPtr<ICoreWebView2Deferral> deferral;
    args->GetDeferral(deferral.Put());
    // The window is made after this event: its engine view comes from the message loop.
    std::weak_ptr<TImpl> weak = weak_from_this();
    // done runs from Created through Opened, or with null when the engine fails or the opener is
    // gone.
    PostToUi([weak, kept, deferral, placement] {
        auto done = [kept, deferral](ICoreWebView2* view) {
            if (view) {
                kept->put_NewWindow(view);
            }
            kept->put_Handled(TRUE);
            if (deferral) {
                deferral->Complete();
            }
        };
        auto self = weak.lock();
        if (!self || !self->MainForm) {
            done(nullptr);
            return;
        }
        OpenPageWindow(*self->MainForm, placement, done);
    });
}

// The list is moved out before anything is destroyed. Each browser goes before its window, and the
// user data is cleared so messages sent during DestroyWindow find no page.
void TBrowserForm::DestroyPageWindows() {
    auto windows = std::move(PageWindows());
    PageWindows().clear();
    for (auto& page : windows) {
        page->Form.reset();
        SetWindowLongPtrW(page->Window, GWLP_USERDATA, 0);
        DestroyWindow(page->Window);
    }
}

// The form is usable at once; the engine's view comes later from the message loop, and Navigate
// stores the address until then.
TBrowserForm::TBrowserForm(HWND parent, Shared::TGlobalMainForm& mainForm,
                           std::function<void(HRESULT)> engineFailed)
    : FImpl(std::make_shared<TImpl>()) {
    FImpl->Form = this;
    FImpl->MainForm = &mainForm;
    FImpl->Parent = parent;
    FImpl->EngineFailed = std::move(engineFailed);
    FImpl->Caption = mainForm.Caption();
    // Script errors are shown only in runtime mode and when the main form does not hide them.
    FImpl->ReportScriptErrors = mainForm.IsRuntime() && !mainForm.HideJavaScriptError;
    LiveForms().insert(FImpl.get());
    std::weak_ptr<TImpl> weak = FImpl;
    WithEnvironment([weak](HRESULT result, ICoreWebView2Environment* environment) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        if (FAILED(result) || environment == nullptr) {
            if (self->EngineFailed) {
                self->EngineFailed(FAILED(result) ? result : E_FAIL);
            }
            return;
        }
        self->Environment = environment;
        auto created = MakeHandler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
            IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
            [weak](HRESULT done, ICoreWebView2Controller* controller) {
                TComPtr<ICoreWebView2Controller> kept(controller);
                // Set up from the message loop: the engine's own call is still running.
                PostToUi([weak, done, kept] {
                    auto form = weak.lock();
                    if (!form) {
                        if (kept) {
                            // The form went away before the controller arrived, so the controller
                            // is closed and no view remains.
                            kept->Close();
                        }
                        return;
                    }
                    if (FAILED(done) || !kept) {
                        if (form->EngineFailed) {
                            form->EngineFailed(FAILED(done) ? done : E_FAIL);
                        }
                        return;
                    }
                    form->Created(kept.Get());
                });
                return S_OK;
            });
        const HRESULT started =
            environment->CreateCoreWebView2Controller(self->Parent, created.Get());
        // A synchronous failure is reported at once; no completion is posted for it.
        if (FAILED(started) && self->EngineFailed) {
            self->EngineFailed(started);
        }
    });
}

// Clears the back pointer so scheme lookups return no bridge target, then closes the controller so
// its events stop; the TImpl itself lasts as long as a running callback holds it.
TBrowserForm::~TBrowserForm() {
    LiveForms().erase(FImpl.get());
    FImpl->Form = nullptr;
    if (FImpl->Controller) {
        FImpl->Controller->Close();
    }
    FImpl->View.Reset();
    FImpl->Controller.Reset();
}

// Before the view exists the address is stored, the last one winning; otherwise it is marked as
// the program's own before the engine's event can see it.
void TBrowserForm::Navigate(std::u16string_view url) {
    if (!FImpl->View) {
        FImpl->PendingUrl = url;
        return;
    }
    FImpl->OwnNavigation = url;
    FImpl->View->Navigate(Wide(std::u16string(url)));
}

void TBrowserForm::Resize() {
    FImpl->Resize();
}

void TBrowserForm::Focus() {
    if (FImpl->Controller) {
        FImpl->Controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    }
}

// Runs kAppCanCloseScript and waits for it by pumping the message loop, so other messages and
// posted tasks run during the wait; with no view or no document the answer is None.
Shared::TScriptResult TBrowserForm::AppCanClose() {
    if (!FImpl->View || FImpl->DocumentUri.empty()) {
        return Shared::TScriptResult::None();
    }
    struct TWait {
        bool Done = false;
        HRESULT Result = E_FAIL;
        std::u16string Json;
    };
    auto wait = std::make_shared<TWait>();
    auto handler = MakeHandler<ICoreWebView2ExecuteScriptCompletedHandler>(
        IID_ICoreWebView2ExecuteScriptCompletedHandler, [wait](HRESULT result, LPCWSTR json) {
            wait->Done = true;
            wait->Result = result;
            if (json != nullptr) {
                wait->Json = reinterpret_cast<const char16_t*>(json);
            }
            return S_OK;
        });
    TComPtr<ICoreWebView2> view = FImpl->View;
    if (FAILED(view->ExecuteScript(kAppCanCloseScript, handler.Get()))) {
        return Shared::TScriptResult::Failed(u"the page cannot be asked");
    }
    MSG message{};
    // GetMessageW returns 0 on WM_QUIT and -1 on error, ending the wait with "did not answer".
    while (!wait->Done && GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    if (!wait->Done || FAILED(wait->Result)) {
        return Shared::TScriptResult::Failed(u"the page did not answer");
    }
    // The JSON is the returned array: ["boolean", true] gives kind "boolean" and Bool(true);
    // ["failed", "x"] gives Failed("x").
    const auto values = Shared::ParseJsArguments(Utf16ToUtf8(wait->Json));
    if (!values || values->empty()) {
        return Shared::TScriptResult::Failed(u"the page's answer cannot be read");
    }
    const std::u16string kind = Shared::JsToText((*values)[0]);
    const Shared::TJsVariant value = values->size() > 1 ? (*values)[1] : Shared::TJsVariant{};
    // Anything but a real true, such as a missing value, gives false.
    if (kind == u"boolean") {
        return Shared::TScriptResult::Bool(value.Type == Shared::TJsVarType::Bool &&
                                           value.BoolValue);
    }
    if (kind == u"number") {
        return Shared::TScriptResult::Number(
            value.Type == Shared::TJsVarType::Int ? value.IntValue : value.DoubleValue);
    }
    if (kind == u"string" || kind == u"object") {
        return Shared::TScriptResult::Text(Shared::JsToText(value));
    }
    if (kind == u"failed") {
        return Shared::TScriptResult::Failed(Shared::JsToText(value));
    }
    // "null", "undefined" and any kind not listed above give None.
    return Shared::TScriptResult::None();
}

// Posted so it runs outside the caller; without ICoreWebView2_28 and Environment15 nothing
// happens. An empty term with the default dialog left on opens the engine's own find bar.
void TBrowserForm::ShowFindBar() {
    std::weak_ptr<TImpl> weak = FImpl;
    PostToUi([weak] {
        auto self = weak.lock();
        if (!self || !self->View) {
            return;
        }
        auto view28 = self->View.As<ICoreWebView2_28>(IID_ICoreWebView2_28);
        auto environment15 =
            self->Environment.As<ICoreWebView2Environment15>(IID_ICoreWebView2Environment15);
        TComPtr<ICoreWebView2Find> find;
        TComPtr<ICoreWebView2FindOptions> options;
        if (!view28 || !environment15 || FAILED(view28->get_Find(find.Put())) || !find ||
            FAILED(environment15->CreateFindOptions(options.Put())) || !options) {
            return;
        }
        options->put_FindTerm(L"");
        options->put_SuppressDefaultFindDialog(FALSE);
        find->Start(options.Get(),
                    MakeHandler<ICoreWebView2FindStartCompletedHandler>(
                        IID_ICoreWebView2FindStartCompletedHandler, [](HRESULT) { return S_OK; })
                        .Get());
    });
}

// Opens the browser's print dialog when the runtime has ICoreWebView2_16; otherwise nothing
// happens.
void TBrowserForm::ShowPrintPreview() {
    std::weak_ptr<TImpl> weak = FImpl;
    PostToUi([weak] {
        auto self = weak.lock();
        if (!self || !self->View) {
            return;
        }
        if (auto view16 = self->View.As<ICoreWebView2_16>(IID_ICoreWebView2_16)) {
            view16->ShowPrintUI(COREWEBVIEW2_PRINT_DIALOG_KIND_BROWSER);
        }
    });
}

// Answers a bridge request that arrives through the qmp scheme; known kinds give an empty or
// bridge answer, and None or Unknown give 404 with an empty body.
Shared::TBridgeAnswer TBrowserForm::AnswerBridgeRequest(const Shared::TBridgeRequest& request,
                                                        std::string body) {
    auto& f = *FImpl;
    switch (request.Kind) {
    case Shared::TBridgeRequestKind::Call:
        return f.Bridge.Call(f.JavaScript, this, request.Name, body);
    case Shared::TBridgeRequestKind::Text:
        return f.Bridge.AddText(request.Slot, request.Offset, request.Json, std::move(body));
    case Shared::TBridgeRequestKind::Result:
        return f.Bridge.ResultPiece(request.Offset);
    case Shared::TBridgeRequestKind::Close: {
        // The page's script waits for this answer; the window goes after it.
        std::weak_ptr<TImpl> weak = FImpl;
        PostToUi([weak] {
            if (auto self = weak.lock()) {
                self->PageClosesWindow();
            }
        });
        return {};
    }
    case Shared::TBridgeRequestKind::ScriptError: {
        const auto args = Shared::ParseJsArguments(body);
        // Exactly four arguments are needed; otherwise, or with reporting off, the error is
        // dropped and an empty answer returned.
        if (!f.ReportScriptErrors || !args || args->size() != 4) {
            return {};
        }
        f.PendingErrors.push_back(
            Shared::ScriptErrorText(Shared::JsToText((*args)[0]), Shared::JsToText((*args)[1]),
                                    Shared::JsToInt16((*args)[2]), Shared::JsToInt16((*args)[3])));
        // Only the first error of a batch posts ShowScriptErrors; later ones join the list it will
        // show.
        if (f.PendingErrors.size() == 1) {
            std::weak_ptr<TImpl> weak = FImpl;
            PostToUi([weak] {
                if (auto self = weak.lock()) {
                    self->ShowScriptErrors();
                }
            });
        }
        return {};
    }
    case Shared::TBridgeRequestKind::None:
    case Shared::TBridgeRequestKind::Unknown:
        break;
    }
    return {404, {}};
}

} // namespace Quillmark::Win32

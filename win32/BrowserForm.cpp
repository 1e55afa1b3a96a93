#include "win32/BrowserForm.h"

#include "runtime/MainForm.h"
#include "shared/DocumentTrust.h"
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

std::string ResourceText(std::string_view name) {
    const auto bytes = Shared::FindResource(name);
    return bytes ? std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()) : "";
}

std::string WithPlaceholder(std::string script, std::string_view placeholder,
                            const std::string& value) {
    const auto at = script.rfind(placeholder);
    if (at == std::string::npos) {
        return {};
    }
    script.replace(at, placeholder.size(), value);
    return script;
}

TEngineSettings& EngineSettings() {
    static TEngineSettings settings;
    return settings;
}

// The one environment, made when the first window asks for it; later windows wait with it.
struct TEnvironmentState {
    TComPtr<ICoreWebView2Environment> Environment;
    HRESULT Failure = S_OK;
    bool Started = false;
    std::vector<std::function<void(HRESULT, ICoreWebView2Environment*)>> Waiting;
};

TEnvironmentState& EnvironmentState() {
    static TEnvironmentState state;
    return state;
}

void EnvironmentDone(HRESULT result, ICoreWebView2Environment* environment) {
    auto& state = EnvironmentState();
    state.Environment = environment;
    state.Failure = SUCCEEDED(result) && environment == nullptr ? E_FAIL : result;
    auto waiting = std::move(state.Waiting);
    for (auto& done : waiting) {
        done(state.Failure, state.Environment.Get());
    }
}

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
    if (state.Started) {
        return;
    }
    state.Started = true;
    const auto& settings = EngineSettings();
    auto options =
        NewEnvironmentOptions(settings.BrowserArguments, {NewSchemeRegistration(u"qmp")});
    auto handler = MakeHandler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
        [](HRESULT result, ICoreWebView2Environment* environment) {
            TComPtr<ICoreWebView2Environment> kept(environment);
            PostToUi([result, kept] { EnvironmentDone(result, kept.Get()); });
            return S_OK;
        });
    const HRESULT started =
        CreateEngineEnvironment(settings.UserDataFolder, options.Get(), handler.Get());
    // No runtime is known at once: the reader is told before the window is ever shown.
    if (FAILED(started)) {
        EnvironmentDone(started, nullptr);
    }
}

std::set<const TBrowserForm::TImpl*>& LiveForms() {
    static std::set<const TBrowserForm::TImpl*> forms;
    return forms;
}

std::u16string ExtensionOfUrl(std::u16string_view url) {
    const auto end = url.find_first_of(u"?#");
    url = url.substr(0, end);
    const auto slash = url.find_last_of(u"/\\");
    const auto name = slash == std::u16string_view::npos ? url : url.substr(slash + 1);
    const auto dot = name.rfind(u'.');
    if (dot == std::u16string_view::npos) {
        return {};
    }
    std::u16string extension(name.substr(dot + 1));
    for (auto& c : extension) {
        c = Shared::AsciiLower(c);
    }
    return extension;
}

void DefaultShowError(std::u16string_view message) {
    const std::wstring text(message.begin(), message.end());
    const std::u16string caption =
        Shared::ActiveMainForm ? Shared::ActiveMainForm->Caption() : std::u16string();
    MessageBoxW(GetActiveWindow(), text.c_str(), Wide(caption), MB_OK | MB_ICONERROR);
}

} // namespace

void SetEngineSettings(TEngineSettings settings) {
    EngineSettings() = std::move(settings);
}

std::function<void(std::u16string_view)> TBrowserForm::ShowError = DefaultShowError;

struct TBrowserForm::TImpl : std::enable_shared_from_this<TImpl> {
    TBrowserForm* Form = nullptr;
    Shared::TGlobalMainForm* MainForm = nullptr;
    HWND Parent = nullptr;
    std::function<void(HRESULT)> EngineFailed;
    TComPtr<ICoreWebView2Environment> Environment;
    TComPtr<ICoreWebView2Controller> Controller;
    TComPtr<ICoreWebView2> View;
    std::u16string PendingUrl;
    // The document that requests of the view come from, as WebKit's view address tells it: the
    // address of the navigation under way, then the committed one.
    std::string DocumentUri;
    // The program's own navigations pass the navigation hook as the publication's.
    std::u16string OwnNavigation;
    Shared::TBrowserJs JavaScript;
    Shared::TBridgeSession Bridge;
    Shared::TBrowserCloseState CloseState;
    std::u16string Caption;
    bool ReportScriptErrors = false;
    std::vector<std::u16string> PendingErrors;

    void Created(ICoreWebView2Controller* controller);
    void Resize();
    void ApplySettings();
    void AddScripts();
    void OnNavigationStarting(ICoreWebView2NavigationStartingEventArgs* args);
    void OnAcceleratorKey(ICoreWebView2AcceleratorKeyPressedEventArgs* args);
    void PageClosesWindow();
    void ShowScriptErrors();
    bool IsListedDownload(std::u16string_view url) const;
};

bool TBrowserForm::TImpl::IsListedDownload(std::u16string_view url) const {
    auto* main = dynamic_cast<Runtime::TMainForm*>(MainForm);
    if (main == nullptr || url.size() < 6) {
        return false;
    }
    const std::u16string extension = ExtensionOfUrl(url);
    if (extension.empty()) {
        return false;
    }
    for (const std::u16string* list : {&main->FExtractExts, &main->FExecuteExts}) {
        std::u16string item;
        for (std::size_t i = 0; i <= list->size(); ++i) {
            if (i == list->size() || (*list)[i] == u' ') {
                for (auto& c : item) {
                    c = Shared::AsciiLower(c);
                }
                if (!item.empty() && item == extension) {
                    return true;
                }
                item.clear();
            } else {
                item.push_back((*list)[i]);
            }
        }
    }
    return false;
}

void TBrowserForm::TImpl::Created(ICoreWebView2Controller* controller) {
    Controller = controller;
    Controller->get_CoreWebView2(View.Put());
    if (!View) {
        return;
    }
    Resize();
    Controller->put_IsVisible(TRUE);
    ApplySettings();
    AddScripts();

    std::weak_ptr<TImpl> weak = weak_from_this();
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
            [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                // A window of the engine's own would serve no qmp: page and no bridge.
                if (args) {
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

    if (GetFocus() == Parent) {
        Controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
    }
    if (!PendingUrl.empty()) {
        Form->Navigate(std::exchange(PendingUrl, {}));
    }
}

void TBrowserForm::TImpl::Resize() {
    if (Controller) {
        RECT bounds{};
        GetClientRect(Parent, &bounds);
        Controller->put_Bounds(bounds);
    }
}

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

void TBrowserForm::TImpl::AddScripts() {
    std::vector<std::string> scripts;
    scripts.push_back(WithPlaceholder(ResourceText("bridge/external.js"), "QUILLMARK_BRIDGE_CONFIG",
                                      Shared::BridgeScriptConfig(ReportScriptErrors)));
    if (const auto& route = EngineSettings().MediaRoute; !route.empty()) {
        // The address is ours: digits, a port and a hexadecimal token, nothing to escape.
        scripts.push_back(WithPlaceholder(ResourceText("bridge/media.js"), "QUILLMARK_MEDIA_BASE",
                                          "\"" + route + "\""));
    }
    if (!MainForm->AllowUserCopyText) {
        scripts.emplace_back(kNoSelectionScript);
    }
    for (const auto& script : scripts) {
        if (!script.empty()) {
            View->AddScriptToExecuteOnDocumentCreated(Wide(Utf8ToUtf16(script)), nullptr);
        }
    }
}

void TBrowserForm::TImpl::OnNavigationStarting(ICoreWebView2NavigationStartingEventArgs* args) {
    LPWSTR uri = nullptr;
    args->get_Uri(&uri);
    const std::u16string target = TakeCoString(uri);
    const std::u16string url = Shared::DecodeUtf8Escapes(target);
    bool fromPublication = false;
    if (!OwnNavigation.empty() && OwnNavigation == target) {
        OwnNavigation.clear();
        fromPublication = true;
    } else {
        TComPtr<ICoreWebView2HttpRequestHeaders> headers;
        args->get_RequestHeaders(headers.Put());
        std::optional<std::string> referer;
        BOOL present = FALSE;
        if (headers && SUCCEEDED(headers->Contains(L"Referer", &present)) && present) {
            LPWSTR value = nullptr;
            if (SUCCEEDED(headers->GetHeader(L"Referer", &value))) {
                referer = Utf16ToUtf8(TakeCoString(value));
            }
        }
        LPWSTR source = nullptr;
        View->get_Source(&source);
        std::string viewUri = Utf16ToUtf8(TakeCoString(source));
        if (viewUri == "about:blank") {
            viewUri.clear();
        }
        fromPublication = Shared::IsPublicationDocument(
            {viewUri, std::nullopt,
             referer ? std::optional<std::string_view>(*referer) : std::nullopt});
    }
    if (fromPublication && IsListedDownload(url)) {
        // Saving asks where, starting may ask too: that is done after this event, and the
        // navigation goes on then only when the main window did not take the file.
        args->put_Cancel(TRUE);
        std::weak_ptr<TImpl> weak = weak_from_this();
        PostToUi([weak, url, target] {
            auto self = weak.lock();
            if (!self) {
                return;
            }
            const auto answer = Shared::BeforeNavigate(self->MainForm, url, true);
            if (answer.Error) {
                ShowError(*answer.Error);
            }
            if (!answer.Cancel && self->View) {
                self->OwnNavigation = target;
                self->View->Navigate(Wide(target));
            }
        });
        return;
    }
    const auto answer = Shared::BeforeNavigate(MainForm, url, fromPublication);
    if (answer.Cancel) {
        args->put_Cancel(TRUE);
    } else {
        DocumentUri = Utf16ToUtf8(target);
    }
    if (answer.Error) {
        PostToUi([message = *answer.Error] { ShowError(message); });
    }
}

void TBrowserForm::TImpl::OnAcceleratorKey(ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
    COREWEBVIEW2_KEY_EVENT_KIND kind{};
    UINT key = 0;
    args->get_KeyEventKind(&kind);
    args->get_VirtualKey(&key);
    if (kind != COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN &&
        kind != COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN) {
        return;
    }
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
    if (key == 'Y' && shift == Shared::ssCtrl) {
        args->put_Handled(TRUE);
        return;
    }
    if (!Form->OnKeyDown) {
        return;
    }
    // A close request that the key makes is posted: the page is asked after this event.
    auto handler = Form->OnKeyDown;
    unsigned changed = key;
    handler(changed, shift);
    if (changed == 0) {
        args->put_Handled(TRUE);
    }
}

void TBrowserForm::TImpl::PageClosesWindow() {
    switch (CloseState.WindowClosing(false)) {
    case Shared::TScriptCloseAction::CloseMainWindow:
        if (Shared::ActiveMainForm) {
            Shared::ActiveMainForm->Close();
        } else if (MainForm) {
            MainForm->Close();
        }
        break;
    case Shared::TScriptCloseAction::CloseThisWindow:
    case Shared::TScriptCloseAction::Ignore:
        break;
    }
}

void TBrowserForm::TImpl::ShowScriptErrors() {
    auto errors = std::move(PendingErrors);
    PendingErrors.clear();
    for (const auto& error : errors) {
        const std::wstring text(error.begin(), error.end());
        MessageBoxW(Parent, text.c_str(), Wide(Caption), MB_OK | MB_ICONERROR);
    }
}

TBrowserForm::TBrowserForm(HWND parent, Shared::TGlobalMainForm& mainForm,
                           std::function<void(HRESULT)> engineFailed)
    : FImpl(std::make_shared<TImpl>()) {
    FImpl->Form = this;
    FImpl->MainForm = &mainForm;
    FImpl->Parent = parent;
    FImpl->EngineFailed = std::move(engineFailed);
    FImpl->Caption = mainForm.Caption();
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
        if (FAILED(started) && self->EngineFailed) {
            self->EngineFailed(started);
        }
    });
}

TBrowserForm::~TBrowserForm() {
    LiveForms().erase(FImpl.get());
    FImpl->Form = nullptr;
    if (FImpl->Controller) {
        FImpl->Controller->Close();
    }
    FImpl->View.Reset();
    FImpl->Controller.Reset();
}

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
    while (!wait->Done && GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    if (!wait->Done || FAILED(wait->Result)) {
        return Shared::TScriptResult::Failed(u"the page did not answer");
    }
    const auto values = Shared::ParseJsArguments(Utf16ToUtf8(wait->Json));
    if (!values || values->empty()) {
        return Shared::TScriptResult::Failed(u"the page's answer cannot be read");
    }
    const std::u16string kind = Shared::JsToText((*values)[0]);
    const Shared::TJsVariant value = values->size() > 1 ? (*values)[1] : Shared::TJsVariant{};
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
    return Shared::TScriptResult::None();
}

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
        if (!f.ReportScriptErrors || !args || args->size() != 4) {
            return {};
        }
        f.PendingErrors.push_back(
            Shared::ScriptErrorText(Shared::JsToText((*args)[0]), Shared::JsToText((*args)[1]),
                                    Shared::JsToInt16((*args)[2]), Shared::JsToInt16((*args)[3])));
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

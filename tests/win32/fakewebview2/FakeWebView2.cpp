// A stand-in for the WebView2 runtime's engine DLL (EmbeddedBrowserWebView.dll), for tests of
// the Windows host under Wine, where no real runtime runs. It exports the creation call that
// the host's loader makes and plays the engine's part: environment, controller and view with
// the methods the host calls (every other method answers E_NOTIMPL, as an older runtime's
// missing method would), events raised on the thread that created the environment, and page
// requests given to the host's WebResourceRequested handler.
//
// QM_FAKE_WEBVIEW2_LOG names a file that gets a line for each thing the host did or answered:
// the options and schemes it registered, its settings and filters, each answer's status,
// headers and size (the body goes to LOG.N for answer N). QM_FAKE_WEBVIEW2_SCRIPT names a file
// of commands that run one after the other once the host's first page has been answered:
//   get URL [ORIGIN]        a request of the page (with that Origin, as a frame of it sends)
//   post URL ORIGIN BODY    an XMLHttpRequest POST with the rest of the line as its body
//   navigate URL            the page follows a link
//   close-request           the page calls window.close()
//   script-answer JSON      what ExecuteScript gives back from now on
//   open URL [WxH]          the page calls window.open (with a size); the host's answer is
//                           logged, and a view it hands back loads URL
//   quit                    WM_CLOSE to the host's main window
#define CINTERFACE
#define COBJMACROS
#include <windows.h>

#include <WebView2.h>
#include <shlwapi.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// ---- Texts ---------------------------------------------------------------------------------

std::string Utf8(const wchar_t* text) {
    // Null gives an empty string. The size that WideCharToMultiByte reports counts the terminator,
    // so the string is made one byte shorter. For example, L"ab" reports 3 and yields 2 bytes. A
    // size of 0 means the conversion failed, and an empty string comes back.
    if (text == nullptr) {
        return {};
    }
    // Passing -1 as the length makes the call measure up to and including the terminator, and a
    // null buffer asks only for the size.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(size > 0 ? size - 1 : 0, '\0');
    if (size > 1) {
        // The call writes size bytes. The last of them is the terminator, which lands in the slot
        // std::string keeps just past its length.
        WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    }
    return out;
}

// This is Utf8's reverse, with the same size rule. Log paths and every text handed to the host as
// a wide string go through it.
std::wstring Wide(const std::string& text) {
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring out(size > 0 ? size - 1 : 0, L'\0');
    if (size > 1) {
        MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), size);
    }
    return out;
}

// Copies text with its terminator into COM task memory; the receiver frees it with CoTaskMemFree.
// Gives null when the allocation fails.
LPWSTR CoString(const std::wstring& text) {
    auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (copy != nullptr) {
        std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    }
    return copy;
}

// Follows the COM out-string rule: the caller owns *out on S_OK. On E_OUTOFMEMORY, *out is null.
HRESULT GiveString(const std::wstring& text, LPWSTR* out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    *out = CoString(text);
    return *out ? S_OK : E_OUTOFMEMORY;
}

// An unset variable reads as an empty string, which the log functions take as "no log".
std::string Variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// ---- The log -------------------------------------------------------------------------------

std::mutex LogMutex;

// The variable is read again on every call. The file is opened, appended to and closed for each
// line, so nothing stays buffered between lines. The mutex keeps lines from different callers from
// interleaving.
void Log(const std::string& line) {
    const std::string path = Variable("QM_FAKE_WEBVIEW2_LOG");
    if (path.empty()) {
        return;
    }
    std::lock_guard lock(LogMutex);
    // The path goes through Wide so that a UTF-8 variable naming a non-ASCII path opens the right
    // file on Windows.
    std::ofstream(std::filesystem::path(Wide(path)), std::ios::app | std::ios::binary)
        << line << "\n";
}

// Each answer gets its own file, named by appending the answer's number to the log path. For
// example, run.log and answer 3 give run.log.3. The file is opened without app, so a rerun
// overwrites it.
void WriteBody(int answer, const std::string& body) {
    const std::string path = Variable("QM_FAKE_WEBVIEW2_LOG");
    if (!path.empty()) {
        std::ofstream(std::filesystem::path(Wide(path + "." + std::to_string(answer))),
                      std::ios::binary)
            << body;
    }
}

// ---- The engine's thread -------------------------------------------------------------------

DWORD UiThread = 0;
// This message-only window is made by the exported creation call. Every Post lands in its queue,
// so posted calls run on the thread that created it.
HWND Poster = nullptr;
// A private message number; its lParam carries a heap-allocated std::function.
constexpr UINT kRun = WM_APP + 17;

// Runs on the Poster window's thread when its message loop dispatches kRun. The unique_ptr takes
// ownership of the function Post allocated and deletes it after the call returns.
LRESULT CALLBACK PosterProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kRun) {
        std::unique_ptr<std::function<void()>> call(
            reinterpret_cast<std::function<void()>*>(lParam));
        (*call)();
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// Runs call later on the engine's thread, from its message loop, as the engine raises events.
void Post(std::function<void()> call) {
    // Callable from any thread, and Finish's reader thread uses it. The heap copy belongs to
    // PosterProc from here on. Messages posted to one window come out in order, so posted calls
    // run first in, first out.
    PostMessageW(Poster, kRun, 0,
                 reinterpret_cast<LPARAM>(new std::function<void()>(std::move(call))));
}

// The engine takes calls on the thread that made it only.
bool OnUiThread(const char* method) {
    // Callers that get false answer RPC_E_WRONG_THREAD without doing anything. The "wrong-thread"
    // log line lets a test see the host crossed threads.
    if (GetCurrentThreadId() == UiThread) {
        return true;
    }
    Log(std::string("wrong-thread ") + method);
    return false;
}

// ---- Objects -------------------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE NotImplemented() {
    // Takes no arguments, so it ignores whatever the caller passes and only returns E_NOTIMPL.
    return E_NOTIMPL;
}

// Every slot of a vtable at first answers E_NOTIMPL (the caller cleans the stack on x64, so
// one function serves every signature); the methods the host calls are then set by name.
template <class TTable> void StubAll(TTable& table) {
    // The table is treated as a plain array of function pointers. Its slot count is the table's
    // size divided by a pointer's size.
    auto** slots = reinterpret_cast<void**>(&table);
    for (std::size_t i = 0; i < sizeof(TTable) / sizeof(void*); ++i) {
        slots[i] = reinterpret_cast<void*>(&NotImplemented);
    }
}

// The cast to the slot's own pointer type lets functions whose first parameter is a T* object
// stand in a slot typed for the interface pointer.
#define SET(table, name, function) (table).name = reinterpret_cast<decltype((table).name)>(function)

// The head of every object: the interface pointer points at it. No virtual functions, so that
// the vtable pointer is the first thing in the object.
struct TObject {
    // The C interface's lpVtbl reads this field, because the interface pointer and the object
    // pointer are the same address.
    const void* Vtbl = nullptr;
    // Starts at 1: the factory's caller holds the first reference and must release it.
    std::atomic<ULONG> References{1};
    // The interfaces QueryInterfaceOf answers, besides IUnknown; all of them are served by this
    // one object and vtable.
    std::vector<const IID*> Iids;
    // Set by Init to delete the object as its own type. Factories whose objects hold references
    // replace it to release those first.
    void (*Destroy)(TObject*) = nullptr;
};

// Answers every known IID with the same pointer. This works for the view because its vtable is
// ICoreWebView2_22's, which begins with the slots of each earlier ICoreWebView2_N.
HRESULT STDMETHODCALLTYPE QueryInterfaceOf(TObject* self, REFIID iid, void** out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    *out = nullptr;
    bool known = IsEqualIID(iid, IID_IUnknown);
    for (const IID* own : self->Iids) {
        known = known || IsEqualIID(iid, *own);
    }
    if (!known) {
        return E_NOINTERFACE;
    }
    // A successful QueryInterface hands the caller a new reference, per COM rules.
    ++self->References;
    *out = self;
    return S_OK;
}

ULONG STDMETHODCALLTYPE AddRefOf(TObject* self) {
    return ++self->References;
}

// The count is taken before Destroy runs, so nothing reads the object once it is deleted.
ULONG STDMETHODCALLTYPE ReleaseOf(TObject* self) {
    const ULONG left = --self->References;
    if (left == 0) {
        self->Destroy(self);
    }
    return left;
}

// The Destroy lambda remembers T. TObject has no virtual destructor, so deleting through TObject*
// alone would skip T's members.
template <class T, class TTable>
void Init(T* object, const TTable* table, std::vector<const IID*> iids) {
    object->Vtbl = table;
    object->Iids = std::move(iids);
    object->Destroy = [](TObject* o) { delete static_cast<T*>(o); };
}

// Every COM vtable starts with QueryInterface, AddRef and Release. After stubbing, these three
// come first and the caller sets the rest by name.
template <class TTable> void SetUnknown(TTable& table) {
    StubAll(table);
    SET(table, QueryInterface, QueryInterfaceOf);
    SET(table, AddRef, AddRefOf);
    SET(table, Release, ReleaseOf);
}

// Works on any COM pointer, ours or the host's, through IUnknown's slots. A null pointer is
// ignored.
void AddRefAny(void* object) {
    if (object != nullptr) {
        static_cast<IUnknown*>(object)->lpVtbl->AddRef(static_cast<IUnknown*>(object));
    }
}

void ReleaseAny(void* object) {
    if (object != nullptr) {
        static_cast<IUnknown*>(object)->lpVtbl->Release(static_cast<IUnknown*>(object));
    }
}

// A handler's Invoke is its fourth slot, whatever its interface.
template <class... A> HRESULT Invoke(void* handler, A... args) {
    using TInvoke = HRESULT(STDMETHODCALLTYPE*)(void*, A...);
    // Slots 0 to 2 are IUnknown's, so Invoke is slot 3. The arguments go through with exactly the
    // types the caller passed, so a call site must pass the types the handler's Invoke takes, such
    // as HRESULT and a pointer.
    auto** table = *static_cast<void***>(handler);
    return reinterpret_cast<TInvoke>(table[3])(handler, args...);
}

// ---- Headers, requests, responses ----------------------------------------------------------

struct THeaders : TObject {
    // Kept in insertion order. Duplicate names are kept, and lookups return the first match.
    std::vector<std::pair<std::string, std::string>> List;

    // The name comparison ignores case, so "referer" finds "Referer". The first entry with the
    // name wins.
    const std::string* Find(const std::string& name) const {
        for (const auto& [key, value] : List) {
            if (_stricmp(key.c_str(), name.c_str()) == 0) {
                return &value;
            }
        }
        return nullptr;
    }
};

// An absent name answers HRESULT_FROM_WIN32(ERROR_NOT_FOUND) and leaves *value untouched.
HRESULT STDMETHODCALLTYPE HeadersGet(THeaders* self, LPCWSTR name, LPWSTR* value) {
    const std::string* found = self->Find(Utf8(name));
    if (found == nullptr) {
        return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    }
    return GiveString(Wide(*found), value);
}

HRESULT STDMETHODCALLTYPE HeadersContains(THeaders* self, LPCWSTR name, BOOL* contains) {
    if (contains == nullptr) {
        return E_POINTER;
    }
    *contains = self->Find(Utf8(name)) != nullptr;
    return S_OK;
}

// Appends even when the name already exists, so Find and GetHeader keep returning the earlier
// value for that name.
HRESULT STDMETHODCALLTYPE HeadersSet(THeaders* self, LPCWSTR name, LPCWSTR value) {
    self->List.emplace_back(Utf8(name), Utf8(value));
    return S_OK;
}

// The vtable is built once, on the first call, by the immediately invoked lambda, and all header
// objects share it. The object returned carries one reference, which the receiver takes over.
THeaders* NewHeaders(std::vector<std::pair<std::string, std::string>> list) {
    static ICoreWebView2HttpRequestHeadersVtbl table = [] {
        ICoreWebView2HttpRequestHeadersVtbl t;
        SetUnknown(t);
        SET(t, GetHeader, HeadersGet);
        SET(t, Contains, HeadersContains);
        SET(t, SetHeader, HeadersSet);
        return t;
    }();
    auto* headers = new THeaders;
    Init(headers, &table, {&IID_ICoreWebView2HttpRequestHeaders});
    headers->List = std::move(list);
    return headers;
}

// The request holds one reference to Headers and one to Content, and releases both when destroyed.
struct TRequest : TObject {
    std::wstring Uri;
    std::wstring Method;
    THeaders* Headers = nullptr;
    // Stays null when the body is empty.
    IStream* Content = nullptr;
};

HRESULT STDMETHODCALLTYPE RequestUri(TRequest* self, LPWSTR* uri) {
    return GiveString(self->Uri, uri);
}

HRESULT STDMETHODCALLTYPE RequestMethod(TRequest* self, LPWSTR* method) {
    return GiveString(self->Method, method);
}

// For a request without a body, this hands back a null stream and still answers S_OK.
HRESULT STDMETHODCALLTYPE RequestContent(TRequest* self, IStream** content) {
    if (content == nullptr) {
        return E_POINTER;
    }
    AddRefAny(self->Content);
    *content = self->Content;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE RequestHeaders(TRequest* self, ICoreWebView2HttpRequestHeaders** out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    AddRefAny(self->Headers);
    *out = reinterpret_cast<ICoreWebView2HttpRequestHeaders*>(self->Headers);
    return S_OK;
}

// Takes over the caller's reference to headers; the Destroy lambda below releases it.
TRequest* NewRequest(const std::string& method, const std::string& uri, THeaders* headers,
                     const std::string& body) {
    static ICoreWebView2WebResourceRequestVtbl table = [] {
        ICoreWebView2WebResourceRequestVtbl t;
        SetUnknown(t);
        SET(t, get_Uri, RequestUri);
        SET(t, get_Method, RequestMethod);
        SET(t, get_Content, RequestContent);
        SET(t, get_Headers, RequestHeaders);
        return t;
    }();
    auto* request = new TRequest;
    Init(request, &table, {&IID_ICoreWebView2WebResourceRequest});
    request->Uri = Wide(uri);
    request->Method = Wide(method);
    request->Headers = headers;
    if (!body.empty()) {
        // SHCreateMemStream copies the bytes, so the stream does not depend on body after this
        // call.
        request->Content = SHCreateMemStream(reinterpret_cast<const BYTE*>(body.data()),
                                             static_cast<UINT>(body.size()));
    }
    request->Destroy = [](TObject* o) {
        auto* r = static_cast<TRequest*>(o);
        ReleaseAny(r->Headers);
        ReleaseAny(r->Content);
        delete r;
    };
    return request;
}

// Reason and Headers are kept as UTF-8 copies. Headers is the raw header block, split into lines
// only when Finish logs it.
struct TResponse : TObject {
    IStream* Content = nullptr;
    int Status = 0;
    std::string Reason;
    std::string Headers;
};

// The only response property served here; every other response getter answers E_NOTIMPL.
HRESULT STDMETHODCALLTYPE ResponseStatus(TResponse* self, int* status) {
    if (status == nullptr) {
        return E_POINTER;
    }
    *status = self->Status;
    return S_OK;
}

// The host's stream is AddRef'd because the response keeps it beyond this call; Destroy releases
// it.
TResponse* NewResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers) {
    static ICoreWebView2WebResourceResponseVtbl table = [] {
        ICoreWebView2WebResourceResponseVtbl t;
        SetUnknown(t);
        SET(t, get_StatusCode, ResponseStatus);
        return t;
    }();
    auto* response = new TResponse;
    Init(response, &table, {&IID_ICoreWebView2WebResourceResponse});
    AddRefAny(content);
    response->Content = content;
    response->Status = status;
    response->Reason = Utf8(reason);
    response->Headers = Utf8(headers);
    response->Destroy = [](TObject* o) {
        auto* r = static_cast<TResponse*>(o);
        ReleaseAny(r->Content);
        delete r;
    };
    return response;
}

// ---- Event arguments -----------------------------------------------------------------------

struct TDeferral : TObject {
    // Set once Complete runs. After raising an event, Request and OpenWindow check it to tell a
    // deferral completed inside the handler from one still open.
    bool Done = false;
    // Set only when the deferral is still open after the event is raised.
    std::function<void()> Completed;
};

// Checked for thread like the engine's own calls. A second Complete finds Completed empty and only
// sets Done again.
HRESULT STDMETHODCALLTYPE DeferralComplete(TDeferral* self) {
    if (!OnUiThread("ICoreWebView2Deferral::Complete")) {
        return RPC_E_WRONG_THREAD;
    }
    self->Done = true;
    // Completed is cleared before it runs, so a Complete issued from inside it cannot run it a
    // second time.
    if (auto completed = std::exchange(self->Completed, nullptr)) {
        completed();
    }
    return S_OK;
}

struct TResourceArgs : TObject {
    // An owned reference, released with the arguments.
    TRequest* Request = nullptr;
    // Null until the host puts a response. Finish logs "none" for a request left without one.
    TResponse* Response = nullptr;
    COREWEBVIEW2_WEB_RESOURCE_CONTEXT Context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_OTHER;
    // Made only on the first GetDeferral; null means the host never deferred.
    TDeferral* Deferral = nullptr;
};

HRESULT STDMETHODCALLTYPE ArgsRequest(TResourceArgs* self, ICoreWebView2WebResourceRequest** out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    AddRefAny(self->Request);
    *out = reinterpret_cast<ICoreWebView2WebResourceRequest*>(self->Request);
    return S_OK;
}

// The new response is AddRef'd before the old one is released, so putting the same response twice
// never drops it to zero in between.
HRESULT STDMETHODCALLTYPE ArgsPutResponse(TResourceArgs* self,
                                          ICoreWebView2WebResourceResponse* response) {
    if (!OnUiThread("put_Response")) {
        return RPC_E_WRONG_THREAD;
    }
    AddRefAny(response);
    ReleaseAny(self->Response);
    self->Response = reinterpret_cast<TResponse*>(response);
    return S_OK;
}

// Later calls return the same deferral. The arguments hold one reference and each caller gets
// another.
HRESULT STDMETHODCALLTYPE ArgsDeferral(TResourceArgs* self, ICoreWebView2Deferral** out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    if (self->Deferral == nullptr) {
        static ICoreWebView2DeferralVtbl table = [] {
            ICoreWebView2DeferralVtbl t;
            SetUnknown(t);
            SET(t, Complete, DeferralComplete);
            return t;
        }();
        self->Deferral = new TDeferral;
        Init(self->Deferral, &table, {&IID_ICoreWebView2Deferral});
    }
    AddRefAny(self->Deferral);
    *out = reinterpret_cast<ICoreWebView2Deferral*>(self->Deferral);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE ArgsContext(TResourceArgs* self, COREWEBVIEW2_WEB_RESOURCE_CONTEXT* out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    *out = self->Context;
    return S_OK;
}

// Takes over the caller's reference to request.
TResourceArgs* NewResourceArgs(TRequest* request, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
    static ICoreWebView2WebResourceRequestedEventArgsVtbl table = [] {
        ICoreWebView2WebResourceRequestedEventArgsVtbl t;
        SetUnknown(t);
        SET(t, get_Request, ArgsRequest);
        SET(t, put_Response, ArgsPutResponse);
        SET(t, GetDeferral, ArgsDeferral);
        SET(t, get_ResourceContext, ArgsContext);
        return t;
    }();
    auto* args = new TResourceArgs;
    Init(args, &table, {&IID_ICoreWebView2WebResourceRequestedEventArgs});
    args->Request = request;
    args->Context = context;
    args->Destroy = [](TObject* o) {
        auto* a = static_cast<TResourceArgs*>(o);
        ReleaseAny(a->Request);
        ReleaseAny(a->Response);
        ReleaseAny(a->Deferral);
        delete a;
    };
    return args;
}

struct TNavigationArgs : TObject {
    std::wstring Uri;
    // Read by get_IsUserInitiated; set from the view's user flag.
    BOOL UserInitiated = FALSE;
    // Read back only after every handler has run, so the last handler's put_Cancel decides.
    BOOL Cancel = FALSE;
    THeaders* Headers = nullptr;
};

HRESULT STDMETHODCALLTYPE NavigationUri(TNavigationArgs* self, LPWSTR* uri) {
    return GiveString(self->Uri, uri);
}

HRESULT STDMETHODCALLTYPE NavigationUserInitiated(TNavigationArgs* self, BOOL* out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    *out = self->UserInitiated;
    return S_OK;
}

// Serves get_IsRedirected, so no navigation here is ever a redirect.
HRESULT STDMETHODCALLTYPE NavigationFalse(TNavigationArgs*, BOOL* out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    *out = FALSE;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE NavigationHeaders(TNavigationArgs* self,
                                            ICoreWebView2HttpRequestHeaders** out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    AddRefAny(self->Headers);
    *out = reinterpret_cast<ICoreWebView2HttpRequestHeaders*>(self->Headers);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE NavigationGetCancel(TNavigationArgs* self, BOOL* out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    *out = self->Cancel;
    return S_OK;
}

// No thread check, unlike the response and window setters.
HRESULT STDMETHODCALLTYPE NavigationPutCancel(TNavigationArgs* self, BOOL cancel) {
    self->Cancel = cancel;
    return S_OK;
}

// Takes over the caller's reference to headers.
TNavigationArgs* NewNavigationArgs(const std::wstring& uri, bool user, THeaders* headers) {
    static ICoreWebView2NavigationStartingEventArgsVtbl table = [] {
        ICoreWebView2NavigationStartingEventArgsVtbl t;
        SetUnknown(t);
        SET(t, get_Uri, NavigationUri);
        SET(t, get_IsUserInitiated, NavigationUserInitiated);
        SET(t, get_IsRedirected, NavigationFalse);
        SET(t, get_RequestHeaders, NavigationHeaders);
        SET(t, get_Cancel, NavigationGetCancel);
        SET(t, put_Cancel, NavigationPutCancel);
        return t;
    }();
    auto* args = new TNavigationArgs;
    Init(args, &table, {&IID_ICoreWebView2NavigationStartingEventArgs});
    args->Uri = uri;
    args->UserInitiated = user;
    args->Headers = headers;
    args->Destroy = [](TObject* o) {
        auto* a = static_cast<TNavigationArgs*>(o);
        ReleaseAny(a->Headers);
        delete a;
    };
    return args;
}

// Every source change here reports a new document.
HRESULT STDMETHODCALLTYPE SourceChangedNewDocument(TObject*, BOOL* out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    *out = TRUE;
    return S_OK;
}

// A bare TObject is enough, since the one getter needs no state.
TObject* NewSourceChangedArgs() {
    static ICoreWebView2SourceChangedEventArgsVtbl table = [] {
        ICoreWebView2SourceChangedEventArgsVtbl t;
        SetUnknown(t);
        SET(t, get_IsNewDocument, SourceChangedNewDocument);
        return t;
    }();
    auto* args = new TObject;
    Init(args, &table, {&IID_ICoreWebView2SourceChangedEventArgs});
    return args;
}

struct TWindowFeatures : TObject {
    // A width and height of 0 mean the page gave no size.
    UINT32 Width = 0;
    UINT32 Height = 0;
};

// TField 0 reads Width and TField 1 reads Height.
template <int TField> HRESULT STDMETHODCALLTYPE FeatureValue(TWindowFeatures* self, UINT32* out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    *out = TField == 0 ? self->Width : self->Height;
    return S_OK;
}

// TField 0 serves HasSize and TField 1 serves HasPosition. For example, "open URL 640x480" gives
// HasSize TRUE, while "open URL" without a size gives FALSE.
template <int TField> HRESULT STDMETHODCALLTYPE FeatureFlag(TWindowFeatures* self, BOOL* out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    // Only a size is ever given.
    *out = TField == 0 && self->Width > 0 && self->Height > 0;
    return S_OK;
}

// Serves Left and Top, which are always 0 because no position is ever given.
HRESULT STDMETHODCALLTYPE FeatureZero(TWindowFeatures*, UINT32* out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    *out = 0;
    return S_OK;
}

struct TNewWindowArgs : TObject {
    std::wstring Uri;
    BOOL Handled = FALSE;
    // The host's view from put_NewWindow, held by a reference that Destroy releases.
    void* NewWindow = nullptr;
    TDeferral* Deferral = nullptr;
    TWindowFeatures* Features = nullptr;
};

HRESULT STDMETHODCALLTYPE NewWindowUri(TNewWindowArgs* self, LPWSTR* uri) {
    return GiveString(self->Uri, uri);
}

// The new view is AddRef'd before the old one is released, so handing back the same view twice
// keeps it alive.
HRESULT STDMETHODCALLTYPE NewWindowPut(TNewWindowArgs* self, void* view) {
    if (!OnUiThread("put_NewWindow")) {
        return RPC_E_WRONG_THREAD;
    }
    AddRefAny(view);
    ReleaseAny(self->NewWindow);
    self->NewWindow = view;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE NewWindowPutHandled(TNewWindowArgs* self, BOOL handled) {
    self->Handled = handled;
    return S_OK;
}

// Every window.open here counts as user-initiated.
HRESULT STDMETHODCALLTYPE NewWindowUser(TNewWindowArgs*, BOOL* out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    *out = TRUE;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE NewWindowDeferral(TNewWindowArgs* self, ICoreWebView2Deferral** out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    if (self->Deferral == nullptr) {
        static ICoreWebView2DeferralVtbl table = [] {
            ICoreWebView2DeferralVtbl t;
            SetUnknown(t);
            SET(t, Complete, DeferralComplete);
            return t;
        }();
        self->Deferral = new TDeferral;
        Init(self->Deferral, &table, {&IID_ICoreWebView2Deferral});
    }
    AddRefAny(self->Deferral);
    *out = reinterpret_cast<ICoreWebView2Deferral*>(self->Deferral);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE NewWindowFeatures(TNewWindowArgs* self,
                                            ICoreWebView2WindowFeatures** out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    AddRefAny(self->Features);
    *out = reinterpret_cast<ICoreWebView2WindowFeatures*>(self->Features);
    return S_OK;
}

// Builds two shared vtables: one for the window features and one for the arguments. The features
// object belongs to the arguments and is released with them.
TNewWindowArgs* NewNewWindowArgs(const std::wstring& uri, UINT32 width, UINT32 height) {
    static ICoreWebView2WindowFeaturesVtbl features = [] {
        ICoreWebView2WindowFeaturesVtbl t;
        SetUnknown(t);
        SET(t, get_HasSize, FeatureFlag<0>);
        SET(t, get_HasPosition, FeatureFlag<1>);
        SET(t, get_Width, FeatureValue<0>);
        SET(t, get_Height, FeatureValue<1>);
        SET(t, get_Left, FeatureZero);
        SET(t, get_Top, FeatureZero);
        return t;
    }();
    static ICoreWebView2NewWindowRequestedEventArgsVtbl table = [] {
        ICoreWebView2NewWindowRequestedEventArgsVtbl t;
        SetUnknown(t);
        SET(t, get_Uri, NewWindowUri);
        SET(t, put_NewWindow, NewWindowPut);
        SET(t, put_Handled, NewWindowPutHandled);
        SET(t, get_IsUserInitiated, NewWindowUser);
        SET(t, GetDeferral, NewWindowDeferral);
        SET(t, get_WindowFeatures, NewWindowFeatures);
        return t;
    }();
    auto* args = new TNewWindowArgs;
    Init(args, &table, {&IID_ICoreWebView2NewWindowRequestedEventArgs});
    args->Uri = uri;
    args->Features = new TWindowFeatures;
    Init(args->Features, &features, {&IID_ICoreWebView2WindowFeatures});
    args->Features->Width = width;
    args->Features->Height = height;
    args->Destroy = [](TObject* o) {
        auto* a = static_cast<TNewWindowArgs*>(o);
        ReleaseAny(a->NewWindow);
        ReleaseAny(a->Deferral);
        ReleaseAny(a->Features);
        delete a;
    };
    return args;
}

// ---- The view ------------------------------------------------------------------------------

enum TEvent {
    // Each value indexes TView::Handlers and is the template argument of AddHandler and
    // RemoveHandler for that event's slots.
    kNavigationStarting,
    kSourceChanged,
    kNavigationCompleted,
    kContentLoading,
    kWebResourceRequested,
    kWindowCloseRequested,
    kNewWindowRequested,
    kDocumentTitleChanged,
    kAcceleratorKeyPressed,
    // Gives the size of the Handlers array.
    kEventCount
};

// Tokens start at 1 and only grow, so a token is never reused. The map orders by token, so Raise
// calls handlers in registration order.
struct THandlers {
    // Each stored handler carries one reference, taken by AddHandler.
    std::map<std::int64_t, void*> ByToken;
    std::int64_t Next = 1;
};

struct TView;
struct TEnvironment;

struct TView : TObject {
    // A plain pointer, copied at creation; no reference is taken on it.
    TEnvironment* Environment = nullptr;
    // The host's parent window. The quit command closes that window's root ancestor.
    HWND Parent = nullptr;
    // Starts as about:blank, which Navigate treats as "no page yet" and so sends no Referer for.
    std::wstring Source = L"about:blank";
    THandlers Handlers[kEventCount];
    std::vector<std::string> Filters;
    // A page without appCanClose, as most are.
    std::wstring ScriptAnswer = L"[\"failed\",\"ReferenceError: appCanClose is not defined\"]";
    // Turns true when the first Navigate reached through ViewNavigate finishes. That is the one
    // point where the script starts.
    bool FirstPageDone = false;
    // Set by the controller's Close. Once set, NextCommand and any pending ViewNavigate do
    // nothing.
    bool Closed = false;
    // Lines of the script file, consumed from the front one at a time by NextCommand.
    std::deque<std::string> Script;

    // Each handler in turn, as the engine raises an event; a handler may remove itself.
    void Raise(TEvent event, void* args) {
        // Handlers are copied first, each with a reference, so a handler that removes itself or
        // another one changes the map without breaking this loop. A removed handler still gets
        // this round's call.
        std::vector<void*> handlers;
        for (const auto& [token, handler] : Handlers[event].ByToken) {
            AddRefAny(handler);
            handlers.push_back(handler);
        }
        for (void* handler : handlers) {
            // The sender is always the view. The arguments go through as given, and close requests
            // pass null.
            Invoke(handler, static_cast<void*>(this), args);
            ReleaseAny(handler);
        }
    }
    bool Filtered(const std::string& uri) const;
    void Navigate(const std::wstring& uri, bool user, std::function<void()> done);
    void Request(const std::string& method, const std::string& uri, THeaders* headers,
                 const std::string& body, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
                 std::function<void()> done);
    void NextCommand();
    void OpenWindow(const std::wstring& uri, UINT32 width, UINT32 height,
                    std::function<void()> done);
};

template <int TEventKind>
HRESULT STDMETHODCALLTYPE AddHandler(TView* self, void* handler, EventRegistrationToken* token) {
    if (!OnUiThread("add_ event")) {
        return RPC_E_WRONG_THREAD;
    }
    if (handler == nullptr || token == nullptr) {
        return E_POINTER;
    }
    THandlers& handlers = self->Handlers[TEventKind];
    // The view keeps this reference until RemoveHandler or its own Destroy.
    AddRefAny(handler);
    token->value = handlers.Next++;
    handlers.ByToken[token->value] = handler;
    return S_OK;
}

template <int TEventKind>
HRESULT STDMETHODCALLTYPE RemoveHandler(TView* self, EventRegistrationToken token) {
    auto& list = self->Handlers[TEventKind].ByToken;
    if (const auto found = list.find(token.value); found != list.end()) {
        ReleaseAny(found->second);
        list.erase(found);
    }
    return S_OK;
}

bool Matches(const char* pattern, const char* text) {
    if (*pattern == '\0') {
        return *text == '\0';
    }
    if (*pattern == '*') {
        return Matches(pattern + 1, text) || (*text != '\0' && Matches(pattern, text + 1));
    }
    return *text != '\0' &&
           std::tolower(static_cast<unsigned char>(*pattern)) ==
               std::tolower(static_cast<unsigned char>(*text)) &&
           Matches(pattern + 1, text + 1);
}

// A URI is filtered if any added filter matches it. The context a filter was added with is not
// stored, so a filter covers requests of every context.
bool TView::Filtered(const std::string& uri) const {
    for (const std::string& filter : Filters) {
        if (Matches(filter.c_str(), uri.c_str())) {
            return true;
        }
    }
    return false;
}

// The answer of a request: its body is read off the engine's thread, as the engine reads a
// response stream, then logged and written out on it.
void Finish(TView* view, TResourceArgs* args, const std::string& uri, std::function<void()> done) {
    // Numbered across views: a page's window writes no body over the main window's.
    static int answers = 0;
    // Numbers are taken in the order answers reach Finish, on the engine's thread. Their bodies
    // may finish reading in another order.
    const int number = ++answers;
    TResponse* response = args->Response;
    // This reference keeps the response alive while the reader thread uses it, since Request
    // releases the arguments, and with them their response, as soon as Finish returns.
    AddRefAny(response);
    // The response is read on a separate detached thread. The results go back to the engine's
    // thread through Post.
    std::thread([view, number, response, uri, done = std::move(done)] {
        std::string body;
        if (response != nullptr && response->Content != nullptr) {
            char buffer[65536];
            for (;;) {
                ULONG read = 0;
                const HRESULT result = response->Content->lpVtbl->Read(response->Content, buffer,
                                                                       sizeof buffer, &read);
                body.append(buffer, read);
                // The loop ends on a failed read or a read of zero bytes. Bytes a failing read did
                // deliver are still appended before the stop.
                if (FAILED(result) || read == 0) {
                    break;
                }
            }
        }
        // Logging and done run back on the engine's thread, so "answer" lines and the next command
        // follow the message loop's order.
        Post([view, number, response, uri, body = std::move(body), done] {
            if (response == nullptr) {
                Log("answer " + std::to_string(number) + " none " + uri);
            } else {
                WriteBody(number, body);
                Log("answer " + std::to_string(number) + " " + std::to_string(response->Status) +
                    " bytes=" + std::to_string(body.size()) + " " + uri);
                // Header lines are split on LF with a trailing CR trimmed, and empty lines are
                // skipped. For example, "A: 1\r\nB: 2" logs two "header N" lines.
                std::istringstream headers(response->Headers);
                std::string line;
                while (std::getline(headers, line)) {
                    if (!line.empty() && line.back() == '\r') {
                        line.pop_back();
                    }
                    if (!line.empty()) {
                        Log("header " + std::to_string(number) + " " + line);
                    }
                }
                // Drops the reference taken before the reader thread started.
                ReleaseAny(response);
            }
            (void)view;
            done();
        });
    }).detach();
}

// done is called exactly once on every path: at once for an unfiltered URI, after Finish
// otherwise, including when a deferral delays the answer.
void TView::Request(const std::string& method, const std::string& uri, THeaders* headers,
                    const std::string& body, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
                    std::function<void()> done) {
    // An unfiltered URI raises no event. The headers are released here because no request object
    // took them over.
    if (!Filtered(uri)) {
        Log("unfiltered " + uri);
        ReleaseAny(headers);
        done();
        return;
    }
    // The arguments own the request, which owns the headers, so releasing the arguments frees all
    // three.
    TResourceArgs* args = NewResourceArgs(NewRequest(method, uri, headers, body), context);
    Raise(kWebResourceRequested, args);
    // The host took a deferral during the event and has not completed it yet.
    if (args->Deferral != nullptr && !args->Deferral->Done) {
        // Deferred: the answer comes with Complete.
        args->Deferral->Completed = [this, args, uri, done] {
            Finish(this, args, uri, done);
            ReleaseAny(args);
        };
        return;
    }
    Finish(this, args, uri, std::move(done));
    ReleaseAny(args);
}

// Raises NavigationStarting, then stops if it was cancelled. Otherwise it updates Source, raises
// SourceChanged, then requests the document as a DOCUMENT GET through the filters. done runs once
// on each path.
void TView::Navigate(const std::wstring& uri, bool user, std::function<void()> done) {
    std::vector<std::pair<std::string, std::string>> headers;
    // Only user navigations away from a real page carry a Referer, and its value is the page being
    // left.
    if (user && Source != L"about:blank") {
        headers.emplace_back("Referer", Utf8(Source.c_str()));
    }
    TNavigationArgs* args = NewNavigationArgs(uri, user, NewHeaders(headers));
    Raise(kNavigationStarting, args);
    const bool cancelled = args->Cancel;
    ReleaseAny(args);
    if (cancelled) {
        Log("navigation-cancelled " + Utf8(uri.c_str()));
        done();
        return;
    }
    // Source changes only after NavigationStarting is over and not cancelled, so get_Source inside
    // that handler still gives the old page.
    Source = uri;
    TObject* changed = NewSourceChangedArgs();
    Raise(kSourceChanged, changed);
    ReleaseAny(changed);
    Log("navigated " + Utf8(uri.c_str()));
    Request("GET", Utf8(uri.c_str()), NewHeaders({}), "",
            COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT, std::move(done));
}

// Every branch calls next exactly once, directly or through done. next posts the following
// command, so commands run one at a time from the message loop rather than nesting inside each
// other's handlers.
void TView::NextCommand() {
    if (Script.empty() || Closed) {
        return;
    }
    // The line is removed before the command runs, so a command that calls NextCommand again
    // reaches the following line.
    const std::string line = std::move(Script.front());
    Script.pop_front();
    Log("command " + line);
    std::istringstream words(line);
    std::string command;
    words >> command;
    auto next = [this] { Post([this] { NextCommand(); }); };
    if (command == "get" || command == "post") {
        std::string uri, origin;
        words >> uri >> origin;
        std::string body;
        std::getline(words, body);
        if (!body.empty() && body.front() == ' ') {
            body.erase(0, 1);
        }
        std::vector<std::pair<std::string, std::string>> list;
        // A given origin becomes the Referer with a slash added; without one, the current Source
        // is used.
        list.emplace_back("Referer", origin.empty() ? Utf8(Source.c_str()) : origin + "/");
        if (!origin.empty()) {
            list.emplace_back("Origin", origin);
        }
        if (command == "post") {
            list.emplace_back("Content-Type", "text/plain;charset=UTF-8");
        }
        Request(command == "get" ? "GET" : "POST", uri, NewHeaders(list), body,
                command == "get" ? COREWEBVIEW2_WEB_RESOURCE_CONTEXT_FETCH
                                 : COREWEBVIEW2_WEB_RESOURCE_CONTEXT_XML_HTTP_REQUEST,
                next);
    } else if (command == "navigate") {
        std::string uri;
        words >> uri;
        Navigate(Wide(uri), true, next);
    } else if (command == "close-request") {
        Raise(kWindowCloseRequested, nullptr);
        next();
    } else if (command == "script-answer") {
        std::string json;
        std::getline(words, json);
        // substr(1) drops the single space after the command word. An empty rest of line sets an
        // empty answer.
        ScriptAnswer = Wide(json.empty() ? json : json.substr(1));
        next();
    } else if (command == "open") {
        std::string uri, size;
        words >> uri >> size;
        UINT32 width = 0;
        UINT32 height = 0;
        // A size of the form WxH, such as 800x600, gives width 800 and height 600. Without an 'x',
        // both stay 0, which means no size.
        if (const auto x = size.find('x'); x != std::string::npos) {
            width = static_cast<UINT32>(std::stoul(size.substr(0, x)));
            height = static_cast<UINT32>(std::stoul(size.substr(x + 1)));
        }
        OpenWindow(Wide(uri), width, height, next);
    } else if (command == "quit") {
        // The close goes to the root ancestor of the view's parent, that is, the host's top-level
        // window.
        PostMessageW(GetAncestor(Parent, GA_ROOT), WM_CLOSE, 0, 0);
        next();
    } else {
        Log("unknown-command " + command);
        next();
    }
}

// The engine's answer to window.open: a view that the host hands back loads the page; without
// one, a handled request opens nothing, and an unhandled one a window of the engine's own.
void TView::OpenWindow(const std::wstring& uri, UINT32 width, UINT32 height,
                       std::function<void()> done) {
    // The arguments start with one reference, which finish releases on both paths.
    TNewWindowArgs* args = NewNewWindowArgs(uri, width, height);
    // The next command waits until the new view has its page.
    auto finish = [args, uri, done] {
        // The cast presumes the host handed back a view made by this DLL's controller.
        auto* view = static_cast<TView*>(args->NewWindow);
        if (view != nullptr) {
            Log("new-window view " + Utf8(uri.c_str()));
            // This reference keeps the new view alive until its navigation's done runs, where it
            // is released.
            AddRefAny(view);
            // The navigation is not user-initiated, so the new page's first request carries no
            // Referer.
            view->Navigate(uri, false, [view, done] {
                ReleaseAny(view);
                done();
            });
        } else {
            Log(std::string("new-window ") + (args->Handled ? "handled " : "engine ") +
                Utf8(uri.c_str()));
            done();
        }
        // Releases the creation reference. When the host kept no reference of its own, the
        // arguments are destroyed here.
        ReleaseAny(args);
    };
    Raise(kNewWindowRequested, args);
    // Same pattern as Request: an open deferral moves finish to Complete.
    if (args->Deferral != nullptr && !args->Deferral->Done) {
        args->Deferral->Completed = finish;
        return;
    }
    finish();
}

// Returns S_OK before any event. The navigation runs later from the message loop, so the host's
// handlers never run inside its own Navigate call.
HRESULT STDMETHODCALLTYPE ViewNavigate(TView* self, LPCWSTR uri) {
    if (!OnUiThread("Navigate")) {
        return RPC_E_WRONG_THREAD;
    }
    if (uri == nullptr) {
        return E_INVALIDARG;
    }
    Log("navigate-call " + Utf8(uri));
    // This reference keeps the view alive until the navigation's done runs; the closed path
    // releases it at once.
    AddRefAny(self);
    // The URI is copied, because the host's string is only promised for the duration of the call.
    Post([self, target = std::wstring(uri)] {
        if (self->Closed) {
            ReleaseAny(self);
            return;
        }
        // The script starts once the host's first page has been answered.
        self->Navigate(target, false, [self] {
            // Only the first finished navigation starts the script. Later navigations, including
            // script-driven ones, skip this.
            if (!self->FirstPageDone) {
                self->FirstPageDone = true;
                Log("first-page-done");
                // Posted, so the first command runs after this done has returned and the view's
                // reference is dropped.
                Post([self] { self->NextCommand(); });
            }
            ReleaseAny(self);
        });
    });
    return S_OK;
}

// The address the last uncancelled navigation reached.
HRESULT STDMETHODCALLTYPE ViewSource(TView* self, LPWSTR* uri) {
    if (!OnUiThread("get_Source")) {
        return RPC_E_WRONG_THREAD;
    }
    return GiveString(self->Source, uri);
}

// The context goes into the log only; Filters stores just the pattern.
HRESULT STDMETHODCALLTYPE ViewAddFilter(TView* self, LPCWSTR uri,
                                        COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
    if (!OnUiThread("AddWebResourceRequestedFilter")) {
        return RPC_E_WRONG_THREAD;
    }
    Log("filter " + Utf8(uri) + " context=" + std::to_string(context));
    self->Filters.push_back(Utf8(uri));
    return S_OK;
}

HRESULT STDMETHODCALLTYPE
ViewAddFilterWithKinds(TView* self, LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context,
                       COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS kinds) {
    if (!OnUiThread("AddWebResourceRequestedFilterWithRequestSourceKinds")) {
        return RPC_E_WRONG_THREAD;
    }
    Log("filter " + Utf8(uri) + " context=" + std::to_string(context) +
        " kinds=" + std::to_string(kinds));
    // The kinds are logged and otherwise ignored, like the context.
    self->Filters.push_back(Utf8(uri));
    return S_OK;
}

// The log line gives the script's byte count plus a marker for each of two texts it contains: "
// bridge" and " placeholder-left". The completion handler is called later with S_OK and an id of
// "1" for every script.
HRESULT STDMETHODCALLTYPE ViewAddScript(TView*, LPCWSTR script, void* handler) {
    if (!OnUiThread("AddScriptToExecuteOnDocumentCreated")) {
        return RPC_E_WRONG_THREAD;
    }
    const std::string text = Utf8(script);
    Log("document-script bytes=" + std::to_string(text.size()) +
        (text.find("/.quillmark-host/") != std::string::npos ? " bridge" : "") +
        (text.find("QUILLMARK_") != std::string::npos ? " placeholder-left" : ""));
    if (handler != nullptr) {
        AddRefAny(handler);
        Post([handler] {
            Invoke(handler, S_OK, static_cast<LPCWSTR>(L"1"));
            ReleaseAny(handler);
        });
    }
    return S_OK;
}

// The script's text only decides the answer. One that mentions appCanClose gets ScriptAnswer; any
// other gets the JSON null.
HRESULT STDMETHODCALLTYPE ViewExecuteScript(TView* self, LPCWSTR script, void* handler) {
    if (!OnUiThread("ExecuteScript")) {
        return RPC_E_WRONG_THREAD;
    }
    const std::string text = Utf8(script);
    const bool asksClose = text.find("appCanClose") != std::string::npos;
    Log(std::string("execute-script") + (asksClose ? " appCanClose" : ""));
    if (handler != nullptr) {
        AddRefAny(handler);
        // The answer is fixed when the call is made, so a later script-answer command changes no
        // answer that is already posted.
        const std::wstring answer = asksClose ? self->ScriptAnswer : L"null";
        Post([handler, answer] {
            Invoke(handler, S_OK, answer.c_str());
            Log("script-answered");
            ReleaseAny(handler);
        });
    }
    return S_OK;
}

// Only logs the kind; no dialog is shown.
HRESULT STDMETHODCALLTYPE ViewShowPrintUI(TView*, COREWEBVIEW2_PRINT_DIALOG_KIND kind) {
    Log("print-ui kind=" + std::to_string(kind));
    return S_OK;
}

// Carries no state; each setter only writes a log line.
struct TSettings : TObject {};

template <int TSetting> HRESULT STDMETHODCALLTYPE PutSetting(TSettings*, BOOL value) {
    // Indexed by TSetting, so the order here must match the PutSetting<N> numbers in ViewSettings.
    static const char* const names[] = {
        "IsScriptEnabled",       "IsWebMessageEnabled",  "AreDefaultScriptDialogsEnabled",
        "IsStatusBarEnabled",    "AreDevToolsEnabled",   "AreDefaultContextMenusEnabled",
        "AreHostObjectsAllowed", "IsZoomControlEnabled", "IsBuiltInErrorPageEnabled"};
    Log(std::string("setting ") + names[TSetting] + "=" + (value ? "1" : "0"));
    return S_OK;
}

// Each call makes a new settings object, and the caller gets its only reference. The setters log
// but remember nothing, so getters answer E_NOTIMPL.
HRESULT STDMETHODCALLTYPE ViewSettings(TView*, ICoreWebView2Settings** out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    static ICoreWebView2SettingsVtbl table = [] {
        ICoreWebView2SettingsVtbl t;
        SetUnknown(t);
        SET(t, put_IsScriptEnabled, PutSetting<0>);
        SET(t, put_IsWebMessageEnabled, PutSetting<1>);
        SET(t, put_AreDefaultScriptDialogsEnabled, PutSetting<2>);
        SET(t, put_IsStatusBarEnabled, PutSetting<3>);
        SET(t, put_AreDevToolsEnabled, PutSetting<4>);
        SET(t, put_AreDefaultContextMenusEnabled, PutSetting<5>);
        SET(t, put_AreHostObjectsAllowed, PutSetting<6>);
        SET(t, put_IsZoomControlEnabled, PutSetting<7>);
        SET(t, put_IsBuiltInErrorPageEnabled, PutSetting<8>);
        return t;
    }();
    auto* settings = new TSettings;
    Init(settings, &table, {&IID_ICoreWebView2Settings});
    *out = reinterpret_cast<ICoreWebView2Settings*>(settings);
    return S_OK;
}

// QueryInterface answers every one of these with the single view object.
const IID* const kViewIids[] = {
    &IID_ICoreWebView2,    &IID_ICoreWebView2_2,  &IID_ICoreWebView2_3,  &IID_ICoreWebView2_4,
    &IID_ICoreWebView2_5,  &IID_ICoreWebView2_6,  &IID_ICoreWebView2_7,  &IID_ICoreWebView2_8,
    &IID_ICoreWebView2_9,  &IID_ICoreWebView2_10, &IID_ICoreWebView2_11, &IID_ICoreWebView2_12,
    &IID_ICoreWebView2_13, &IID_ICoreWebView2_14, &IID_ICoreWebView2_15, &IID_ICoreWebView2_16,
    &IID_ICoreWebView2_17, &IID_ICoreWebView2_18, &IID_ICoreWebView2_19, &IID_ICoreWebView2_20,
    &IID_ICoreWebView2_21, &IID_ICoreWebView2_22,
};

TView* NewView(TEnvironment* environment, HWND parent) {
    // Up to ICoreWebView2_22: a runtime of about version 124.
    static ICoreWebView2_22Vtbl table = [] {
        ICoreWebView2_22Vtbl t;
        SetUnknown(t);
        SET(t, get_Settings, ViewSettings);
        SET(t, get_Source, ViewSource);
        SET(t, Navigate, ViewNavigate);
        SET(t, add_NavigationStarting, AddHandler<kNavigationStarting>);
        SET(t, remove_NavigationStarting, RemoveHandler<kNavigationStarting>);
        SET(t, add_SourceChanged, AddHandler<kSourceChanged>);
        SET(t, remove_SourceChanged, RemoveHandler<kSourceChanged>);
        SET(t, add_NavigationCompleted, AddHandler<kNavigationCompleted>);
        SET(t, remove_NavigationCompleted, RemoveHandler<kNavigationCompleted>);
        SET(t, add_ContentLoading, AddHandler<kContentLoading>);
        SET(t, remove_ContentLoading, RemoveHandler<kContentLoading>);
        SET(t, add_WebResourceRequested, AddHandler<kWebResourceRequested>);
        SET(t, remove_WebResourceRequested, RemoveHandler<kWebResourceRequested>);
        SET(t, add_WindowCloseRequested, AddHandler<kWindowCloseRequested>);
        SET(t, remove_WindowCloseRequested, RemoveHandler<kWindowCloseRequested>);
        SET(t, add_NewWindowRequested, AddHandler<kNewWindowRequested>);
        SET(t, remove_NewWindowRequested, RemoveHandler<kNewWindowRequested>);
        SET(t, add_DocumentTitleChanged, AddHandler<kDocumentTitleChanged>);
        SET(t, remove_DocumentTitleChanged, RemoveHandler<kDocumentTitleChanged>);
        SET(t, AddWebResourceRequestedFilter, ViewAddFilter);
        SET(t, AddScriptToExecuteOnDocumentCreated, ViewAddScript);
        SET(t, ExecuteScript, ViewExecuteScript);
        SET(t, ShowPrintUI, ViewShowPrintUI);
        SET(t, AddWebResourceRequestedFilterWithRequestSourceKinds, ViewAddFilterWithKinds);
        return t;
    }();
    auto* view = new TView;
    // The IID array is copied into the view's own list.
    Init(view, &table, std::vector<const IID*>(std::begin(kViewIids), std::end(kViewIids)));
    view->Environment = environment;
    view->Parent = parent;
    // Drops the reference held for every handler still registered on any event.
    view->Destroy = [](TObject* o) {
        auto* v = static_cast<TView*>(o);
        for (auto& handlers : v->Handlers) {
            for (auto& [token, handler] : handlers.ByToken) {
                ReleaseAny(handler);
            }
        }
        delete v;
    };
    // The script is the first page's: a window that a page opens plays none.
    static bool scriptRead = false;
    std::ifstream script;
    // exchange returns the old flag and sets it, so only the first view made in the process opens
    // the script file.
    if (!std::exchange(scriptRead, true)) {
        script.open(std::filesystem::path(Wide(Variable("QM_FAKE_WEBVIEW2_SCRIPT"))));
    }
    // A file that did not open adds no lines. Trailing CRs are trimmed, and empty lines and lines
    // starting with '#' are skipped.
    for (std::string line; script.is_open() && std::getline(script, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty() && line.front() != '#') {
            view->Script.push_back(line);
        }
    }
    return view;
}

// ---- The controller ------------------------------------------------------------------------

struct TController : TObject {
    // An owned reference to the one view this controller made, released in Destroy.
    TView* View = nullptr;
    // Accelerator key handlers, each held by a reference until the controller is destroyed.
    THandlers Keys;
};

// Every call returns the same view with a new reference.
HRESULT STDMETHODCALLTYPE ControllerView(TController* self, ICoreWebView2** out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    AddRefAny(self->View);
    *out = reinterpret_cast<ICoreWebView2*>(self->View);
    return S_OK;
}

// Logs only the size. For example, a RECT of {10, 20, 810, 620} logs "bounds 800x600".
HRESULT STDMETHODCALLTYPE ControllerPutBounds(TController*, RECT bounds) {
    if (!OnUiThread("put_Bounds")) {
        return RPC_E_WRONG_THREAD;
    }
    Log("bounds " + std::to_string(bounds.right - bounds.left) + "x" +
        std::to_string(bounds.bottom - bounds.top));
    return S_OK;
}

// No thread check; only logs.
HRESULT STDMETHODCALLTYPE ControllerPutVisible(TController*, BOOL visible) {
    Log(std::string("visible ") + (visible ? "1" : "0"));
    return S_OK;
}

// Accepts every reason and does nothing.
HRESULT STDMETHODCALLTYPE ControllerMoveFocus(TController*, COREWEBVIEW2_MOVE_FOCUS_REASON) {
    return S_OK;
}

HRESULT STDMETHODCALLTYPE ControllerAddKeys(TController* self, void* handler,
                                            EventRegistrationToken* token) {
    if (handler == nullptr || token == nullptr) {
        return E_POINTER;
    }
    AddRefAny(handler);
    token->value = self->Keys.Next++;
    self->Keys.ByToken[token->value] = handler;
    return S_OK;
}

// Marks the view closed, which stops its script and any navigation still posted. The view stays
// alive until its last reference goes.
HRESULT STDMETHODCALLTYPE ControllerClose(TController* self) {
    if (!OnUiThread("Close")) {
        return RPC_E_WRONG_THREAD;
    }
    Log("controller-closed");
    if (self->View != nullptr) {
        self->View->Closed = true;
    }
    return S_OK;
}

// Each controller makes its own view, so each view gets its parent from its own controller.
TController* NewController(TEnvironment* environment, HWND parent) {
    static ICoreWebView2ControllerVtbl table = [] {
        ICoreWebView2ControllerVtbl t;
        SetUnknown(t);
        SET(t, get_CoreWebView2, ControllerView);
        SET(t, put_Bounds, ControllerPutBounds);
        SET(t, put_IsVisible, ControllerPutVisible);
        SET(t, MoveFocus, ControllerMoveFocus);
        SET(t, add_AcceleratorKeyPressed, ControllerAddKeys);
        SET(t, Close, ControllerClose);
        return t;
    }();
    auto* controller = new TController;
    Init(controller, &table, {&IID_ICoreWebView2Controller});
    controller->View = NewView(environment, parent);
    controller->Destroy = [](TObject* o) {
        auto* c = static_cast<TController*>(o);
        for (auto& [token, handler] : c->Keys.ByToken) {
            ReleaseAny(handler);
        }
        ReleaseAny(c->View);
        delete c;
    };
    return controller;
}

// ---- The environment -----------------------------------------------------------------------

struct TEnvironment : TObject {};

// Logs whether the parent is a window, then its client size and the root window's title. The
// controller is made and handed to the host later, from the message loop.
HRESULT STDMETHODCALLTYPE EnvironmentCreateController(TEnvironment* self, HWND parent,
                                                      void* handler) {
    if (!OnUiThread("CreateCoreWebView2Controller")) {
        return RPC_E_WRONG_THREAD;
    }
    if (handler == nullptr) {
        return E_POINTER;
    }
    Log(std::string("controller parent=") + (IsWindow(parent) ? "window" : "none"));
    if (IsWindow(parent)) {
        wchar_t title[256] = L"";
        // The title is read into 256 wide characters and cut off beyond that.
        GetWindowTextW(GetAncestor(parent, GA_ROOT), title, 256);
        RECT client{};
        GetClientRect(parent, &client);
        Log("controller-window client=" + std::to_string(client.right - client.left) + "x" +
            std::to_string(client.bottom - client.top) + " title=" + Utf8(title));
    }
    AddRefAny(handler);
    Post([self, parent, handler] {
        TController* controller = NewController(self, parent);
        Invoke(handler, S_OK, static_cast<void*>(controller));
        // The creation reference is released after Invoke, so the host must AddRef the controller
        // in its handler to keep it.
        ReleaseAny(controller);
        ReleaseAny(handler);
    });
    return S_OK;
}

// The caller gets the response's only reference.
HRESULT STDMETHODCALLTYPE EnvironmentCreateResponse(TEnvironment*, IStream* content, int status,
                                                    LPCWSTR reason, LPCWSTR headers,
                                                    ICoreWebView2WebResourceResponse** out) {
    if (!OnUiThread("CreateWebResourceResponse")) {
        return RPC_E_WRONG_THREAD;
    }
    if (out == nullptr) {
        return E_POINTER;
    }
    *out = reinterpret_cast<ICoreWebView2WebResourceResponse*>(
        NewResponse(content, status, reason, headers));
    return S_OK;
}

// Every call returns this same version text as a new COM string.
HRESULT STDMETHODCALLTYPE EnvironmentVersion(TEnvironment*, LPWSTR* version) {
    return GiveString(L"120.0.2210.91", version);
}

// Holds no state of its own; the three methods set below are the only ones that do anything.
TEnvironment* NewEnvironment() {
    static ICoreWebView2EnvironmentVtbl table = [] {
        ICoreWebView2EnvironmentVtbl t;
        SetUnknown(t);
        SET(t, CreateCoreWebView2Controller, EnvironmentCreateController);
        SET(t, CreateWebResourceResponse, EnvironmentCreateResponse);
        SET(t, get_BrowserVersionString, EnvironmentVersion);
        return t;
    }();
    auto* environment = new TEnvironment;
    Init(environment, &table, {&IID_ICoreWebView2Environment});
    return environment;
}

// What the host asked for, as the log's lines.
void LogOptions(IUnknown* unknown) {
    // Missing options, or options without ICoreWebView2EnvironmentOptions, give "options none" and
    // end the logging. No scheme line is written then.
    ICoreWebView2EnvironmentOptions* options = nullptr;
    if (unknown == nullptr ||
        FAILED(unknown->lpVtbl->QueryInterface(unknown, IID_ICoreWebView2EnvironmentOptions,
                                               reinterpret_cast<void**>(&options)))) {
        Log("options none");
        return;
    }
    LPWSTR arguments = nullptr;
    LPWSTR language = nullptr;
    LPWSTR target = nullptr;
    options->lpVtbl->get_AdditionalBrowserArguments(options, &arguments);
    options->lpVtbl->get_Language(options, &language);
    options->lpVtbl->get_TargetCompatibleBrowserVersion(options, &target);
    // Utf8 turns a getter's null or failed string into an empty field, so the line keeps its
    // shape.
    Log("options arguments=" + Utf8(arguments) + " language=" + Utf8(language) +
        " target=" + Utf8(target));
    // Getter strings are COM task memory owned by the receiver, so each is freed here; freeing
    // null does nothing.
    CoTaskMemFree(arguments);
    CoTaskMemFree(language);
    CoTaskMemFree(target);
    options->lpVtbl->Release(options);

    // Custom schemes come from a later options interface. Options without it log "schemes none".
    ICoreWebView2EnvironmentOptions4* options4 = nullptr;
    if (FAILED(unknown->lpVtbl->QueryInterface(unknown, IID_ICoreWebView2EnvironmentOptions4,
                                               reinterpret_cast<void**>(&options4)))) {
        Log("schemes none");
        return;
    }
    UINT32 count = 0;
    ICoreWebView2CustomSchemeRegistration** schemes = nullptr;
    // On success, the array and each registration in it belong to the receiver. Each registration
    // is released and the array is freed afterwards.
    if (SUCCEEDED(options4->lpVtbl->GetCustomSchemeRegistrations(options4, &count, &schemes))) {
        for (UINT32 i = 0; i < count; ++i) {
            ICoreWebView2CustomSchemeRegistration* scheme = schemes[i];
            LPWSTR name = nullptr;
            BOOL secure = FALSE;
            BOOL authority = FALSE;
            UINT32 originCount = 0;
            LPWSTR* origins = nullptr;
            scheme->lpVtbl->get_SchemeName(scheme, &name);
            scheme->lpVtbl->get_TreatAsSecure(scheme, &secure);
            scheme->lpVtbl->get_HasAuthorityComponent(scheme, &authority);
            scheme->lpVtbl->GetAllowedOrigins(scheme, &originCount, &origins);
            std::string allowed;
            for (UINT32 j = 0; j < originCount; ++j) {
                // Allowed origins are joined with commas, each freed once copied. For example, two
                // origins give "origins=a,b".
                allowed += (j ? "," : "") + Utf8(origins[j]);
                CoTaskMemFree(origins[j]);
            }
            CoTaskMemFree(origins);
            Log("scheme " + Utf8(name) + " secure=" + (secure ? "1" : "0") +
                " authority=" + (authority ? "1" : "0") + " origins=" + allowed);
            CoTaskMemFree(name);
            scheme->lpVtbl->Release(scheme);
        }
        CoTaskMemFree(schemes);
    }
    options4->lpVtbl->Release(options4);
}

} // namespace

// The call that the SDK's loader makes into the runtime's DLL.
extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE
    CreateWebViewEnvironmentWithOptionsInternal(
        bool checkRunningInstance, int runtimeType, PCWSTR userDataFolder, IUnknown* options,
        ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    // Checks the handler before anything else, so a null handler leaves UiThread and Poster
    // untouched.
    if (handler == nullptr) {
        return E_POINTER;
    }
    // The calling thread becomes the engine's thread: every OnUiThread check compares against it,
    // and Poster's messages are pumped by it.
    UiThread = GetCurrentThreadId();
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = PosterProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"QuillmarkFakeWebView2";
    RegisterClassW(&windowClass);
    // HWND_MESSAGE makes a window that is never shown and only receives messages, which is all
    // Post needs.
    Poster = CreateWindowExW(0, windowClass.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                             nullptr, windowClass.hInstance, nullptr);
    Log(std::string("create runtime-type=") + std::to_string(runtimeType) + " check-running=" +
        (checkRunningInstance ? "1" : "0") + " user-data=" + Utf8(userDataFolder));
    LogOptions(options);
    AddRefAny(handler);
    // The environment reaches the host only after this call returns and its thread pumps messages,
    // as with the real asynchronous creation.
    Post([handler] {
        TEnvironment* environment = NewEnvironment();
        Invoke(static_cast<void*>(handler), S_OK, static_cast<void*>(environment));
        // The creation reference is dropped after Invoke, so the environment lives only as long as
        // the host holds it.
        ReleaseAny(environment);
        ReleaseAny(handler);
    });
    return S_OK;
}

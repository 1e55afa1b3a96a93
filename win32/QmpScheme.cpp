/*
 * Serves the qmp: scheme for a WebView2 view by answering its WebResourceRequested events. Each
 * request is described, routed by Runtime::RouteQmpRequest and deferred. Refused requests are
 * answered at once. Bridge calls run later on the UI thread through PostToUi. Content is started
 * on a detached worker thread, and its answer is posted back to the UI thread. Respond turns a
 * TQmpAnswer into an engine response and completes the deferral. PendingStarts counts workers
 * whose answers have not yet been delivered, so that FinishPendingQmpStarts can pump messages
 * until every one has posted back.
 */
#include "win32/QmpScheme.h"

#include "runtime/QmpRequest.h"
#include "shared/Text.h"
#include "win32/BrowserForm.h"
#include "win32/ReaderStream.h"
#include "win32/UiQueue.h"

#include <windows.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

namespace Quillmark::Win32 {

// The content protocol of the process (QmpContentStart.cpp).
Runtime::TQmpAnswer StartProcessQmpContent(const Runtime::TQmpRouting& routing);

namespace {

// Raised on the engine's thread before a worker starts, and lowered in the posted callback, so it
// drops only once the answer has been delivered.
std::atomic<int> PendingStarts{0};

std::string Utf8(const std::u16string& text) {
    return Shared::Utf16ToUtf8(text);
}

std::optional<std::string> Header(ICoreWebView2HttpRequestHeaders* headers, const wchar_t* name) {
    BOOL present = FALSE;
    // A missing header gives nullopt, which is different from a header that is present but empty.
    if (headers == nullptr || FAILED(headers->Contains(name, &present)) || !present) {
        return std::nullopt;
    }
    LPWSTR value = nullptr;
    if (FAILED(headers->GetHeader(name, &value))) {
        return std::nullopt;
    }
    return Utf8(TakeCoString(value));
}

// Reads in 64 KiB chunks until a read fails or returns no bytes. Bytes read before a failure are
// kept. A null stream gives an empty body.
std::string ReadAll(IStream* stream) {
    std::string body;
    if (stream == nullptr) {
        return body;
    }
    char buffer[1 << 16];
    for (;;) {
        ULONG read = 0;
        const HRESULT result = stream->Read(buffer, sizeof buffer, &read);
        body.append(buffer, read);
        if (FAILED(result) || read == 0) {
            break;
        }
    }
    return body;
}

// The shared state of one deferred answer; touched on this thread only.
struct TPending {
    TComPtr<ICoreWebView2Environment> Environment;
    TComPtr<ICoreWebView2WebResourceRequestedEventArgs> Args;
    TComPtr<ICoreWebView2Deferral> Deferral;
};

void Respond(const TPending& pending, Runtime::TQmpAnswer answer) {
    // A refused answer gets no content and a 404 "Not Found". A reader answer is streamed, and any
    // other answer is sent from its buffered body. The reason text is "OK" for 200 and "Error" for
    // any other status.
    const bool refused = answer.Kind == Runtime::TQmpAnswerKind::Refused;
    TComPtr<IStream> content;
    if (answer.Reader) {
        content = NewReaderStream(std::move(answer.Reader));
    } else if (!refused) {
        content = NewMemoryStream(answer.Body);
    }
    // Content without headers goes without a type: the engine sniffs, as the protocol expects.
    std::u16string headers;
    for (const auto& header : answer.Headers) {
        // Each header becomes one CRLF-ended line, for example "Content-Type: text/html\r\n".
        headers += Shared::Utf8ToUtf16(header.Name + ": " + header.Value + "\r\n");
    }
    const wchar_t* reason = refused ? L"Not Found" : answer.Status == 200 ? L"OK" : L"Error";
    TComPtr<ICoreWebView2WebResourceResponse> response;
    if (SUCCEEDED(pending.Environment->CreateWebResourceResponse(
            content.Get(), refused ? 404 : answer.Status, reason, Wide(headers), response.Put()))) {
        pending.Args->put_Response(response.Get());
    }
    // The deferral is completed even if no response could be made, so the request does not stay
    // pending.
    pending.Deferral->Complete();
}

HRESULT OnRequest(ICoreWebView2Environment* environment, const TQmpView& source,
                  ICoreWebView2WebResourceRequestedEventArgs* args) {
    TComPtr<ICoreWebView2WebResourceRequest> request;
    // Without a request there is nothing to answer, and returning without a deferral leaves the
    // engine to its default handling.
    if (FAILED(args->get_Request(request.Put())) || !request) {
        return S_OK;
    }
    LPWSTR uri = nullptr;
    LPWSTR method = nullptr;
    request->get_Uri(&uri);
    request->get_Method(&method);
    TComPtr<ICoreWebView2HttpRequestHeaders> headers;
    request->get_Headers(headers.Put());

    Runtime::TQmpRequest described;
    described.Url = Utf8(TakeCoString(uri));
    described.Method = Utf8(TakeCoString(method));
    described.ViewUri = source.DocumentUri();
    described.Origin = Header(headers.Get(), L"Origin");
    described.Referer = Header(headers.Get(), L"Referer");
    Runtime::TQmpRouting routing = Runtime::RouteQmpRequest(described);

    auto pending = std::make_shared<TPending>();
    pending->Environment = environment;
    pending->Args = args;
    // A deferral is taken before any delayed work. Without it, the engine would finish the request
    // as soon as this handler returns.
    if (FAILED(args->GetDeferral(pending->Deferral.Put())) || !pending->Deferral) {
        return S_OK;
    }
    switch (routing.Route) {
    case Runtime::TQmpRoute::Refused:
        Respond(*pending, {});
        break;
    case Runtime::TQmpRoute::Bridge: {
        TComPtr<IStream> content;
        // The body is read now, during the event. It is held in a shared_ptr so that the posted
        // lambda stays copyable, and it is moved out once when the bridge asks for it.
        request->get_Content(content.Put());
        // The call may show a message box or start a program: not inside the engine's event.
        PostToUi([pending, routing, target = source.Target,
                  body = std::make_shared<std::string>(ReadAll(content.Get()))] {
            Respond(*pending, Runtime::AnswerQmpBridge(routing, target(),
                                                       [body] { return std::move(*body); }));
        });
        break;
    }
    case Runtime::TQmpRoute::Content:
        // The counter is raised before the thread starts. FinishPendingQmpStarts therefore also
        // waits for a worker that has not yet begun.
        ++PendingStarts;
        std::thread([pending, routing = std::move(routing)] {
            // The answer is held in a shared_ptr so that the posted lambda can be copied while the
            // answer is still moved out once.
            auto answer = std::make_shared<Runtime::TQmpAnswer>(StartProcessQmpContent(routing));
            PostToUi([pending, answer] {
                --PendingStarts;
                Respond(*pending, std::move(*answer));
            });
        }).detach();
        break;
    }
    return S_OK;
}

} // namespace

// Tries ICoreWebView2_22 so that requests from every source kind are filtered. It falls back to
// the older filter when that interface is absent or the call fails. The registration token is not
// kept, so the handler stays for the view's lifetime.
void ServeQmpScheme(ICoreWebView2* view, ICoreWebView2Environment* environment, TQmpView source) {
    // Requests of frames too, where the runtime tells them apart.
    const auto view22 = TComPtr<ICoreWebView2>(view).As<ICoreWebView2_22>(IID_ICoreWebView2_22);
    if (!view22 || FAILED(view22->AddWebResourceRequestedFilterWithRequestSourceKinds(
                       L"qmp:*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL,
                       COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_ALL))) {
        view->AddWebResourceRequestedFilter(L"qmp:*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    }
    // The handler holds its own reference to the environment and a copy of source, so both outlive
    // the caller's arguments.
    TComPtr<ICoreWebView2Environment> keptEnvironment(environment);
    auto handler = MakeHandler<ICoreWebView2WebResourceRequestedEventHandler>(
        IID_ICoreWebView2WebResourceRequestedEventHandler,
        [keptEnvironment, source](ICoreWebView2*,
                                  ICoreWebView2WebResourceRequestedEventArgs* args) {
            return args ? OnRequest(keptEnvironment.Get(), source, args) : E_INVALIDARG;
        });
    EventRegistrationToken token{};
    view->add_WebResourceRequested(handler.Get(), &token);
}

// Pumps this thread's messages so that the posted answers run and lower the count. It also stops
// on WM_QUIT or an error from GetMessageW.
void FinishPendingQmpStarts() {
    MSG message{};
    while (PendingStarts > 0 && GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

} // namespace Quillmark::Win32

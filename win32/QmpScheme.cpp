#include "win32/QmpScheme.h"

#include "shared/BrowserForm.h"
#include "shared/DocumentTrust.h"
#include "shared/ExternalBridge.h"
#include "shared/ProtocolClient.h"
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
std::unique_ptr<Shared::TProtocolReader> StartProcessQmpContent(std::u16string_view url);

namespace {

std::atomic<int> PendingStarts{0};

std::string Utf8(const std::u16string& text) {
    return Shared::Utf16ToUtf8(text);
}

std::optional<std::string> Header(ICoreWebView2HttpRequestHeaders* headers, const wchar_t* name) {
    BOOL present = FALSE;
    if (headers == nullptr || FAILED(headers->Contains(name, &present)) || !present) {
        return std::nullopt;
    }
    LPWSTR value = nullptr;
    if (FAILED(headers->GetHeader(name, &value))) {
        return std::nullopt;
    }
    return Utf8(TakeCoString(value));
}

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

// What a request is answered with: not found, a bridge answer, or the content's reader.
struct TAnswer {
    int Status = 404;
    std::string Body;
    std::unique_ptr<Shared::TProtocolReader> Reader;
};

void Respond(const TPending& pending, TAnswer answer) {
    TComPtr<IStream> content;
    const wchar_t* status = L"OK";
    const wchar_t* headers = L"";
    if (answer.Reader) {
        // No content type: the engine sniffs, as the protocol expects of its engine.
        content = NewReaderStream(std::move(answer.Reader));
    } else if (answer.Status == 404) {
        status = L"Not Found";
    } else {
        content = NewMemoryStream(answer.Body);
        headers = L"Content-Type: text/plain; charset=utf-8";
        if (answer.Status != 200) {
            status = L"Internal Server Error";
        }
    }
    TComPtr<ICoreWebView2WebResourceResponse> response;
    if (SUCCEEDED(pending.Environment->CreateWebResourceResponse(
            content.Get(), answer.Status, status, headers, response.Put()))) {
        pending.Args->put_Response(response.Get());
    }
    pending.Deferral->Complete();
}

HRESULT OnRequest(ICoreWebView2Environment* environment, const TQmpView& source,
                  ICoreWebView2WebResourceRequestedEventArgs* args) {
    TComPtr<ICoreWebView2WebResourceRequest> request;
    if (FAILED(args->get_Request(request.Put())) || !request) {
        return S_OK;
    }
    LPWSTR uri = nullptr;
    LPWSTR method = nullptr;
    request->get_Uri(&uri);
    request->get_Method(&method);
    TComPtr<ICoreWebView2HttpRequestHeaders> headers;
    request->get_Headers(headers.Put());

    const std::string url = Utf8(TakeCoString(uri));
    const std::string verb = Utf8(TakeCoString(method));
    const std::string viewUri = source.DocumentUri();
    const auto origin = Header(headers.Get(), L"Origin");
    const auto referer = Header(headers.Get(), L"Referer");

    auto pending = std::make_shared<TPending>();
    pending->Environment = environment;
    pending->Args = args;
    if (FAILED(args->GetDeferral(pending->Deferral.Put())) || !pending->Deferral) {
        return S_OK;
    }
    // A stranger's document gets nothing of the publication, bridge included.
    const auto asView = [](const std::optional<std::string>& text) {
        return text ? std::optional<std::string_view>(*text) : std::nullopt;
    };
    if (!Shared::IsPublicationDocument({viewUri, asView(origin), asView(referer)})) {
        Respond(*pending, {});
        return S_OK;
    }
    const auto bridge = Shared::ParseBridgeUrl(url);
    if (bridge.Kind != Shared::TBridgeRequestKind::None) {
        const bool trusted = verb == "POST" && bridge.Kind != Shared::TBridgeRequestKind::Unknown &&
                             Shared::IsTrustedBridgeRequest(viewUri, origin, url);
        if (!trusted) {
            Respond(*pending, {});
            return S_OK;
        }
        TComPtr<IStream> content;
        request->get_Content(content.Put());
        // The call may show a message box or start a program: not inside the engine's event.
        PostToUi([pending, bridge, target = source.Target,
                  body = std::make_shared<std::string>(ReadAll(content.Get()))] {
            TBrowserForm* form = target();
            if (form == nullptr) {
                Respond(*pending, {});
                return;
            }
            auto answer = form->AnswerBridgeRequest(bridge, std::move(*body));
            Respond(*pending, {answer.Status, std::move(answer.Body), nullptr});
        });
        return S_OK;
    }
    ++PendingStarts;
    std::thread([pending, contentUrl = Shared::DecodeUtf8Escapes(Shared::Utf8ToUtf16(url))] {
        auto reader = std::make_shared<std::unique_ptr<Shared::TProtocolReader>>(
            StartProcessQmpContent(contentUrl));
        PostToUi([pending, reader] {
            --PendingStarts;
            TAnswer answer;
            if (*reader) {
                answer.Status = 200;
                answer.Reader = std::move(*reader);
            }
            Respond(*pending, std::move(answer));
        });
    }).detach();
    return S_OK;
}

} // namespace

void ServeQmpScheme(ICoreWebView2* view, ICoreWebView2Environment* environment, TQmpView source) {
    // Requests of frames too, where the runtime tells them apart.
    const auto view22 = TComPtr<ICoreWebView2>(view).As<ICoreWebView2_22>(IID_ICoreWebView2_22);
    if (!view22 || FAILED(view22->AddWebResourceRequestedFilterWithRequestSourceKinds(
                       L"qmp:*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL,
                       COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_ALL))) {
        view->AddWebResourceRequestedFilter(L"qmp:*", COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    }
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

void FinishPendingQmpStarts() {
    MSG message{};
    while (PendingStarts > 0 && GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

} // namespace Quillmark::Win32

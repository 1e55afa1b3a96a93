#include "gtk/QmpScheme.h"

#include "gtk/BrowserEngine.h"
#include "gtk/BrowserForm.h"
#include "shared/BrowserForm.h"
#include "shared/ExternalBridge.h"
#include "shared/ProtocolClient.h"
#include "shared/Text.h"
#include "shared/UrlMoniker.h"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

namespace Quillmark::Gtk {

namespace {

void FinishNotFound(WebKitURISchemeRequest* request) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

GInputStream* StreamOf(std::string bytes) {
    auto* owned = new std::string(std::move(bytes));
    GBytes* data = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
        owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    g_bytes_unref(data);
    return stream;
}

std::string ReadBody(WebKitURISchemeRequest* request) {
    std::string body;
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (!stream) {
        return body;
    }
    char buffer[16384];
    for (;;) {
        const gssize count = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
        if (count <= 0) {
            break;
        }
        body.append(buffer, static_cast<std::size_t>(count));
    }
    g_object_unref(stream);
    return body;
}

void FinishAnswer(WebKitURISchemeRequest* request, const Shared::TBridgeAnswer& answer) {
    const auto size = static_cast<gint64>(answer.Body.size());
    GInputStream* stream = StreamOf(answer.Body);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.Status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, "text/plain; charset=utf-8");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void AnswerBridge(WebKitURISchemeRequest* request, const Shared::TBridgeRequest& bridge,
                  const char* uri) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    TBrowserForm* form = view ? TBrowserEngine::Instance().FormOfView(view) : nullptr;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* originHeader = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    const char* viewUri = view ? webkit_web_view_get_uri(view) : nullptr;
    const bool trusted =
        form && method && g_ascii_strcasecmp(method, "POST") == 0 &&
        Shared::IsTrustedBridgeRequest(
            viewUri ? viewUri : "",
            originHeader ? std::optional<std::string>(originHeader) : std::nullopt, uri);
    if (!trusted || bridge.Kind == Shared::TBridgeRequestKind::Unknown) {
        FinishNotFound(request);
        return;
    }
    const std::string body = ReadBody(request);
    FinishAnswer(request, form->AnswerBridgeRequest(bridge, body));
}

void OnQmpRequest(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const auto bridge = Shared::ParseBridgeUrl(uri ? uri : "");
    if (bridge.Kind != Shared::TBridgeRequestKind::None) {
        AnswerBridge(request, bridge, uri);
        return;
    }
    const std::u16string url = Shared::DecodeUtf8Escapes(Shared::Utf8ToUtf16(uri ? uri : ""));
    auto content = Shared::ReadProtocolContent(Shared::ProcessInternetSession(), url);
    if (!content) {
        FinishNotFound(request);
        return;
    }
    const auto size = static_cast<gint64>(content->size());
    GInputStream* stream = StreamOf(std::move(*content));
    // No content type: WebKit sniffs, as the protocol expects of its engine.
    webkit_uri_scheme_request_finish(request, stream, size, nullptr);
    g_object_unref(stream);
}

} // namespace

void RegisterQmpScheme(WebKitWebContext* context) {
    webkit_web_context_register_uri_scheme(context, "qmp", OnQmpRequest, nullptr, nullptr);
}

} // namespace Quillmark::Gtk

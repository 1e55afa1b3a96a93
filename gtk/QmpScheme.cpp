#include "gtk/QmpScheme.h"

#include "gtk/BrowserEngine.h"
#include "gtk/BrowserForm.h"
#include "runtime/QmpRequest.h"
#include "shared/UrlMoniker.h"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (!stream) {
        return {};
    }
    // Bodies can be megabytes and their size is not told: they are read into a buffer kept for
    // the next one, and copied out once at their size.
    static std::string buffer(std::size_t{1} << 16, '\0');
    std::size_t size = 0;
    for (;;) {
        if (size == buffer.size()) {
            buffer.resize(buffer.size() * 2);
        }
        const gssize count = g_input_stream_read(stream, buffer.data() + size, buffer.size() - size,
                                                 nullptr, nullptr);
        if (count <= 0) {
            break;
        }
        size += static_cast<std::size_t>(count);
    }
    g_object_unref(stream);
    return buffer.substr(0, size);
}

// WebKit honours a content type on a custom scheme only as a header (fetch, module scripts and
// WebAssembly streaming read it there), so it goes there as well as to the response's own.
void SetHeaders(WebKitURISchemeResponse* response, const std::vector<Runtime::THttpHeader>& list) {
    SoupMessageHeaders* headers = nullptr;
    for (const auto& header : list) {
        if (g_ascii_strcasecmp(header.Name.c_str(), "Content-Type") == 0) {
            webkit_uri_scheme_response_set_content_type(response, header.Value.c_str());
        }
        if (headers == nullptr) {
            headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        }
        soup_message_headers_append(headers, header.Name.c_str(), header.Value.c_str());
    }
    if (headers != nullptr) {
        // The response takes the headers over.
        webkit_uri_scheme_response_set_http_headers(response, headers);
    }
}

void FinishAnswer(WebKitURISchemeRequest* request, Runtime::TQmpAnswer answer) {
    const auto size = static_cast<gint64>(answer.Size());
    GInputStream* stream = StreamOf(std::move(answer.Body));
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.Status), nullptr);
    SetHeaders(response, answer.Headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// A content answer as the engine reads it: each read asks the per-request object for the next
// piece, on the thread GIO reads on (a worker of its own for a stream that cannot be polled),
// so that the archive entry is decrypted and inflated as the engine takes it.
struct QmProtocolStream {
    GInputStream Parent;
    Shared::TProtocolReader* Reader;
};
struct QmProtocolStreamClass {
    GInputStreamClass ParentClass;
};

G_DEFINE_TYPE(QmProtocolStream, qm_protocol_stream, G_TYPE_INPUT_STREAM)

void DropReader(QmProtocolStream* self) {
    delete self->Reader;
    self->Reader = nullptr;
}

gssize ReadProtocolStream(GInputStream* stream, void* buffer, gsize count, GCancellable*,
                          GError**) {
    auto* self = reinterpret_cast<QmProtocolStream*>(stream);
    return self->Reader ? static_cast<gssize>(self->Reader->Read(buffer, count)) : 0;
}

gboolean CloseProtocolStream(GInputStream* stream, GCancellable*, GError**) {
    DropReader(reinterpret_cast<QmProtocolStream*>(stream));
    return TRUE;
}

void FinalizeProtocolStream(GObject* object) {
    DropReader(reinterpret_cast<QmProtocolStream*>(object));
    G_OBJECT_CLASS(qm_protocol_stream_parent_class)->finalize(object);
}

void qm_protocol_stream_class_init(QmProtocolStreamClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = FinalizeProtocolStream;
    G_INPUT_STREAM_CLASS(klass)->read_fn = ReadProtocolStream;
    G_INPUT_STREAM_CLASS(klass)->close_fn = CloseProtocolStream;
}

void qm_protocol_stream_init(QmProtocolStream* self) {
    self->Reader = nullptr;
}

// Requests started off the user-interface thread that have not reached their answer yet.
std::atomic<int> PendingStarts{0};

struct TContentJob {
    Runtime::TQmpRouting Routing;
    Runtime::TQmpAnswer Answer;
};

// On a worker: the request is handed to the scheme's thread and waits there only as long as the
// handler runs; templates are expanded and the first bytes read here, as the object's stream
// does its work when it is first asked for its size and bytes.
void StartContent(GTask* task, gpointer, gpointer data, GCancellable*) {
    auto* job = static_cast<TContentJob*>(data);
    job->Answer = Runtime::StartQmpContent(job->Routing, Shared::ProcessInternetSession());
    g_task_return_boolean(task, job->Answer.Kind == Runtime::TQmpAnswerKind::Content);
}

void FinishContent(GObject*, GAsyncResult* result, gpointer data) {
    auto* request = static_cast<WebKitURISchemeRequest*>(data);
    GTask* task = G_TASK(result);
    auto* job = static_cast<TContentJob*>(g_task_get_task_data(task));
    --PendingStarts;
    auto& answer = job->Answer;
    if (!g_task_propagate_boolean(task, nullptr) || !answer.Reader) {
        FinishNotFound(request);
        g_object_unref(request);
        return;
    }
    const auto size = static_cast<gint64>(answer.Size());
    auto* stream =
        static_cast<QmProtocolStream*>(g_object_new(qm_protocol_stream_get_type(), nullptr));
    stream->Reader = answer.Reader.release();
    if (answer.Status == 200 && answer.Headers.empty()) {
        webkit_uri_scheme_request_finish(request, G_INPUT_STREAM(stream), size, nullptr);
    } else {
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(G_INPUT_STREAM(stream), size);
        webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.Status), nullptr);
        SetHeaders(response, answer.Headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
    }
    g_object_unref(stream);
    g_object_unref(request);
}

std::optional<std::string> Header(SoupMessageHeaders* headers, const char* name) {
    const char* value = headers ? soup_message_headers_get_one(headers, name) : nullptr;
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void OnQmpRequest(WebKitURISchemeRequest* request, gpointer) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    const char* viewUri = view ? webkit_web_view_get_uri(view) : nullptr;
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    auto routing =
        Runtime::RouteQmpRequest({uri ? uri : "", method ? method : "", viewUri ? viewUri : "",
                                  Header(headers, "Origin"), Header(headers, "Referer")});
    switch (routing.Route) {
    case Runtime::TQmpRoute::Refused:
        FinishNotFound(request);
        return;
    case Runtime::TQmpRoute::Bridge: {
        TBrowserForm* form = view ? TBrowserEngine::Instance().FormOfView(view) : nullptr;
        auto answer =
            Runtime::AnswerQmpBridge(routing, form, [request] { return ReadBody(request); });
        if (answer.Kind == Runtime::TQmpAnswerKind::Refused) {
            FinishNotFound(request);
        } else {
            FinishAnswer(request, std::move(answer));
        }
        return;
    }
    case Runtime::TQmpRoute::Content:
        break;
    }
    auto* job = new TContentJob{std::move(routing), {}};
    ++PendingStarts;
    GTask* task = g_task_new(nullptr, nullptr, FinishContent, g_object_ref(request));
    g_task_set_task_data(task, job, [](gpointer data) { delete static_cast<TContentJob*>(data); });
    g_task_run_in_thread(task, StartContent);
    g_object_unref(task);
}

} // namespace

void RegisterQmpScheme(WebKitWebContext* context) {
    webkit_web_context_register_uri_scheme(context, "qmp", OnQmpRequest, nullptr, nullptr);
}

void FinishPendingQmpStarts() {
    while (PendingStarts > 0) {
        g_main_context_iteration(nullptr, TRUE);
    }
}

} // namespace Quillmark::Gtk

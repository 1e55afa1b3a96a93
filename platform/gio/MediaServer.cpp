#include "shared/MediaServer.h"

#include "shared/MediaRoute.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace Quillmark::Platform {

namespace {

// Big enough that the per-piece work is small beside decryption, small enough that a paused
// player holds little.
constexpr std::size_t kPieceSize = 256 * 1024;

// One answer's body, read piece by piece as the client takes the previous one. Pieces are
// read on GIO's worker threads: the first read far into an encrypted entry may decrypt for
// seconds, and the other answers (a sound beside a film) must go on meanwhile.
struct TBodyWriter {
    std::unique_ptr<Shared::TStream> Stream;
    std::uint64_t Remaining = 0;
    bool Ended = false;             // the message is done with: written, or its client went
    std::size_t* Reading = nullptr; // the server's count of reads under way
};
using TWriterRef = std::shared_ptr<TBodyWriter>;

// What a worker's read needs, and holds alive until its answer is back on the server's thread.
struct TPieceRead {
    TWriterRef Writer;
    SoupServerMessage* Message;
    ~TPieceRead() { g_object_unref(Message); }
};

void ReadPiece(GTask* task, gpointer, gpointer data, GCancellable*) {
    TBodyWriter& writer = *static_cast<TPieceRead*>(data)->Writer;
    const std::size_t want =
        writer.Remaining < kPieceSize ? static_cast<std::size_t>(writer.Remaining) : kPieceSize;
    auto* piece = static_cast<char*>(g_malloc(want));
    std::size_t got = 0;
    try {
        got = writer.Stream->Read(piece, want);
    } catch (...) {
        got = 0;
    }
    if (got == 0) {
        g_free(piece);
        g_task_return_pointer(task, nullptr, nullptr);
        return;
    }
    g_task_return_pointer(task, g_bytes_new_take(piece, got),
                          reinterpret_cast<GDestroyNotify>(g_bytes_unref));
}

void OnPieceRead(GObject*, GAsyncResult* result, gpointer) {
    GTask* task = G_TASK(result);
    auto* read = static_cast<TPieceRead*>(g_task_get_task_data(task));
    TBodyWriter& writer = *read->Writer;
    GBytes* piece = static_cast<GBytes*>(g_task_propagate_pointer(task, nullptr));
    --*writer.Reading;
    if (!writer.Ended) {
        SoupMessageBody* body = soup_server_message_get_response_body(read->Message);
        if (piece == nullptr) {
            // The entry ends before its size: the promised length cannot be kept, so the
            // connection goes rather than a body that passes for whole.
            writer.Remaining = 0;
            if (GSocket* socket = soup_server_message_get_socket(read->Message)) {
                g_socket_shutdown(socket, TRUE, TRUE, nullptr);
            }
            soup_message_body_complete(body);
        } else {
            writer.Remaining -= g_bytes_get_size(piece);
            soup_message_body_append_bytes(body, piece);
        }
        soup_server_message_unpause(read->Message);
    }
    if (piece != nullptr) {
        g_bytes_unref(piece);
    }
}

// The next piece, or the end of the body; the message waits meanwhile.
void WriteNextPiece(SoupServerMessage* message, const TWriterRef& writer) {
    if (writer->Remaining == 0) {
        soup_message_body_complete(soup_server_message_get_response_body(message));
        return;
    }
    soup_server_message_pause(message);
    GTask* task = g_task_new(nullptr, nullptr, OnPieceRead, nullptr);
    g_task_set_task_data(task, new TPieceRead{writer, SOUP_SERVER_MESSAGE(g_object_ref(message))},
                         [](gpointer data) { delete static_cast<TPieceRead*>(data); });
    ++*writer->Reading;
    g_task_run_in_thread(task, ReadPiece);
    g_object_unref(task);
}

void OnWroteChunk(SoupServerMessage* message, gpointer data) {
    WriteNextPiece(message, *static_cast<TWriterRef*>(data));
}

void OnFinished(SoupServerMessage*, gpointer data) {
    (*static_cast<TWriterRef*>(data))->Ended = true;
}

void FreeWriterRef(gpointer data, GClosure*) {
    delete static_cast<TWriterRef*>(data);
}

} // namespace

struct TMediaServer::TState {
    TOpener Opener;
    std::string Token;
    TMediaLimits Limits;
    std::thread Thread;
    GMainContext* Context = nullptr;
    GMainLoop* Loop = nullptr;
    std::mutex Mutex;
    std::condition_variable Ready;
    bool Started = false;
    std::string Error;
    std::uint16_t Port = 0;
    std::size_t Reading = 0; // on the server's thread only

    // The open connections, on the server's thread only. A connection waits from the moment
    // the server is ready for its next request until that request has come whole.
    struct TPeer {
        gint64 WaitingSince = 0; // monotonic microseconds; 0 while it is answered
    };
    std::map<GSocket*, TPeer> Peers; // each socket holds a reference

    void Run();
    void Handle(SoupServerMessage* message);
    void RequestStarted(SoupServerMessage* message);
    void RequestRead(SoupServerMessage* message);
    void RequestFinished(SoupServerMessage* message);
    void CloseIdle();
    void Forget(std::map<GSocket*, TPeer>::iterator peer, bool close);
};

// The server notices the end on its next read, and lets the connection go.
void TMediaServer::TState::Forget(std::map<GSocket*, TPeer>::iterator peer, bool close) {
    if (close) {
        g_socket_shutdown(peer->first, TRUE, TRUE, nullptr);
    }
    g_object_unref(peer->first);
    Peers.erase(peer);
}

void TMediaServer::TState::RequestStarted(SoupServerMessage* message) {
    GSocket* socket = soup_server_message_get_socket(message);
    if (socket == nullptr) {
        return;
    }
    const gint64 now = g_get_monotonic_time();
    if (const auto known = Peers.find(socket); known != Peers.end()) {
        known->second.WaitingSince = now;
        return;
    }
    CloseIdle();
    if (Peers.size() >= Limits.MaxConnections) {
        auto longest = Peers.end();
        for (auto peer = Peers.begin(); peer != Peers.end(); ++peer) {
            if (peer->second.WaitingSince != 0 &&
                (longest == Peers.end() ||
                 peer->second.WaitingSince < longest->second.WaitingSince)) {
                longest = peer;
            }
        }
        if (longest == Peers.end()) {
            // Every place is taken by an answer under way.
            g_socket_shutdown(socket, TRUE, TRUE, nullptr);
            return;
        }
        Forget(longest, true);
    }
    Peers.emplace(G_SOCKET(g_object_ref(socket)), TPeer{now});
}

void TMediaServer::TState::RequestRead(SoupServerMessage* message) {
    if (const auto peer = Peers.find(soup_server_message_get_socket(message));
        peer != Peers.end()) {
        peer->second.WaitingSince = 0;
    }
}

void TMediaServer::TState::RequestFinished(SoupServerMessage* message) {
    if (const auto peer = Peers.find(soup_server_message_get_socket(message));
        peer != Peers.end()) {
        peer->second.WaitingSince = g_get_monotonic_time();
    }
}

// Lets go of connections that have closed and closes those whose request is late.
void TMediaServer::TState::CloseIdle() {
    const gint64 deadline =
        g_get_monotonic_time() -
        std::chrono::duration_cast<std::chrono::microseconds>(Limits.HeadTimeout).count();
    for (auto peer = Peers.begin(); peer != Peers.end();) {
        const auto next = std::next(peer);
        if (g_socket_is_closed(peer->first)) {
            Forget(peer, false);
        } else if (peer->second.WaitingSince != 0 && peer->second.WaitingSince <= deadline) {
            Forget(peer, true);
        }
        peer = next;
    }
}

void TMediaServer::TState::Handle(SoupServerMessage* message) {
    GUri* uri = soup_server_message_get_uri(message);
    const char* path = uri ? g_uri_get_path(uri) : nullptr;
    // The server hands the path over decoded; the opener gets it escaped again, as the content
    // protocol gets its request text, so that both decode it the same way.
    gchar* escaped =
        g_uri_escape_string(path ? path : "", G_URI_RESERVED_CHARS_ALLOWED_IN_PATH, FALSE);
    const auto request = Shared::MediaRequestOfPath(escaped, Token);
    g_free(escaped);
    if (!request) {
        soup_server_message_set_status(message, SOUP_STATUS_NOT_FOUND, nullptr);
        return;
    }
    const char* method = soup_server_message_get_method(message);
    const bool head = method == SOUP_METHOD_HEAD;
    if (!head && method != SOUP_METHOD_GET) {
        soup_server_message_set_status(message, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
        soup_message_headers_replace(soup_server_message_get_response_headers(message), "Allow",
                                     "GET, HEAD");
        return;
    }
    std::unique_ptr<Shared::TStream> stream;
    try {
        stream = Opener(*request);
    } catch (...) {
        stream.reset();
    }
    if (!stream || stream->Size() < 0) {
        soup_server_message_set_status(message, SOUP_STATUS_NOT_FOUND, nullptr);
        return;
    }
    const auto size = static_cast<std::uint64_t>(stream->Size());
    SoupMessageHeaders* requestHeaders = soup_server_message_get_request_headers(message);
    const char* range = soup_message_headers_get_one(requestHeaders, "Range");
    const Shared::TRangeAnswer answer =
        Shared::AnswerRange(range ? std::optional<std::string_view>(range) : std::nullopt, size);

    SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
    soup_message_headers_replace(headers, "Accept-Ranges", "bytes");
    // Decrypted bytes must not land in the engine's disk cache.
    soup_message_headers_replace(headers, "Cache-Control", "no-store");
    soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_set_content_type(
        headers, std::string(Shared::MediaContentType(*request)).c_str(), nullptr);
    soup_message_headers_set_encoding(headers, SOUP_ENCODING_CONTENT_LENGTH);
    SoupMessageBody* body = soup_server_message_get_response_body(message);
    if (answer.Status == 416) {
        soup_server_message_set_status(message, SOUP_STATUS_REQUESTED_RANGE_NOT_SATISFIABLE,
                                       nullptr);
        const std::string contentRange = "bytes */" + std::to_string(size);
        soup_message_headers_replace(headers, "Content-Range", contentRange.c_str());
        soup_message_headers_set_content_length(headers, 0);
        soup_message_body_complete(body);
        return;
    }
    soup_server_message_set_status(message, static_cast<guint>(answer.Status), nullptr);
    if (answer.Status == 206) {
        const std::string contentRange = "bytes " + std::to_string(answer.First) + "-" +
                                         std::to_string(answer.Last()) + "/" + std::to_string(size);
        soup_message_headers_replace(headers, "Content-Range", contentRange.c_str());
    }
    soup_message_headers_set_content_length(headers, static_cast<goffset>(answer.Length));
    if (head || answer.Length == 0) {
        soup_message_body_complete(body);
        return;
    }
    stream->SetPosition(static_cast<std::int64_t>(answer.First));
    auto writer = std::make_shared<TBodyWriter>();
    writer->Stream = std::move(stream);
    writer->Remaining = answer.Length;
    writer->Reading = &Reading;
    soup_message_body_set_accumulate(body, FALSE);
    g_signal_connect_data(message, "wrote-chunk", G_CALLBACK(OnWroteChunk), new TWriterRef(writer),
                          FreeWriterRef, GConnectFlags(0));
    g_signal_connect_data(message, "finished", G_CALLBACK(OnFinished), new TWriterRef(writer),
                          FreeWriterRef, GConnectFlags(0));
    WriteNextPiece(message, writer);
}

void TMediaServer::TState::Run() {
    g_main_context_push_thread_default(Context);
    SoupServer* server = soup_server_new("server-header", nullptr, nullptr);
    soup_server_add_handler(
        server, nullptr,
        [](SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer data) {
            static_cast<TState*>(data)->Handle(message);
        },
        this, nullptr);
    g_signal_connect(server, "request-started",
                     G_CALLBACK(+[](SoupServer*, SoupServerMessage* message, gpointer data) {
                         static_cast<TState*>(data)->RequestStarted(message);
                     }),
                     this);
    // A kept-alive connection waits for its next request from the end of its last answer.
    g_signal_connect(server, "request-finished",
                     G_CALLBACK(+[](SoupServer*, SoupServerMessage* message, gpointer data) {
                         static_cast<TState*>(data)->RequestFinished(message);
                     }),
                     this);
    g_signal_connect(server, "request-read",
                     G_CALLBACK(+[](SoupServer*, SoupServerMessage* message, gpointer data) {
                         static_cast<TState*>(data)->RequestRead(message);
                     }),
                     this);
    // A late request is noticed within a tenth of the timeout.
    GSource* idleCheck = g_timeout_source_new(static_cast<guint>(
        std::max<std::int64_t>(Limits.HeadTimeout.count() / 10, std::int64_t{10})));
    g_source_set_callback(
        idleCheck,
        [](gpointer data) -> gboolean {
            static_cast<TState*>(data)->CloseIdle();
            return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    g_source_attach(idleCheck, Context);
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
    GError* error = nullptr;
    const bool listening =
        soup_server_listen(server, address, static_cast<SoupServerListenOptions>(0), &error);
    g_object_unref(address);
    g_object_unref(loopback);
    std::uint16_t port = 0;
    if (listening) {
        GSList* uris = soup_server_get_uris(server);
        if (uris) {
            port = static_cast<std::uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data)));
        }
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
    {
        std::lock_guard lock(Mutex);
        Started = true;
        Port = port;
        if (!listening || port == 0) {
            Error = error ? error->message : "no port";
        }
        Ready.notify_one();
    }
    g_clear_error(&error);
    if (listening && port != 0) {
        g_main_loop_run(Loop);
    }
    g_source_destroy(idleCheck);
    g_source_unref(idleCheck);
    g_signal_handlers_disconnect_by_data(server, this);
    while (!Peers.empty()) {
        Forget(Peers.begin(), false);
    }
    soup_server_disconnect(server);
    // Reads under way use their streams, which must not outlive the server.
    while (Reading > 0) {
        g_main_context_iteration(Context, TRUE);
    }
    g_object_unref(server);
    // Answers still in flight end with their connections.
    while (g_main_context_pending(Context)) {
        g_main_context_iteration(Context, FALSE);
    }
    g_main_context_pop_thread_default(Context);
}

TMediaServer::TMediaServer(TOpener opener, std::string token, TMediaLimits limits)
    : FState(std::make_unique<TState>()), FToken(std::move(token)) {
    FState->Opener = std::move(opener);
    FState->Limits = limits;
    FState->Token = FToken;
    FState->Context = g_main_context_new();
    FState->Loop = g_main_loop_new(FState->Context, FALSE);
    FState->Thread = std::thread([state = FState.get()] { state->Run(); });
    std::unique_lock lock(FState->Mutex);
    FState->Ready.wait(lock, [&] { return FState->Started; });
    if (!FState->Error.empty()) {
        const std::string error = FState->Error;
        lock.unlock();
        FState->Thread.join();
        g_main_loop_unref(FState->Loop);
        g_main_context_unref(FState->Context);
        throw std::runtime_error("The media server cannot listen: " + error);
    }
    FPort = FState->Port;
}

TMediaServer::~TMediaServer() {
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        FState->Loop, nullptr);
    g_source_attach(source, FState->Context);
    g_source_unref(source);
    FState->Thread.join();
    g_main_loop_unref(FState->Loop);
    g_main_context_unref(FState->Context);
}

std::string TMediaServer::BaseUrl() const {
    return "http://127.0.0.1:" + std::to_string(FPort) + "/" + FToken + "/";
}

} // namespace Quillmark::Platform

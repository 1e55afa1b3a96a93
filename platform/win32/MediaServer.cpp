/*
 * Serves media over HTTP on a loopback port, reading bodies from streams that an opener returns
 * for paths that MediaRequestOfPath accepts with the server's token. The constructor binds a
 * listening TCP socket and a UDP wake-up socket, then starts one thread running Run, which polls
 * the listener, the waker and every connection with WSAPoll. Each connection alternates between
 * waiting for a request head (Receive, then ParseHead and Answer, which calls Begin) and answering
 * (Send, which streams the body in pieces). The destructor sets Stopping, sends a datagram to the
 * waker so the poll returns, and joins the thread before closing the sockets.
 */
#include "shared/MediaServer.h"

#include "shared/MediaRoute.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace Quillmark::Platform {

namespace {

// A request head longer than this is not a player's.
constexpr std::size_t kLargestHead = 16 * 1024;
// The body is read and sent in pieces of this size: a paused player holds little.
constexpr std::size_t kPieceSize = 64 * 1024;

using TClock = std::chrono::steady_clock;

// Lowers ASCII letters only, so comparisons do not depend on the C locale; bytes above 127 pass
// unchanged.
char AsciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

// Only spaces and tabs are stripped, the whitespace that may surround a header value.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// Returns -1 for a non-hex character so callers can test a digit before decoding it.
int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = AsciiLower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The path as the Linux route hands it on: escapes decoded, then everything but the
// characters a path may hold as they are escaped again, so that both routes give the opener
// the same text for one request.
std::string NormalisedPath(std::string_view path) {
    std::string decoded;
    for (std::size_t i = 0; i < path.size(); ++i) {
        // A '%' not followed by two hex digits is kept as a literal character; "/a%7eb" decodes to
        // "/a~b" and "%20" decodes to a space.
        if (path[i] == '%' && i + 2 < path.size() && HexValue(path[i + 1]) >= 0 &&
            HexValue(path[i + 2]) >= 0) {
            decoded += static_cast<char>(HexValue(path[i + 1]) * 16 + HexValue(path[i + 2]));
            i += 2;
        } else {
            decoded += path[i];
        }
    }
    static const std::string_view kKept = "-._~!$&'()*+,;=:@/";
    static const char kHex[] = "0123456789ABCDEF";
    std::string escaped;
    for (const char c : decoded) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
            (byte >= '0' && byte <= '9') || kKept.find(c) != std::string_view::npos) {
            escaped += c;
        } else {
            // The high and low nibbles become upper-case hex digits, so a space (0x20) is written
            // as "%20" and "%7e" first decoded to '~' stays "~".
            escaped += '%';
            escaped += kHex[byte >> 4];
            escaped += kHex[byte & 0xF];
        }
    }
    return escaped;
}

struct TRequestHead {
    std::string Method;
    std::string Target;
    bool Http10 = false;
    bool Close = false;
    std::optional<std::string> Range;
};

// The request line and the headers this server reads; nullopt for a head that is not HTTP.
std::optional<TRequestHead> ParseHead(std::string_view head) {
    TRequestHead parsed;
    const auto lineEnd = head.find("\r\n");
    const std::string_view line = head.substr(0, lineEnd);
    const auto firstSpace = line.find(' ');
    const auto lastSpace = line.rfind(' ');
    // The request line needs at least two spaces; "GET /" has only one and is rejected. The target
    // is everything between the first and last space.
    if (firstSpace == std::string_view::npos || lastSpace == firstSpace) {
        return std::nullopt;
    }
    parsed.Method = std::string(line.substr(0, firstSpace));
    parsed.Target = std::string(line.substr(firstSpace + 1, lastSpace - firstSpace - 1));
    const std::string_view version = line.substr(lastSpace + 1);
    // HTTP/1.0 closes after the answer unless it asks for keep-alive; HTTP/1.1 stays open; any
    // other version is rejected.
    if (version == "HTTP/1.0") {
        parsed.Http10 = true;
        parsed.Close = true;
    } else if (version != "HTTP/1.1") {
        return std::nullopt;
    }
    if (parsed.Method.empty() || parsed.Target.empty()) {
        return std::nullopt;
    }
    std::size_t position = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
    while (position < head.size()) {
        auto end = head.find("\r\n", position);
        if (end == std::string_view::npos) {
            end = head.size();
        }
        const std::string_view header = head.substr(position, end - position);
        // When the last line has no CRLF, position passes head.size() and the loop ends.
        position = end + 2;
        // An empty line ends the head; the head Run passes in always ends with a blank line.
        if (header.empty()) {
            break;
        }
        const auto colon = header.find(':');
        if (colon == std::string_view::npos) {
            // One header line without a colon makes the whole head invalid, which Run answers with
            // 400.
            return std::nullopt;
        }
        const std::string_view name = header.substr(0, colon);
        const std::string_view value = Trim(header.substr(colon + 1));
        // A repeated Range header overwrites the earlier one, so the last one counts.
        if (SameIgnoringCase(name, "Range")) {
            parsed.Range = std::string(value);
        } else if (SameIgnoringCase(name, "Connection")) {
            // "close" closes after the answer for either version; "keep-alive" only changes
            // HTTP/1.0; other values are ignored.
            if (SameIgnoringCase(value, "close")) {
                parsed.Close = true;
            } else if (SameIgnoringCase(value, "keep-alive") && parsed.Http10) {
                parsed.Close = false;
            }
        }
    }
    return parsed;
}

// The path of a request target: an origin-form path or the path of an absolute URL, without
// the query.
std::string PathOfTarget(std::string_view target) {
    if (target.size() > 7 && SameIgnoringCase(target.substr(0, 7), "http://")) {
        const auto slash = target.find('/', 7);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    return std::string(target.substr(0, target.find_first_of("?#")));
}

// Status texts for the codes this server sends; any other code reads "Error".
const char* Reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 206:
        return "Partial Content";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 416:
        return "Requested Range Not Satisfiable";
    default:
        return "Error";
    }
}

struct TConnection {
    SOCKET Socket = INVALID_SOCKET;
    // Received bytes not yet taken as a head; it can already hold the start of a pipelined next
    // request.
    std::string Input;
    // Waiting for a whole request head since then; unset while an answer is being sent.
    std::optional<TClock::time_point> WaitingSince;
    std::string Output; // not yet sent
    std::unique_ptr<Shared::TStream> Body;
    // Bytes of the body still to read from Body; zero whenever there is no body.
    std::uint64_t BodyLeft = 0;
    bool CloseAfter = false;
    bool Closed = false;

    // The one field WaitingSince picks both what Run polls for (read while waiting, write while
    // answering) and whether the head timeout applies.
    bool Answering() const { return !WaitingSince.has_value(); }
};

} // namespace

struct TMediaServer::TState {
    TOpener Opener;
    std::string Token;
    TMediaLimits Limits;
    SOCKET Listener = INVALID_SOCKET;
    SOCKET Waker = INVALID_SOCKET; // a datagram to it ends the wait of the server's thread
    sockaddr_in WakerAddress{};
    // Atomic because the owner's destructor writes it while the server thread reads it in Run's
    // loop test.
    std::atomic<bool> Stopping{false};
    std::thread Thread;
    // Touched only from Run and the methods it calls, all on the server thread.
    std::vector<std::unique_ptr<TConnection>> Connections;

    void Run();
    void Accept();
    void Receive(TConnection& connection);
    void Send(TConnection& connection);
    void Answer(TConnection& connection, const TRequestHead& head);
    void Begin(TConnection& connection, int status, const std::string& headers,
               std::unique_ptr<Shared::TStream> body, std::uint64_t length);
    void CloseLate(TClock::time_point now);
};

// Each line in headers must already end in CRLF; the final CRLF ends the head. Clearing
// WaitingSince turns the connection to answering, so Run next polls it for write.
void TMediaServer::TState::Begin(TConnection& connection, int status, const std::string& headers,
                                 std::unique_ptr<Shared::TStream> body, std::uint64_t length) {
    connection.Output = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n" +
                        headers + (connection.CloseAfter ? "Connection: close\r\n" : "") + "\r\n";
    connection.Body = std::move(body);
    connection.BodyLeft = connection.Body ? length : 0;
    connection.WaitingSince.reset();
}

void TMediaServer::TState::Answer(TConnection& connection, const TRequestHead& head) {
    // Set before any Begin, so every answer to this request carries "Connection: close" when the
    // connection will end.
    connection.CloseAfter = head.Close;
    const auto request =
        Shared::MediaRequestOfPath(NormalisedPath(PathOfTarget(head.Target)), Token);
    // The path is checked before the method, so an unknown path gets 404 even for a method other
    // than GET or HEAD.
    if (!request) {
        Begin(connection, 404, "Content-Length: 0\r\n", nullptr, 0);
        return;
    }
    const bool isHead = head.Method == "HEAD";
    if (!isHead && head.Method != "GET") {
        Begin(connection, 405, "Allow: GET, HEAD\r\nContent-Length: 0\r\n", nullptr, 0);
        return;
    }
    std::unique_ptr<Shared::TStream> stream;
    // An opener that throws is answered the same way as one that returns no stream: 404.
    try {
        stream = Opener(*request);
    } catch (...) {
        stream.reset();
    }
    // A negative size is treated as unknown and answered with 404.
    if (!stream || stream->Size() < 0) {
        Begin(connection, 404, "Content-Length: 0\r\n", nullptr, 0);
        return;
    }
    const auto size = static_cast<std::uint64_t>(stream->Size());
    const Shared::TRangeAnswer range = Shared::AnswerRange(
        head.Range ? std::optional<std::string_view>(*head.Range) : std::nullopt, size);
    // Decrypted bytes must not land in the engine's disk cache.
    std::string headers = "Content-Type: " + std::string(Shared::MediaContentType(*request)) +
                          "\r\nAccept-Ranges: bytes\r\nCache-Control: no-store\r\n"
                          "X-Content-Type-Options: nosniff\r\n";
    if (range.Status == 416) {
        headers += "Content-Range: bytes */" + std::to_string(size) + "\r\nContent-Length: 0\r\n";
        Begin(connection, 416, headers, nullptr, 0);
        return;
    }
    // With First 100 and Last() 199 of a 1000-byte entry, the header reads "bytes 100-199/1000".
    if (range.Status == 206) {
        headers += "Content-Range: bytes " + std::to_string(range.First) + "-" +
                   std::to_string(range.Last()) + "/" + std::to_string(size) + "\r\n";
    }
    headers += "Content-Length: " + std::to_string(range.Length) + "\r\n";
    // HEAD gets the same headers, including Content-Length, but no body; a zero-length answer
    // needs no stream either.
    if (isHead || range.Length == 0) {
        Begin(connection, range.Status, headers, nullptr, 0);
        return;
    }
    // The stream starts at the range's first byte, so Send reads only from there onward.
    stream->SetPosition(static_cast<std::int64_t>(range.First));
    Begin(connection, range.Status, headers, std::move(stream), range.Length);
}

void TMediaServer::TState::Receive(TConnection& connection) {
    char buffer[4096];
    // At most 4096 bytes per readiness; the rest stays in the socket for the next poll.
    const int got = recv(connection.Socket, buffer, sizeof buffer, 0);
    // A zero return is the peer closing; WSAEWOULDBLOCK leaves the connection as it is.
    if (got == 0 || (got < 0 && WSAGetLastError() != WSAEWOULDBLOCK)) {
        connection.Closed = true;
        return;
    }
    if (got > 0) {
        connection.Input.append(buffer, static_cast<std::size_t>(got));
    }
}

void TMediaServer::TState::Send(TConnection& connection) {
    while (!connection.Closed) {
        // Output is refilled only once the previous piece is fully sent; with 100000 bytes left
        // the pieces are 65536 bytes and then 34464 bytes.
        if (connection.Output.empty() && connection.BodyLeft > 0) {
            const std::size_t want = connection.BodyLeft < kPieceSize
                                         ? static_cast<std::size_t>(connection.BodyLeft)
                                         : kPieceSize;
            std::string piece(want, '\0');
            std::size_t read = 0;
            try {
                read = connection.Body->Read(piece.data(), want);
            } catch (...) {
                read = 0;
            }
            if (read == 0) {
                // The entry ends before its size: the promised length cannot be kept, so the
                // connection goes rather than a body that passes for whole.
                connection.Closed = true;
                return;
            }
            piece.resize(read);
            connection.BodyLeft -= read;
            connection.Output = std::move(piece);
        }
        if (connection.Output.empty()) {
            break;
        }
        const int sent = send(connection.Socket, connection.Output.data(),
                              static_cast<int>(connection.Output.size()), 0);
        // A would-block error keeps the unsent bytes in Output for the next POLLWRNORM.
        if (sent < 0) {
            if (WSAGetLastError() != WSAEWOULDBLOCK) {
                connection.Closed = true;
            }
            return;
        }
        connection.Output.erase(0, static_cast<std::size_t>(sent));
        // A partial send means the socket is full, so the rest waits for the next poll.
        if (!connection.Output.empty()) {
            return;
        }
    }
    // Once the whole answer is out, the stream is dropped and the connection either closes or goes
    // back to waiting, restarting its head timer.
    if (connection.Answering() && connection.Output.empty() && connection.BodyLeft == 0) {
        connection.Body.reset();
        if (connection.CloseAfter) {
            connection.Closed = true;
            return;
        }
        connection.WaitingSince = TClock::now();
    }
}

// The accepted socket is made non-blocking, and late and closed connections are dropped before it
// is counted against the limit.
void TMediaServer::TState::Accept() {
    const SOCKET accepted = accept(Listener, nullptr, nullptr);
    if (accepted == INVALID_SOCKET) {
        return;
    }
    u_long nonBlocking = 1;
    ioctlsocket(accepted, FIONBIO, &nonBlocking);
    CloseLate(TClock::now());
    std::erase_if(Connections, [](const auto& c) { return c->Closed; });
    // At the limit only waiting connections can be given up, and the one waiting longest makes
    // room for the new one.
    if (Connections.size() >= Limits.MaxConnections) {
        TConnection* longest = nullptr;
        for (const auto& connection : Connections) {
            if (!connection->Answering() &&
                (longest == nullptr || *connection->WaitingSince < *longest->WaitingSince)) {
                longest = connection.get();
            }
        }
        if (longest == nullptr) {
            // Every place is taken by an answer under way.
            closesocket(accepted);
            return;
        }
        // Marked only; Run closes its socket at the end of this pass.
        longest->Closed = true;
    }
    auto connection = std::make_unique<TConnection>();
    connection->Socket = accepted;
    connection->WaitingSince = TClock::now();
    Connections.push_back(std::move(connection));
}

// Only connections waiting for a head time out; an answer under way is never cut short here.
void TMediaServer::TState::CloseLate(TClock::time_point now) {
    for (const auto& connection : Connections) {
        if (!connection->Answering() && now - *connection->WaitingSince >= Limits.HeadTimeout) {
            connection->Closed = true;
        }
    }
}

void TMediaServer::TState::Run() {
    std::vector<WSAPOLLFD> polled;
    while (!Stopping) {
        polled.clear();
        // Entry 0 is the listener and entry 1 the waker, so connection i sits at entry i + 2.
        polled.push_back({Listener, POLLRDNORM, 0});
        polled.push_back({Waker, POLLRDNORM, 0});
        auto deadline = TClock::time_point::max();
        for (const auto& connection : Connections) {
            SHORT events = POLLRDNORM;
            if (connection->Answering()) {
                events = POLLWRNORM;
            } else {
                // The wait must end by the earliest head deadline so that CloseLate can act on it.
                deadline = std::min(deadline, *connection->WaitingSince + Limits.HeadTimeout);
            }
            polled.push_back({connection->Socket, events, 0});
        }
        // The wake-up datagram ends the wait at once; the bound is for a datagram that was lost.
        int timeout = 500;
        if (deadline != TClock::time_point::max()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now());
            // Adding 1 ms makes up for the truncation of duration_cast: 120.4 ms left gives 120,
            // then 121, so the wait ends after the deadline, not just before it.
            timeout = static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 0, timeout));
        }
        const int ready = WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), timeout);
        if (ready < 0) {
            // A failing poll ends the thread, and the loop after it closes every connection.
            break;
        }
        // The datagram is read off so that the waker does not stay ready and turn every later poll
        // into a busy loop.
        if (polled[1].revents != 0) {
            char ignored[16];
            recv(Waker, ignored, sizeof ignored, 0);
        }
        // The connections polled are the first ones of the list: accepting adds at its end.
        const std::size_t count = polled.size() - 2;
        for (std::size_t i = 0; i < count; ++i) {
            TConnection& connection = *Connections[i];
            const SHORT events = polled[i + 2].revents;
            // A connection marked Closed earlier in this pass, for example by Accept, is skipped.
            if (events == 0 || connection.Closed) {
                continue;
            }
            if (events & (POLLERR | POLLNVAL)) {
                connection.Closed = true;
                continue;
            }
            if (connection.Answering()) {
                Send(connection);
            } else {
                Receive(connection);
            }
            // Requests already received (pipelined, or read with the last one) are answered in
            // turn, each once the one before has been sent.
            while (!connection.Closed && !connection.Answering()) {
                const auto end = connection.Input.find("\r\n\r\n");
                if (end == std::string::npos) {
                    // No blank line within 16 KiB of input means the head is too long, and the
                    // connection is closed.
                    if (connection.Input.size() > kLargestHead) {
                        connection.Closed = true;
                    }
                    break;
                }
                if (end + 4 > kLargestHead) {
                    connection.Closed = true;
                    break;
                }
                const std::string head = connection.Input.substr(0, end + 4);
                // Only the head is taken; any bytes after it stay for the next request.
                connection.Input.erase(0, end + 4);
                if (const auto parsed = ParseHead(head)) {
                    Answer(connection, *parsed);
                } else {
                    // An invalid head gets 400 and the connection closes after it, since the rest
                    // of the input cannot be trusted to line up with a request.
                    connection.CloseAfter = true;
                    Begin(connection, 400, "Content-Length: 0\r\n", nullptr, 0);
                }
                // Sending at once often finishes a small answer in this pass, which returns the
                // connection to waiting so the loop can take the next head already in Input.
                Send(connection);
            }
        }
        if (polled[0].revents != 0) {
            // Accepting after the loop above keeps the indices matched to the entries that were
            // polled.
            Accept();
        }
        CloseLate(TClock::now());
        // Sockets are closed here, on the server thread, before the connections are removed from
        // the list.
        for (const auto& connection : Connections) {
            if (connection->Closed && connection->Socket != INVALID_SOCKET) {
                closesocket(connection->Socket);
                connection->Socket = INVALID_SOCKET;
            }
        }
        std::erase_if(Connections, [](const auto& c) { return c->Closed; });
    }
    for (const auto& connection : Connections) {
        closesocket(connection->Socket);
    }
    Connections.clear();
}

// Each failure goes through fail, which closes any socket already made and undoes WSAStartup,
// because a constructor that throws never runs its destructor.
TMediaServer::TMediaServer(TOpener opener, std::string token, TMediaLimits limits)
    : FState(std::make_unique<TState>()), FToken(std::move(token)) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        throw std::runtime_error("The media server cannot listen: no Winsock");
    }
    FState->Opener = std::move(opener);
    FState->Token = FToken;
    FState->Limits = limits;
    auto fail = [this](const char* what) {
        const int error = WSAGetLastError();
        if (FState->Listener != INVALID_SOCKET) {
            closesocket(FState->Listener);
        }
        if (FState->Waker != INVALID_SOCKET) {
            closesocket(FState->Waker);
        }
        WSACleanup();
        throw std::runtime_error(std::string("The media server cannot listen: ") + what +
                                 " (error " + std::to_string(error) + ")");
    };
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Bound to loopback only, with port 0 so the system picks a free port; getsockname then reads
    // back the port it chose.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    int length = sizeof address;
    FState->Listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (FState->Listener == INVALID_SOCKET) {
        fail("no socket");
    }
    // No other program may take the port over while this one listens.
    BOOL exclusive = TRUE;
    setsockopt(FState->Listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    if (bind(FState->Listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(FState->Listener, SOMAXCONN) != 0 ||
        getsockname(FState->Listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        fail("no loopback port");
    }
    FPort = ntohs(address.sin_port);
    // The waker is a UDP socket on loopback with a port the system picks; its address is kept so
    // that the destructor can send to it.
    FState->Waker = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in waker{};
    waker.sin_family = AF_INET;
    waker.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof waker;
    if (FState->Waker == INVALID_SOCKET ||
        bind(FState->Waker, reinterpret_cast<const sockaddr*>(&waker), sizeof waker) != 0 ||
        getsockname(FState->Waker, reinterpret_cast<sockaddr*>(&waker), &length) != 0) {
        fail("no wake-up socket");
    }
    FState->WakerAddress = waker;
    u_long nonBlocking = 1;
    // Non-blocking, so accept and the waker's recv return at once instead of stalling the thread
    // when nothing is there.
    ioctlsocket(FState->Listener, FIONBIO, &nonBlocking);
    ioctlsocket(FState->Waker, FIONBIO, &nonBlocking);
    // The thread holds a raw TState pointer; the destructor joins it before FState is destroyed.
    FState->Thread = std::thread([state = FState.get()] { state->Run(); });
}

TMediaServer::~TMediaServer() {
    // Stopping is set before the datagram, so the loop test sees it once the poll returns; a lost
    // datagram still ends the wait within 500 ms.
    FState->Stopping = true;
    // The datagram comes from a socket of this process; the thread only wakes on it.
    const SOCKET sender = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    const char wake = 1;
    sendto(sender, &wake, 1, 0, reinterpret_cast<const sockaddr*>(&FState->WakerAddress),
           sizeof FState->WakerAddress);
    closesocket(sender);
    // The listener and the waker are closed only after the join, because Run polls them until it
    // returns.
    FState->Thread.join();
    closesocket(FState->Listener);
    closesocket(FState->Waker);
    WSACleanup();
}

std::string TMediaServer::BaseUrl() const {
    return "http://127.0.0.1:" + std::to_string(FPort) + "/" + FToken + "/";
}

} // namespace Quillmark::Platform

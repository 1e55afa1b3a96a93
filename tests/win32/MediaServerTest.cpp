// The Winsock media server: the answers the Linux one gives for the same archive, and the
// limits it puts on connections that do not ask.
#include "shared/MediaServer.h"

#include "../unit/MediaAnswers.h"
#include "shared/MediaRoute.h"

#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

namespace {

using namespace Quillmark;
using std::chrono::milliseconds;

// Winsock for the test's own client sockets.
struct TWinsock {
    // Asks for Winsock version 2.2 for the test's own sockets. As the fixture's first member it is
    // built before the server and, since members are destroyed in reverse order, torn down only
    // after Server is gone.
    TWinsock() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
    ~TWinsock() { WSACleanup(); }
};

// A plain client connection; it never waits longer than the timeout for an answer.
class TClient {
public:
    TClient(std::uint16_t port, const char* host = "127.0.0.1") {
        FSocket = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        // On Windows, SO_RCVTIMEO takes a DWORD in milliseconds.
        const DWORD timeout = 10000;
        setsockopt(FSocket, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
                   sizeof timeout);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        inet_pton(AF_INET, host, &address.sin_addr);
        Connected =
            connect(FSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~TClient() { closesocket(FSocket); }
    TClient(const TClient&) = delete;
    TClient& operator=(const TClient&) = delete;

    void Send(const std::string& text) {
        send(FSocket, text.data(), static_cast<int>(text.size()), 0);
    }
    // Everything until the server closes the connection (or the timeout).
    std::string ReadToEnd() {
        // recv returns 0 on an orderly close and a negative value on an error, including the
        // receive timeout. Both end the loop, so a stalled server yields whatever arrived so far
        // rather than an error.
        std::string all;
        char buffer[65536];
        for (;;) {
            const int got = recv(FSocket, buffer, sizeof buffer, 0);
            if (got <= 0) {
                return all;
            }
            all.append(buffer, static_cast<std::size_t>(got));
        }
    }
    // Whether the server closed the connection: the read ends without bytes.
    bool ClosedByServer() {
        // A reset or a timeout makes recv return SOCKET_ERROR, not 0, so both count as not closed.
        // A byte that arrives first is consumed and also gives false.
        char byte;
        return recv(FSocket, &byte, 1, 0) == 0;
    }
    // Each recv asks for no more than the bytes still missing, so nothing past count is consumed.
    // For example, count 1 takes only the "H" of "HTTP/1.1" and leaves the rest of the answer for
    // ReadToEnd.
    std::string ReadSome(std::size_t count) {
        std::string all;
        char buffer[4096];
        while (all.size() < count) {
            const int got = recv(FSocket, buffer,
                                 static_cast<int>(std::min(sizeof buffer, count - all.size())), 0);
            if (got <= 0) {
                break;
            }
            all.append(buffer, static_cast<std::size_t>(got));
        }
        return all;
    }

    bool Connected = false;

private:
    SOCKET FSocket = INVALID_SOCKET;
};

struct TReply {
    // Stays 0 when ParseReply found no whole answer.
    int Status = 0;
    std::map<std::string, std::string> Headers; // names in lower case
    std::string Body;
};

std::string Lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// One answer from the front of text; the rest stays in text.
TReply ParseReply(std::string& text, bool head) {
    TReply reply;
    const auto end = text.find("\r\n\r\n");
    if (end == std::string::npos || text.compare(0, 9, "HTTP/1.1 ") != 0) {
        text.clear();
        return reply;
    }
    reply.Status = std::stoi(text.substr(9, 3));
    // The first CRLF ends the status line; header lines run from there to the blank line.
    std::size_t position = text.find("\r\n") + 2;
    while (position < end) {
        const auto lineEnd = text.find("\r\n", position);
        const std::string line = text.substr(position, lineEnd - position);
        const auto colon = line.find(':');
        reply.Headers[Lower(line.substr(0, colon))] =
            line.substr(line.find_first_not_of(' ', colon + 1));
        position = lineEnd + 2;
    }
    std::size_t length = 0;
    // A HEAD answer states the length of a body it does not send, so the length is used only for
    // other methods.
    if (!head && reply.Headers.count("content-length")) {
        length = std::stoull(reply.Headers["content-length"]);
    }
    // substr and the min below clamp to what actually arrived. A body cut short by a closed
    // connection therefore yields a shorter Body and empties text, without throwing.
    reply.Body = text.substr(end + 4, length);
    text.erase(0, std::min(text.size(), end + 4 + length));
    return reply;
}

// For example, ("GET", "/t/a", "bytes=0-99") gives "GET /t/a HTTP/1.1", a Host line, "Range:
// bytes=0-99", "Connection: close" and the blank line. With close false the connection can carry
// further requests, and ReadToEnd then waits for the server's own close or the timeout.
std::string RequestText(const std::string& method, const std::string& path,
                        const std::optional<std::string>& range, bool close = true) {
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
           (range ? "Range: " + *range + "\r\n" : "") + (close ? "Connection: close\r\n" : "") +
           "\r\n";
}

class Win32MediaServer : public ::testing::Test {
protected:
    // The server answers each request by looking the path up in Zip through the shared test
    // helper. The lambda captures this, so Zip must outlive Server; Server is declared last and is
    // therefore destroyed first.
    void Start(Platform::TMediaLimits limits = {}) {
        Server = std::make_unique<Platform::TMediaServer>(
            [this](std::string_view request) { return Testing::OpenMedia(Zip, request); }, Token,
            limits);
    }
    std::string Path(std::string path) const {
        // Replaces only the first "{token}", which is 7 characters long. For example,
        // "/{token}/site/tune.ogg" becomes the real token between the slashes.
        if (const auto at = path.find("{token}"); at != std::string::npos) {
            path.replace(at, 7, Token);
        }
        return path;
    }

    TWinsock Winsock;
    // Archive is declared before Zip because members are initialised in declaration order, and Zip
    // is built from Archive.
    const std::vector<std::uint8_t> Archive = Testing::MediaArchive();
    const Platform::TZipFile Zip{Archive, Platform::ArchivePassphrase()};
    const std::string Token = Shared::NewMediaToken();
    std::unique_ptr<Platform::TMediaServer> Server;
};

TEST_F(Win32MediaServer, ListensOnLoopbackWithTheTokenInEveryAddress) {
    Start();
    EXPECT_NE(Server->Port(), 0);
    EXPECT_EQ(Server->BaseUrl(),
              "http://127.0.0.1:" + std::to_string(Server->Port()) + "/" + Token + "/");
}

// The same table the Linux server is run against.
TEST_F(Win32MediaServer, AnswersAsTheLinuxRouteDoes) {
    Start();
    // Each case runs on a fresh connection because RequestText asks for Connection: close. A
    // header the case expects but the reply lacks is compared as "(none)", so the message shows it
    // as missing.
    for (const Testing::TMediaAnswerCase& c : Testing::MediaAnswerCases()) {
        SCOPED_TRACE(c.Name);
        TClient client(Server->Port());
        ASSERT_TRUE(client.Connected);
        client.Send(RequestText(c.Method, Path(c.Path), c.Range));
        std::string text = client.ReadToEnd();
        const TReply reply = ParseReply(text, std::string(c.Method) == "HEAD");
        EXPECT_EQ(reply.Status, c.Status);
        for (const auto& [name, value] : c.Headers) {
            const auto found = reply.Headers.find(Lower(name));
            EXPECT_EQ(found == reply.Headers.end() ? "(none)" : found->second, value) << name;
        }
        for (const std::string& name : c.Absent) {
            EXPECT_EQ(reply.Headers.count(Lower(name)), 0u) << name;
        }
        const std::string expected =
            c.Entry.empty() ? "" : Testing::MediaEntry(c.Entry).substr(c.First, c.Length);
        EXPECT_EQ(reply.Body.size(), expected.size());
        EXPECT_TRUE(reply.Body == expected);
        EXPECT_TRUE(text.empty()) << "bytes after the answer: " << text.size();
    }
}

// A player asks again on the same connection, and may send its next request early.
TEST_F(Win32MediaServer, OneConnectionCarriesSeveralRequests) {
    Start();
    TClient client(Server->Port());
    ASSERT_TRUE(client.Connected);
    const std::string film = Testing::MediaEntry("site/film.webm");
    // All three requests go out in one send, before any answer is read. Only the last one asks for
    // Connection: close, so the server must answer all three in order and then close.
    // bytes=100-299 is inclusive, which makes 200 bytes and matches film.substr(100, 200).
    client.Send(RequestText("GET", Path("/{token}/site/film.webm"), "bytes=0-99", false) +
                RequestText("HEAD", Path("/{token}/site/tune.ogg"), std::nullopt, false) +
                RequestText("GET", Path("/{token}/site/film.webm"), "bytes=100-299", true));
    std::string text = client.ReadToEnd();
    const TReply first = ParseReply(text, false);
    const TReply second = ParseReply(text, true);
    const TReply third = ParseReply(text, false);
    EXPECT_EQ(first.Status, 206);
    EXPECT_TRUE(first.Body == film.substr(0, 100));
    EXPECT_EQ(second.Status, 200);
    // "OggS tune" is 9 bytes, and HEAD reports that length without sending the body.
    EXPECT_EQ(second.Headers.at("content-length"), "9");
    EXPECT_EQ(third.Status, 206);
    EXPECT_TRUE(third.Body == film.substr(100, 200));
    EXPECT_TRUE(text.empty());
}

// A client that reads slowly gets every byte: the body waits for it rather than being lost.
TEST_F(Win32MediaServer, ASlowReaderGetsTheWholeBody) {
    Start();
    TClient slow(Server->Port());
    ASSERT_TRUE(slow.Connected);
    slow.Send(RequestText("GET", Path("/{token}/site/film.webm"), std::nullopt));
    // The slow client reads nothing for 300 ms. A second client is served in that time, which
    // shows that one connection's unsent body does not hold up the others.
    std::this_thread::sleep_for(milliseconds(300));
    // Meanwhile another client is answered.
    TClient other(Server->Port());
    other.Send(RequestText("GET", Path("/{token}/site/tune.ogg"), std::nullopt));
    std::string otherText = other.ReadToEnd();
    EXPECT_EQ(ParseReply(otherText, false).Body, "OggS tune");
    std::string text = slow.ReadToEnd();
    const TReply reply = ParseReply(text, false);
    EXPECT_EQ(reply.Status, 200);
    EXPECT_TRUE(reply.Body == Testing::MediaEntry("site/film.webm"));
}

TEST_F(Win32MediaServer, MalformedAndOversizedHeadsAreRefused) {
    Start();
    {
        TClient client(Server->Port());
        // A line that is not a request is answered with 400.
        client.Send("NONSENSE\r\n\r\n");
        std::string text = client.ReadToEnd();
        EXPECT_EQ(ParseReply(text, false).Status, 400);
    }
    {
        TClient client(Server->Port());
        // A head of more than 20000 bytes that never reaches the blank line gets no answer at all;
        // the connection is simply closed.
        client.Send("GET /" + Token + "/site/tune.ogg HTTP/1.1\r\nX: " + std::string(20000, 'x'));
        EXPECT_TRUE(client.ReadToEnd().empty());
    }
    {
        TClient client(Server->Port());
        // A version other than HTTP/1.1 is answered with 400.
        client.Send("GET /" + Token + "/site/tune.ogg HTTP/2.0\r\n\r\n");
        std::string text = client.ReadToEnd();
        EXPECT_EQ(ParseReply(text, false).Status, 400);
    }
}

// A connection that sends no whole request head in time is closed, also after an answer.
TEST_F(Win32MediaServer, SilentConnectionsAreClosed) {
    Platform::TMediaLimits limits;
    // With a 300 ms head timeout, the silent connection sends nothing and the partial one stops
    // before the blank line; both must be closed. The third connection sends a whole request
    // without Connection: close.
    limits.HeadTimeout = milliseconds(300);
    Start(limits);
    TClient silent(Server->Port());
    TClient partial(Server->Port());
    partial.Send("GET /" + Token + "/site/tune.ogg HTTP/1.1\r\nHost: x\r\n");
    TClient after(Server->Port());
    after.Send(RequestText("GET", Path("/{token}/site/tune.ogg"), std::nullopt, false));
    // Waiting for the first byte proves the answer started. ClosedByServer then blocks for up to
    // the 10 s receive timeout until the idle connections are dropped.
    std::string text = after.ReadSome(1);
    EXPECT_EQ(text, "H");
    EXPECT_TRUE(silent.ClosedByServer());
    EXPECT_TRUE(partial.ClosedByServer());
    // The answer comes whole, then the idle connection goes.
    std::string rest = text + after.ReadToEnd();
    const TReply reply = ParseReply(rest, false);
    EXPECT_EQ(reply.Body, "OggS tune");
    EXPECT_TRUE(rest.empty());
}

// At the cap a new connection takes the place of the one that has waited longest.
TEST_F(Win32MediaServer, TheCapPushesOutTheLongestWaiting) {
    Platform::TMediaLimits limits;
    // With a cap of two, the 100 ms pauses fix the order of arrival. The third connection must
    // push out the oldest one while the younger one is kept and can still be answered.
    limits.MaxConnections = 2;
    Start(limits);
    TClient oldest(Server->Port());
    std::this_thread::sleep_for(milliseconds(100));
    TClient younger(Server->Port());
    std::this_thread::sleep_for(milliseconds(100));
    TClient newest(Server->Port());
    newest.Send(RequestText("GET", Path("/{token}/site/tune.ogg"), std::nullopt));
    std::string text = newest.ReadToEnd();
    EXPECT_EQ(ParseReply(text, false).Body, "OggS tune");
    EXPECT_TRUE(oldest.ClosedByServer());
    younger.Send(RequestText("GET", Path("/{token}/site/tune.ogg"), std::nullopt));
    std::string youngerText = younger.ReadToEnd();
    EXPECT_EQ(ParseReply(youngerText, false).Body, "OggS tune");
}

// Bound to 127.0.0.1 itself: another address of the loopback network is refused.
TEST_F(Win32MediaServer, OtherAddressesAreNotListenedOn) {
    Start();
    TClient loopback(Server->Port());
    EXPECT_TRUE(loopback.Connected);
    TClient other(Server->Port(), "127.0.0.2");
    EXPECT_FALSE(other.Connected);
}

// The server goes while a client is being answered and while others wait.
TEST_F(Win32MediaServer, GoesWithConnectionsOpen) {
    Start();
    TClient waiting(Server->Port());
    TClient reading(Server->Port());
    reading.Send(RequestText("GET", Path("/{token}/site/film.webm"), std::nullopt));
    std::this_thread::sleep_for(milliseconds(100));
    // Destroying the server while one connection waits idle and another is mid-answer must end
    // both: the idle one sees an orderly close, and the reading one sees it after draining
    // whatever was sent.
    Server.reset();
    EXPECT_TRUE(waiting.ClosedByServer());
    // Whatever of the answer was sent, the connection ends with the server.
    reading.ReadToEnd();
    EXPECT_TRUE(reading.ClosedByServer());
}

} // namespace

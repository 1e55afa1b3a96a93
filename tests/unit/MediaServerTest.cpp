/*
 * Checks the media route's pure helpers, then the GIO media server over real loopback HTTP. The
 * helpers come first: range answers, matching a path to the token, fresh tokens and content types
 * by extension. The fixture builds a server whose opener logs each request under a mutex and
 * serves a 3 MiB random movie, a gated copy of it or an empty entry, and null for anything else;
 * Send makes one libsoup request and keeps its message until TearDown so reply headers stay
 * readable. TGate and TGatedStream hold a read inside the server until the test opens the gate, to
 * check concurrency and shutdown. The limits tests use raw sockets, a forked child and a lowered
 * descriptor limit, and the last test runs the shared table of MediaAnswers.h.
 */
#include "TempDir.h"

#include "MediaAnswers.h"
#include "platform/posix/Descriptors.h"
#include "shared/MediaRoute.h"
#include "shared/MediaServer.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace Quillmark;
using Shared::AnswerRange;
using Shared::MediaRequestOfPath;

namespace {

// One range case: the header, the entity size and the answer expected; First is checked only when
// Length is not 0.
struct TRangeCase {
    const char* Header; // nullptr: no Range header
    std::uint64_t Size;
    int Status;
    std::uint64_t First;
    std::uint64_t Length;
};

// For size 1000: a suffix -100 gives 100 bytes from 900; -5000 is clipped to the whole entity yet
// still answered 206; an end past the size is clipped, so 900-5000 gives 100. The unit is matched
// in any letter case and blanks around = and - are allowed. A start at or past the size, an
// overflowing start, -0, or any range on an empty entity gives 416.
TEST(MediaRoute, RangeAnswers) {
    const TRangeCase cases[] = {
        {nullptr, 1000, 200, 0, 1000},
        {nullptr, 0, 200, 0, 0},
        {"bytes=0-", 1000, 206, 0, 1000},
        {"bytes=100-199", 1000, 206, 100, 100},
        {"bytes=999-999", 1000, 206, 999, 1},
        {"bytes=900-5000", 1000, 206, 900, 100},
        {"bytes=-100", 1000, 206, 900, 100},
        {"bytes=-5000", 1000, 206, 0, 1000},
        {"Bytes = 10 - 19", 1000, 206, 10, 10},
        {"bytes=1000-", 1000, 416, 0, 0},
        {"bytes=1000-1005", 1000, 416, 0, 0},
        {"bytes=99999999999999999999999999-", 1000, 416, 0, 0},
        {"bytes=-0", 1000, 416, 0, 0},
        {"bytes=0-", 0, 416, 0, 0},
        {"bytes=-10", 0, 416, 0, 0},
        // Headers this route does not take get the whole entity.
        {"bytes=5-2", 1000, 200, 0, 1000},
        {"bytes=0-1,5-6", 1000, 200, 0, 1000},
        {"items=0-5", 1000, 200, 0, 1000},
        {"bytes=abc", 1000, 200, 0, 1000},
        {"bytes=1-x", 1000, 200, 0, 1000},
        {"bytes=-", 1000, 200, 0, 1000},
        {"", 1000, 200, 0, 1000},
    };
    for (const TRangeCase& c : cases) {
        SCOPED_TRACE(c.Header ? c.Header : "(none)");
        const auto answer = AnswerRange(
            c.Header ? std::optional<std::string_view>(c.Header) : std::nullopt, c.Size);
        EXPECT_EQ(answer.Status, c.Status);
        EXPECT_EQ(answer.Length, c.Length);
        // A 416 or empty answer has no meaningful start, so First is compared only when bytes are
        // sent.
        if (c.Length != 0) {
            EXPECT_EQ(answer.First, c.First);
        }
    }
}

// A path names a request only when it is a slash, the full token, another slash and a name; the
// request keeps that name behind a leading "//" with its escapes as sent. A token one character
// too long, too short or different, an extra leading slash, the token alone and an empty path are
// refused, as is every path when the token is empty.
TEST(MediaRoute, OnlyPathsUnderTheTokenNameARequest) {
    const std::string token = "0123456789abcdef0123456789abcdef";
    EXPECT_EQ(MediaRequestOfPath("/" + token + "/site/movie.webm", token), "//site/movie.webm");
    EXPECT_EQ(MediaRequestOfPath("/" + token + "/site/caf%C3%A9%20x.ogg", token),
              "//site/caf%C3%A9%20x.ogg");
    const std::string refused[] = {
        "/site/movie.webm",
        "/" + token,
        "/" + token + "/",
        "/" + token + "x/site/movie.webm",
        "/" + token.substr(1) + "/site/movie.webm",
        "/" + token.substr(0, 31) + "0/site/movie.webm",
        "//" + token + "/site/movie.webm",
        "",
    };
    for (const std::string& path : refused) {
        EXPECT_EQ(MediaRequestOfPath(path, token), std::nullopt) << path;
    }
    EXPECT_EQ(MediaRequestOfPath("//site/x", ""), std::nullopt);
}

// 32 lowercase hex digits, different on each call.
TEST(MediaRoute, TokensAreLongAndFresh) {
    const std::string a = Shared::NewMediaToken();
    const std::string b = Shared::NewMediaToken();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}

// The type comes from the extension of the last path segment, in any letter case; a dot in a
// directory name or no extension gives application/octet-stream.
TEST(MediaRoute, ContentTypesFromTheExtension) {
    EXPECT_EQ(Shared::MediaContentType("//site/Movie.WEBM"), "video/webm");
    EXPECT_EQ(Shared::MediaContentType("//site/tune.ogg"), "audio/ogg");
    EXPECT_EQ(Shared::MediaContentType("//site/chime.wav"), "audio/wav");
    EXPECT_EQ(Shared::MediaContentType("//site/a.mp4/readme"), "application/octet-stream");
    EXPECT_EQ(Shared::MediaContentType("//site/noext"), "application/octet-stream");
}

// A client of the server: each answer's status, headers and body.
struct TReply {
    // Points into the message's response headers, so it is valid only while the message lives; the
    // fixture keeps each message until TearDown for this.
    guint Status = 0;
    std::string Body;
    SoupMessageHeaders* Headers = nullptr;

    // An absent header reads as empty; HasHeader tells absent from empty.
    std::string Header(const char* name) const {
        const char* value = Headers ? soup_message_headers_get_one(Headers, name) : nullptr;
        return value ? value : "";
    }
    bool HasHeader(const char* name) const {
        return Headers && soup_message_headers_get_one(Headers, name) != nullptr;
    }
};

// Holds its reader until the gate opens, as a first read far into an encrypted entry does.
struct TGate {
    // Entered is set by the reader, Open by the test; both change under Mutex and are signalled
    // through Changed.
    std::mutex Mutex;
    std::condition_variable Changed;
    bool Entered = false;
    bool Open = false;
};

class TGatedStream final : public Shared::TStream {
public:
    TGatedStream(std::vector<std::uint8_t> bytes, TGate& gate)
        : FBytes(std::move(bytes)), FGate(gate) {}
    // Every read marks the gate entered and blocks until it opens; once open it stays open, so
    // later reads go straight through.
    std::size_t Read(void* buffer, std::size_t count) override {
        std::unique_lock lock(FGate.Mutex);
        FGate.Entered = true;
        FGate.Changed.notify_all();
        FGate.Changed.wait(lock, [this] { return FGate.Open; });
        // The lock is released before copying, so OpenGate and WaitUntilEntered are not held up by
        // the read.
        lock.unlock();
        return FBytes.Read(buffer, count);
    }
    // Writes take nothing and return 0, and SetSize does nothing.
    std::size_t Write(const void*, std::size_t) override { return 0; }
    std::int64_t Seek(std::int64_t offset, Shared::TSeekOrigin origin) override {
        return FBytes.Seek(offset, origin);
    }
    std::int64_t Size() const override { return FBytes.Size(); }
    void SetSize(std::int64_t) override {}

private:
    // Reads and seeks are served from this memory stream.
    Shared::TMemoryStream FBytes;
    TGate& FGate;
};

class MediaServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fixed seed gives the same movie in each test: 3 MiB and 123 bytes, 3145851 in all.
        std::mt19937 random(7);
        Movie.resize(3 * 1024 * 1024 + 123);
        for (auto& c : Movie) {
            c = static_cast<char>(random());
        }
        Server = std::make_unique<Platform::TMediaServer>(
            [this](std::string_view request) -> std::unique_ptr<Shared::TStream> {
                {
                    // The request is logged before it is matched, so a test can check the opener
                    // was never called for a refused path.
                    std::lock_guard lock(Mutex);
                    Requests.emplace_back(request);
                }
                if (request == "//site/movie.webm") {
                    return std::make_unique<Shared::TMemoryStream>(
                        std::vector<std::uint8_t>(Movie.begin(), Movie.end()));
                }
                if (request == "//site/slow.webm") {
                    return std::make_unique<TGatedStream>(
                        std::vector<std::uint8_t>(Movie.begin(), Movie.end()), Gate);
                }
                if (request == "//site/empty.ogg") {
                    return std::make_unique<Shared::TMemoryStream>();
                }
                // Null for any other name, which the server answers with 404.
                return nullptr;
            },
            Token);
        // One session for the fixture's requests, which run one after another.
        Session = soup_session_new();
    }
    void TearDown() override {
        for (SoupMessage* message : Messages) {
            g_object_unref(message);
        }
        g_object_unref(Session);
        Server.reset();
    }

    // Sends one request and waits for the whole answer. A URL that cannot be parsed gives an empty
    // reply after a failed expectation; a 4xx status is no transport error, so error must stay
    // null even for refused requests.
    TReply Send(const char* method, const std::string& url, const char* range = nullptr) {
        SoupMessage* message = soup_message_new(method, url.c_str());
        EXPECT_NE(message, nullptr) << url;
        if (!message) {
            return {};
        }
        // Kept until TearDown so the reply's header pointer stays valid.
        Messages.push_back(message);
        if (range) {
            soup_message_headers_replace(soup_message_get_request_headers(message), "Range", range);
        }
        GError* error = nullptr;
        GBytes* bytes = soup_session_send_and_read(Session, message, nullptr, &error);
        EXPECT_EQ(error, nullptr) << (error ? error->message : "");
        g_clear_error(&error);
        TReply reply;
        reply.Status = soup_message_get_status(message);
        reply.Headers = soup_message_get_response_headers(message);
        if (bytes) {
            gsize size = 0;
            const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
            // An empty body may come back with null data; size is then 0.
            reply.Body.assign(data ? data : "", size);
            g_bytes_unref(bytes);
        }
        return reply;
    }
    // BaseUrl already ends in the token and a slash, so the path is appended as is.
    std::string Url(const std::string& path) const { return Server->BaseUrl() + path; }

    // Initialised before SetUp runs, so the server built there gets this token.
    const std::string Token = Shared::NewMediaToken();
    std::string Movie;
    std::unique_ptr<Platform::TMediaServer> Server;
    SoupSession* Session = nullptr;
    std::vector<SoupMessage*> Messages;
    std::mutex Mutex;
    std::vector<std::string> Requests;
    TGate Gate;
};

// Fetches url on a thread of its own, with a session of its own.
class TBackgroundGet {
public:
    // The thread starts in the constructor; Status and Body are declared before FThread and so
    // exist before it writes them. Join must run before destruction, as destroying a joinable
    // std::thread ends the program.
    explicit TBackgroundGet(std::string url)
        : FThread([this, url = std::move(url)] {
              SoupSession* session = soup_session_new();
              SoupMessage* message = soup_message_new("GET", url.c_str());
              GBytes* bytes = soup_session_send_and_read(session, message, nullptr, nullptr);
              Status = soup_message_get_status(message);
              if (bytes) {
                  gsize size = 0;
                  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
                  Body.assign(data ? data : "", size);
                  g_bytes_unref(bytes);
              }
              g_object_unref(message);
              g_object_unref(session);
          }) {}
    void Join() { FThread.join(); }

    guint Status = 0;
    std::string Body;

private:
    std::thread FThread;
};

// Sets Open under the lock and wakes every reader waiting at the gate.
void OpenGate(TGate& gate) {
    std::lock_guard lock(gate.Mutex);
    gate.Open = true;
    gate.Changed.notify_all();
}

// Returns once a reader has entered Read, so the test knows the server is holding a read.
void WaitUntilEntered(TGate& gate) {
    std::unique_lock lock(gate.Mutex);
    gate.Changed.wait(lock, [&] { return gate.Entered; });
}

// A port was assigned, and every address carries the token after the loopback host and port.
TEST_F(MediaServerTest, ListensOnLoopbackWithTheTokenInEveryAddress) {
    EXPECT_NE(Server->Port(), 0);
    EXPECT_EQ(Server->BaseUrl(),
              "http://127.0.0.1:" + std::to_string(Server->Port()) + "/" + Token + "/");
}

// Without Range: the whole movie with 200, its length, the type from its extension and no-store,
// but no Content-Range and no cross-origin grant.
TEST_F(MediaServerTest, WholeEntityWithoutRange) {
    const TReply reply = Send("GET", Url("site/movie.webm"));
    EXPECT_EQ(reply.Status, 200u);
    EXPECT_EQ(reply.Body.size(), Movie.size());
    EXPECT_TRUE(reply.Body == Movie);
    EXPECT_EQ(reply.Header("Content-Length"), std::to_string(Movie.size()));
    EXPECT_EQ(reply.Header("Accept-Ranges"), "bytes");
    EXPECT_EQ(reply.Header("Content-Type"), "video/webm");
    EXPECT_EQ(reply.Header("Cache-Control"), "no-store");
    EXPECT_FALSE(reply.HasHeader("Access-Control-Allow-Origin"));
    EXPECT_FALSE(reply.HasHeader("Content-Range"));
}

// Each range comes back 206 with Content-Range "bytes first-last/size", a length of last - first +
// 1 and exactly those bytes: the suffix -300000 starts at size - 300000, and 262140-262150 gives
// 11 bytes.
TEST_F(MediaServerTest, RangesAreAnsweredWithTheirBytes) {
    const std::uint64_t size = Movie.size();
    struct TCase {
        std::string Range;
        std::uint64_t First;
        std::uint64_t Last;
    } cases[] = {
        {"bytes=0-", 0, size - 1},
        {"bytes=1000-1999", 1000, 1999},
        {"bytes=" + std::to_string(size - 10) + "-", size - 10, size - 1},
        {"bytes=-300000", size - 300000, size - 1},
        {"bytes=262140-262150", 262140, 262150},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Range);
        const TReply reply = Send("GET", Url("site/movie.webm"), c.Range.c_str());
        EXPECT_EQ(reply.Status, 206u);
        EXPECT_EQ(reply.Header("Content-Range"), "bytes " + std::to_string(c.First) + "-" +
                                                     std::to_string(c.Last) + "/" +
                                                     std::to_string(size));
        EXPECT_EQ(reply.Header("Content-Length"), std::to_string(c.Last - c.First + 1));
        EXPECT_TRUE(reply.Body == Movie.substr(c.First, c.Last - c.First + 1));
    }
}

// A film's first read far into its entry may decrypt for seconds: the sound beside it, and
// any other answer, go on meanwhile.
TEST_F(MediaServerTest, AnAnswerWaitingForItsBytesHoldsUpNoOther) {
    // The slow request is held inside its first read before the second request goes out.
    TBackgroundGet slow(Url("site/slow.webm"));
    WaitUntilEntered(Gate);
    // Without a worker for the slow read, this would wait until the timeout and fail.
    soup_session_set_timeout(Session, 10);
    const TReply reply = Send("GET", Url("site/movie.webm"), "bytes=1000-1999");
    EXPECT_EQ(reply.Status, 206u);
    EXPECT_TRUE(reply.Body == Movie.substr(1000, 1000));
    // Opened only after the second answer arrived, which shows that answer did not wait for the
    // held one; the held one then completes whole.
    OpenGate(Gate);
    slow.Join();
    EXPECT_EQ(slow.Status, 200u);
    EXPECT_TRUE(slow.Body == Movie);
}

// The server goes while a piece is being read: it waits for the read, which uses the stream
// its opener gave (the sanitizers see a late use or a lost answer).
TEST_F(MediaServerTest, GoesOnlyOnceItsReadsAreBack) {
    // The server is destroyed while a read is held; a second thread opens the gate after 100 ms so
    // the held read can return while the reset is under way. The client is then cut off with a
    // status other than 200.
    TBackgroundGet slow(Url("site/slow.webm"));
    WaitUntilEntered(Gate);
    std::thread opener([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        OpenGate(Gate);
    });
    Server.reset();
    opener.join();
    slow.Join();
    EXPECT_NE(slow.Status, 200u) << "the client was cut off with the server";
}

TEST_F(MediaServerTest, UnsatisfiableRangeIs416WithTheSize) {
    const std::string past = "bytes=" + std::to_string(Movie.size()) + "-";
    const TReply reply = Send("GET", Url("site/movie.webm"), past.c_str());
    EXPECT_EQ(reply.Status, 416u);
    EXPECT_EQ(reply.Header("Content-Range"), "bytes */" + std::to_string(Movie.size()));
    EXPECT_TRUE(reply.Body.empty());

    const TReply empty = Send("GET", Url("site/empty.ogg"), "bytes=0-");
    EXPECT_EQ(empty.Status, 416u);
    EXPECT_EQ(empty.Header("Content-Range"), "bytes */0");
    const TReply whole = Send("GET", Url("site/empty.ogg"));
    EXPECT_EQ(whole.Status, 200u);
    EXPECT_EQ(whole.Header("Content-Type"), "audio/ogg");
    EXPECT_TRUE(whole.Body.empty());
}

// HEAD gives the same status and length headers as GET, whole or ranged, with no body.
TEST_F(MediaServerTest, HeadGivesTheHeadersWithoutTheBody) {
    const TReply whole = Send("HEAD", Url("site/movie.webm"));
    EXPECT_EQ(whole.Status, 200u);
    EXPECT_EQ(whole.Header("Content-Length"), std::to_string(Movie.size()));
    EXPECT_EQ(whole.Header("Accept-Ranges"), "bytes");
    EXPECT_TRUE(whole.Body.empty());

    const TReply part = Send("HEAD", Url("site/movie.webm"), "bytes=10-19");
    EXPECT_EQ(part.Status, 206u);
    EXPECT_EQ(part.Header("Content-Length"), "10");
    EXPECT_EQ(part.Header("Content-Range"), "bytes 10-19/" + std::to_string(Movie.size()));
    EXPECT_TRUE(part.Body.empty());
}

TEST_F(MediaServerTest, NothingWithoutTheToken) {
    const std::string root = "http://127.0.0.1:" + std::to_string(Server->Port()) + "/";
    // The token reversed stands for a wrong token of the right length.
    const std::string wrongToken = std::string(Token.rbegin(), Token.rend());
    // No token, a wrong one, the bare root, half the token, and the token with no slash after it
    // all give 404, an empty body and no grant.
    for (const std::string& url :
         {root + "site/movie.webm", root + wrongToken + "/site/movie.webm", root,
          root + Token.substr(0, 16) + "/site/movie.webm", root + Token}) {
        SCOPED_TRACE(url);
        const TReply reply = Send("GET", url);
        EXPECT_EQ(reply.Status, 404u);
        EXPECT_TRUE(reply.Body.empty());
        EXPECT_FALSE(reply.HasHeader("Access-Control-Allow-Origin"));
    }
    std::lock_guard lock(Mutex);
    // The opener never saw any of these requests.
    EXPECT_TRUE(Requests.empty());
}

// An unknown entry reaches the opener and gets 404; POST gets 405 without the opener being called,
// so only one request was logged.
TEST_F(MediaServerTest, MissingEntriesAndOtherMethods) {
    EXPECT_EQ(Send("GET", Url("site/none.webm")).Status, 404u);
    const TReply post = Send("POST", Url("site/movie.webm"));
    EXPECT_EQ(post.Status, 405u);
    EXPECT_TRUE(post.Body.empty());
    std::lock_guard lock(Mutex);
    ASSERT_EQ(Requests.size(), 1u);
    EXPECT_EQ(Requests[0], "//site/none.webm");
}

// The opener gets the path exactly as sent, escapes and all; decoding is left to it.
TEST_F(MediaServerTest, EscapedPathsReachTheOpenerUndecoded) {
    Send("GET", Url("site/caf%C3%A9%20x.ogg"));
    std::lock_guard lock(Mutex);
    ASSERT_EQ(Requests.size(), 1u);
    EXPECT_EQ(Requests[0], "//site/caf%C3%A9%20x.ogg");
}

// A plain TCP client of the route, as another user of the machine would open one.
int ConnectTo(std::uint16_t port) {
    // Expects the connection to succeed; a 10-second receive timeout keeps ClosedByServer from
    // blocking forever.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

// Whether the server ended the connection: the end of the stream (or a reset) rather than the
// receive timeout.
bool ClosedByServer(int fd) {
    char byte = 0;
    const ssize_t got = recv(fd, &byte, 1, 0);
    // 0 is the end of the stream and ECONNRESET a reset; a receive timeout returns -1 with another
    // errno and counts as still open.
    return got == 0 || (got < 0 && errno == ECONNRESET);
}

// Counts the entries of /proc/self/fd, the descriptors this process has open at the time.
int OpenDescriptors() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

// Another user holds hundreds of connections that send nothing (from a process of its own,
// whose descriptors are not this one's). The route keeps at most its cap of them, so the
// program, here with a soft limit a little above what it needs, can still write a page file
// and answer the player.
TEST(MediaServerLimits, IdleConnectionsBeyondTheCapLeaveDescriptorsForFiles) {
    // The limit is restored at the end, since it applies to the whole test process.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Shared with the opener, which copies it into a new stream for each request.
    const auto movie = std::make_shared<std::vector<std::uint8_t>>(1000, 'm');
    auto server = std::make_unique<Platform::TMediaServer>(
        [movie](std::string_view request) -> std::unique_ptr<Shared::TStream> {
            if (request == "//site/movie.webm") {
                return std::make_unique<Shared::TMemoryStream>(*movie);
            }
            return nullptr;
        },
        Shared::NewMediaToken());
    rlimit tight = saved;
    // Soft limit: what is open now, plus the connection cap, plus 24 spare. Were the server to
    // take all 300 idle connections, the page file below could not be opened.
    tight.rlim_cur = static_cast<rlim_t>(OpenDescriptors()) + Shared::kMediaMaxConnections + 24;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);

    // ready tells the parent the child has connected; closing release tells the child to exit, so
    // its connections stay open until the parent is done.
    int ready[2] = {-1, -1};
    int release[2] = {-1, -1};
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const std::uint16_t port = server->Port();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only calls that are safe in the child of a threaded process.
        close(ready[0]);
        close(release[1]);
        rlimit all = saved;
        all.rlim_cur = all.rlim_max;
        // The child raises its own soft limit to the hard one so it can open 300 sockets.
        setrlimit(RLIMIT_NOFILE, &all);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < 300; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            timeval timeout{0, 100000};
            // A 100 ms send timeout bounds each connect's wait for the server.
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
            connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
        const char done = 'd';
        (void)!write(ready[1], &done, 1);
        char wait = 0;
        (void)!read(release[0], &wait, 1);
        // _exit ends the child without running exit handlers or static destructors inherited from
        // the parent.
        _exit(0);
    }
    // Each side closes the pipe ends it does not use, so closing release[1] later gives the child
    // end of file.
    close(ready[1]);
    close(release[0]);
    char done = 0;
    // Blocks until the child has made its 300 connection attempts.
    EXPECT_EQ(read(ready[0], &done, 1), 1);
    // Time for the server to take in what it will.
    std::this_thread::sleep_for(std::chrono::seconds(1));

    const Testing::TTempDir dir("qm-media-limits");
    const std::string page = (dir.Path() / "note.txt").string();
    // Must open under the tight limit, which only works if the server left descriptors free.
    const int file = open(page.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int error = errno;
    EXPECT_GE(file, 0) << "a page file cannot be written: " << std::strerror(error);
    if (file >= 0) {
        EXPECT_EQ(write(file, "kept", 4), 4);
        close(file);
    }
    // The player is still answered: the idle ones make room for it.
    SoupSession* session = soup_session_new();
    // Requested from the parent after the idle connections are in place.
    SoupMessage* message = soup_message_new("GET", (server->BaseUrl() + "site/movie.webm").c_str());
    GBytes* bytes = soup_session_send_and_read(session, message, nullptr, nullptr);
    EXPECT_EQ(soup_message_get_status(message), 200u);
    EXPECT_EQ(bytes ? g_bytes_get_size(bytes) : 0u, movie->size());
    if (bytes) {
        g_bytes_unref(bytes);
    }
    g_object_unref(message);
    g_object_unref(session);

    // Releases the child and reaps it, then destroys the server and restores the limit.
    close(release[1]);
    int status = 0;
    waitpid(child, &status, 0);
    close(ready[0]);
    server.reset();
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

// A connection must send its whole request head in time, after it opened and after each
// answer; one that is being answered (a paused player's) is neither timed out nor pushed out.
TEST(MediaServerLimits, LateHeadsAreClosedAndAnswersUnderWayStay) {
    TGate gate;
    const auto movie = std::make_shared<std::vector<std::uint8_t>>(300000, 's');
    const std::string token = Shared::NewMediaToken();
    // A cap of 4 connections and a head timeout of 1.5 s, as the steps below bear out.
    Platform::TMediaServer server(
        [&gate, movie](std::string_view request) -> std::unique_ptr<Shared::TStream> {
            if (request == "//site/slow.webm") {
                return std::make_unique<TGatedStream>(*movie, gate);
            }
            return nullptr;
        },
        token, Platform::TMediaLimits{4, std::chrono::milliseconds(1500)});
    const std::uint16_t port = server.Port();

    // busy sends a whole request and is held inside the gated read, so it is being answered.
    const int busy = ConnectTo(port);
    const std::string get = "GET /" + token + "/site/slow.webm HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(send(busy, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
    WaitUntilEntered(gate);

    // partial sends a head without its closing blank line, so it still waits for its head.
    const int partial = ConnectTo(port);
    const std::string half = "GET /" + token + "/site/slow.webm HTTP/1.1\r\nHost: x\r\n";
    ASSERT_EQ(send(partial, half.data(), half.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(half.size()));
    std::vector<int> idle;
    // 50 ms apart, so the connections waiting for heads have a clear order of age.
    for (int i = 0; i < 2; ++i) {
        idle.push_back(ConnectTo(port));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The cap is reached; each newcomer pushes out the one that has waited longest.
    idle.push_back(ConnectTo(port));
    // The fifth connection, just opened, pushed out the oldest one waiting for its head: partial,
    // not busy, which is being answered.
    EXPECT_TRUE(ClosedByServer(partial));
    // The sixth pushes out idle[0], now the oldest one waiting.
    idle.push_back(ConnectTo(port));
    EXPECT_TRUE(ClosedByServer(idle[0]));
    // The rest go when their time is up.
    for (std::size_t i = 1; i < idle.size(); ++i) {
        // idle[1] to idle[3] are closed by the 1.5 s head timeout, well within the 10 s receive
        // timeout.
        EXPECT_TRUE(ClosedByServer(idle[i])) << "idle connection " << i;
    }
    // Long after the timeout the answer under way still arrives whole.
    OpenGate(gate);
    // By now busy has outlasted the head timeout while held in its read.
    std::string answer;
    char piece[65536];
    // Reads until the body after the head holds every byte; the connection stays open afterwards,
    // so waiting for its end would run into the receive timeout.
    for (;;) {
        const ssize_t got = recv(busy, piece, sizeof piece, 0);
        if (got <= 0) {
            break;
        }
        answer.append(piece, static_cast<std::size_t>(got));
        const auto head = answer.find("\r\n\r\n");
        if (head != std::string::npos && answer.size() - head - 4 >= movie->size()) {
            break;
        }
    }
    // rfind at position 0 tests that the answer starts with the status line.
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 40);
    const auto head = answer.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    EXPECT_EQ(answer.size() - head - 4, movie->size());
    // Then it waits for its next request like any other, and goes when it sends none.
    EXPECT_TRUE(ClosedByServer(busy));
    for (const int fd : idle) {
        close(fd);
    }
    close(partial);
    close(busy);
}

// Programs start with the soft limit of descriptors raised to the hard one.
TEST(MediaServerLimits, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
    // Lowers the soft limit to 256, or to the hard limit if that is smaller, raises it through
    // RaiseDescriptorLimit, expects it at the hard limit, and restores it.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(saved.rlim_max, 256);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    Platform::RaiseDescriptorLimit();
    rlimit raised{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &raised), 0);
    EXPECT_EQ(raised.rlim_cur, saved.rlim_max);
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

// Bound to 127.0.0.1 itself: another address of the loopback network, which a server bound to
// every address would answer, is refused.
TEST_F(MediaServerTest, OtherAddressesAreNotListenedOn) {
    // The first connection proves the server is up, so the refusal of the second comes from its
    // address alone.
    GSocketClient* client = g_socket_client_new();
    GError* error = nullptr;
    GSocketConnection* loopback =
        g_socket_client_connect_to_host(client, "127.0.0.1", Server->Port(), nullptr, &error);
    EXPECT_NE(loopback, nullptr) << (error ? error->message : "");
    g_clear_error(&error);
    if (loopback) {
        g_object_unref(loopback);
    }
    GSocketConnection* other =
        g_socket_client_connect_to_host(client, "127.0.0.2", Server->Port(), nullptr, &error);
    EXPECT_EQ(other, nullptr);
    EXPECT_TRUE(error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED));
    g_clear_error(&error);
    if (other) {
        g_object_unref(other);
    }
    g_object_unref(client);
}

} // namespace

namespace {

// The answers both platforms' servers give for one archive (MediaAnswers.h): here the GIO one.
TEST(MediaServerAnswers, TheSharedTable) {
    // The archive is packed and opened with the same passphrase, and the opener decodes each
    // request as the programs do.
    const std::vector<std::uint8_t> archive = Testing::MediaArchive();
    const Platform::TZipFile zip(archive, Platform::ArchivePassphrase());
    const std::string token = Shared::NewMediaToken();
    Platform::TMediaServer server(
        [&zip](std::string_view request) { return Testing::OpenMedia(zip, request); }, token);
    SoupSession* session = soup_session_new();
    for (const Testing::TMediaAnswerCase& c : Testing::MediaAnswerCases()) {
        SCOPED_TRACE(c.Name);
        std::string path = c.Path;
        if (const auto at = path.find("{token}"); at != std::string::npos) {
            // 7 is the length of "{token}", which is replaced by this run's token.
            path.replace(at, 7, token);
        }
        const std::string url = "http://127.0.0.1:" + std::to_string(server.Port()) + path;
        SoupMessage* message = soup_message_new(c.Method, url.c_str());
        ASSERT_NE(message, nullptr) << url;
        if (c.Range) {
            soup_message_headers_replace(soup_message_get_request_headers(message), "Range",
                                         c.Range->c_str());
        }
        GBytes* bytes = soup_session_send_and_read(session, message, nullptr, nullptr);
        EXPECT_EQ(static_cast<int>(soup_message_get_status(message)), c.Status);
        SoupMessageHeaders* headers = soup_message_get_response_headers(message);
        for (const auto& [name, value] : c.Headers) {
            const char* got = soup_message_headers_get_one(headers, name.c_str());
            // An absent header shows as "(none)", so a failure names what was expected.
            EXPECT_EQ(got ? got : "(none)", value) << name;
        }
        for (const std::string& name : c.Absent) {
            EXPECT_EQ(soup_message_headers_get_one(headers, name.c_str()), nullptr) << name;
        }
        gsize size = 0;
        const auto* data = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : "";
        const std::string body(data ? data : "", size);
        // Cases with no entry expect an empty body; the others expect the slice of Length bytes
        // from First of that entry.
        const std::string expected =
            c.Entry.empty() ? "" : Testing::MediaEntry(c.Entry).substr(c.First, c.Length);
        EXPECT_EQ(body.size(), expected.size());
        EXPECT_TRUE(body == expected);
        if (bytes) {
            g_bytes_unref(bytes);
        }
        // Each message is released in its own round, as nothing reads its headers later.
        g_object_unref(message);
    }
    g_object_unref(session);
}

} // namespace

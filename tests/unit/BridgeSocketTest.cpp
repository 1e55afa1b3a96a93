#include "platform/gio/BridgeSocket.h"

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace Quillmark::Platform;
using namespace Quillmark::Shared;

namespace {

const std::string kToken = "0123456789abcdef0123456789abcdef";

// Runs client on a thread of its own while this thread serves the socket's main loop.
void WithClient(const std::function<void()>& client) {
    std::atomic<bool> done{false};
    std::thread thread([&] {
        client();
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done && std::chrono::steady_clock::now() < deadline) {
        if (!g_main_context_iteration(nullptr, FALSE)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    thread.join();
}

int Connect(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    timeval timeout{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

void SendAll(int fd, const void* data, std::size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t sent = send(fd, at, size, MSG_NOSIGNAL);
        if (sent <= 0) {
            return; // the program closed the connection; the test looks at that
        }
        at += sent;
        size -= static_cast<std::size_t>(sent);
    }
}

bool ReceiveAll(int fd, void* data, std::size_t size) {
    char* at = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t got = recv(fd, at, size, 0);
        if (got <= 0) {
            return false;
        }
        at += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// A request as the web process module sends it.
std::string Request(TWireOp op, std::uint64_t pageId, const std::string& name,
                    const std::string& args,
                    const std::vector<std::pair<std::uint32_t, std::u16string>>& texts = {}) {
    TWireRequestHeader header{op,
                              static_cast<std::uint32_t>(name.size()),
                              pageId,
                              static_cast<std::uint32_t>(args.size()),
                              static_cast<std::uint32_t>(texts.size()),
                              0};
    for (const auto& [slot, text] : texts) {
        header.TextUnits += text.size();
    }
    const auto head = EncodeRequestHeader(header);
    std::string bytes(head.begin(), head.end());
    bytes += name + args;
    for (const auto& [slot, text] : texts) {
        const auto entry = EncodeTextEntry({slot, text.size()});
        bytes.append(entry.begin(), entry.end());
    }
    for (const auto& [slot, text] : texts) {
        bytes.append(reinterpret_cast<const char*>(text.data()), text.size() * 2);
    }
    return bytes;
}

std::string Hello(const std::string& token = kToken) {
    return Request(TWireOp::Hello, 0, token, "");
}

// Whether the program ended the connection without an answer (a reset when what the peer sent
// was left unread), rather than answering or keeping it open until the timeout.
bool ClosedWithoutAnswer(int fd) {
    char byte = 0;
    const ssize_t got = recv(fd, &byte, 1, 0);
    return got == 0 || (got < 0 && errno == ECONNRESET);
}

} // namespace

TEST(BridgeSocketTest, TheFolderIsPrivateToThisRunAndGoesWithIt) {
    std::string folder;
    {
        TBridgeSocket socket(kToken, [](TBridgeSocketRequest&) { return TWireAnswer{}; });
        TBridgeSocket other(kToken, [](TBridgeSocketRequest&) { return TWireAnswer{}; });
        folder = socket.Folder();
        EXPECT_NE(folder, other.Folder());
        struct stat info {};
        ASSERT_EQ(stat(folder.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        EXPECT_EQ(info.st_uid, geteuid());
        EXPECT_EQ(socket.SocketPath().rfind(folder + "/", 0), 0u);

        const std::uint8_t bytes[] = {0x7f, 'E', 'L', 'F', 0};
        ASSERT_TRUE(socket.AddFile("module.so", bytes));
        ASSERT_EQ(stat((folder + "/module.so").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(info.st_size, 5);
        for (const char* name : {"", "../escape.so", "a/b.so", ".."}) {
            EXPECT_FALSE(socket.AddFile(name, bytes)) << name;
        }
    }
    EXPECT_FALSE(g_file_test(folder.c_str(), G_FILE_TEST_EXISTS));
}

TEST(BridgeSocketTest, AGreetedPeerIsAnsweredAndTextsCrossExactly) {
    std::vector<TBridgeSocketRequest> seen;
    TBridgeSocket socket(kToken, [&](TBridgeSocketRequest& request) {
        seen.push_back(request);
        TWireAnswer answer;
        if (request.Name == "wide") {
            answer.Header.Kind = TWireAnswerKind::Utf16Text;
            answer.Text16 = request.Texts[1];
            answer.Header.Bytes = answer.Text16.size() * 2;
        } else {
            answer.Header.Failed = request.Name == "fails";
            answer.Bytes = request.Name == "fails" ? "it failed" : "\"short\"";
            answer.Header.Bytes = answer.Bytes.size();
        }
        return answer;
    });
    // Tens of megabytes, so that both sides wait for the other on the way and the program's
    // buffer grows several times; a lone surrogate and NUL where they are easy to lose.
    std::u16string big(9u << 20, u'\u00e9');
    big += std::u16string(1, u'\xd800') + u'\0' + u"\U0001F600";
    const std::u16string small = u"x";
    std::vector<std::string> answers;
    WithClient([&] {
        const int fd = Connect(socket.SocketPath());
        const std::string first =
            Hello() + Request(TWireOp::Call, 42, "wide", "[\"a\",[1],[0]]", {{1, big}, {0, small}});
        SendAll(fd, first.data(), first.size());
        for (const char* name : {"wide", "short", "fails"}) {
            if (std::string(name) != "wide") {
                const std::string next = Request(TWireOp::Call, 43, name, "[]");
                SendAll(fd, next.data(), next.size());
            }
            std::array<std::uint8_t, kWireAnswerHeaderSize> head{};
            ASSERT_TRUE(ReceiveAll(fd, head.data(), head.size()));
            const auto header = DecodeAnswerHeader(head.data());
            ASSERT_TRUE(header);
            std::string bytes(header->Bytes, '\0');
            ASSERT_TRUE(ReceiveAll(fd, bytes.data(), bytes.size()));
            answers.push_back((header->Failed ? "failed:" : "") +
                              std::to_string(int(header->Kind)) + ":" + bytes);
        }
        close(fd);
    });
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].Op, TWireOp::Call);
    EXPECT_EQ(seen[0].PageId, 42u);
    EXPECT_EQ(seen[0].Name, "wide");
    EXPECT_EQ(seen[0].Args, "[\"a\",[1],[0]]");
    EXPECT_EQ(seen[0].Texts.size(), 2u);
    EXPECT_TRUE(seen[0].Texts[1] == big);
    EXPECT_EQ(seen[0].Texts[0], small);
    EXPECT_EQ(seen[1].PageId, 43u);
    EXPECT_TRUE(seen[1].Texts.empty());
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_TRUE(answers[0] ==
                "2:" + std::string(reinterpret_cast<const char*>(big.data()), big.size() * 2));
    EXPECT_EQ(answers[1], "0:\"short\"");
    EXPECT_EQ(answers[2], "failed:0:it failed");
    EXPECT_EQ(socket.RequestsHandled(), 3u);
}

// Whatever comes before the token, a wrong token, or a request that does not add up ends the
// connection before any request reaches the program; a length claimed but never sent is not
// waited for once the peer goes.
TEST(BridgeSocketTest, PeersWithoutTheTokenOrWithDamagedRequestsAreDropped) {
    std::string sameSlot = Request(TWireOp::Call, 1, "f", "[]", {{0, u"a"}, {0, u"b"}});
    std::string wrongSum = Request(TWireOp::Call, 1, "f", "[]", {{0, u"ab"}});
    // The header says 3 units, the table 2.
    {
        TWireRequestHeader header{TWireOp::Call, 1, 1, 2, 1, 3};
        const auto head = EncodeRequestHeader(header);
        std::copy(head.begin(), head.end(), wrongSum.begin());
    }
    std::string unknownOp = Request(TWireOp::Call, 1, "f", "[]");
    unknownOp[0] = 7;
    const std::string claimed = [] {
        TWireRequestHeader header{TWireOp::Call, 1, 1, 2, 1, kWireMaxTextUnits};
        const auto head = EncodeRequestHeader(header);
        const auto entry = EncodeTextEntry({0, kWireMaxTextUnits});
        return std::string(head.begin(), head.end()) + "f[]" +
               std::string(entry.begin(), entry.end()) + "abcd";
    }();
    struct TCase {
        const char* What;
        std::string Bytes;
    };
    const TCase cases[] = {
        {"a call before the token", Request(TWireOp::Call, 1, "appIsRuntime", "[]")},
        {"a wrong token", Hello("0123456789abcdef0123456789abcdee") +
                              Request(TWireOp::Call, 1, "appIsRuntime", "[]")},
        {"a short token", Hello("0123") + Request(TWireOp::Call, 1, "appIsRuntime", "[]")},
        {"no token", Hello("")},
        {"a second hello", Hello() + Hello()},
        {"an unknown operation", Hello() + unknownOp},
        {"one slot twice", Hello() + sameSlot},
        {"texts that do not add up", Hello() + wrongSum},
    };
    std::size_t handled = 0;
    TBridgeSocket socket(kToken, [&](TBridgeSocketRequest&) {
        ++handled;
        return TWireAnswer{};
    });
    for (const auto& c : cases) {
        bool closed = false;
        WithClient([&] {
            const int fd = Connect(socket.SocketPath());
            SendAll(fd, c.Bytes.data(), c.Bytes.size());
            closed = ClosedWithoutAnswer(fd);
            close(fd);
        });
        EXPECT_TRUE(closed) << c.What;
        EXPECT_EQ(handled, 0u) << c.What;
    }
    // Gigabytes claimed, a few bytes sent, then the peer leaves.
    WithClient([&] {
        const int fd = Connect(socket.SocketPath());
        const std::string bytes = Hello() + claimed;
        SendAll(fd, bytes.data(), bytes.size());
        close(fd);
    });
    for (int i = 0; i < 50; ++i) {
        g_main_context_iteration(nullptr, FALSE);
    }
    EXPECT_EQ(handled, 0u);
    // The socket still serves a proper peer after all that.
    bool answered = false;
    WithClient([&] {
        const int fd = Connect(socket.SocketPath());
        const std::string bytes = Hello() + Request(TWireOp::Call, 1, "f", "[]");
        SendAll(fd, bytes.data(), bytes.size());
        std::array<std::uint8_t, kWireAnswerHeaderSize> head{};
        answered = ReceiveAll(fd, head.data(), head.size());
        close(fd);
    });
    EXPECT_TRUE(answered);
    EXPECT_EQ(handled, 1u);
}

// Bytes sent until the program closes the connection (or total, when it reads them all).
std::size_t SendUntilClosed(int fd, std::size_t total) {
    const std::string piece(64 * 1024, 'x');
    std::size_t sent = 0;
    while (sent < total) {
        const ssize_t now = send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
        if (now <= 0) {
            break;
        }
        sent += static_cast<std::size_t>(now);
    }
    return sent;
}

// A peer without the token may claim megabytes of arguments and gigabytes of text in its first
// request; the program reads its header only and drops it, so whatever it sends after that is
// never taken in. A first request that says more than the token fares the same.
TEST(BridgeSocketTest, AFirstRequestLongerThanTheTokenIsDroppedUnread) {
    const std::string wrongToken = "0123456789abcdef0123456789abcdee";
    auto header = [](TWireOp op, std::size_t nameBytes, std::uint32_t argsBytes,
                     std::uint32_t texts, std::uint64_t units) {
        const auto head = EncodeRequestHeader(
            {op, static_cast<std::uint32_t>(nameBytes), 0, argsBytes, texts, units});
        return std::string(head.begin(), head.end());
    };
    struct TCase {
        const char* What;
        std::string Bytes; // then a stream of bytes
    };
    const TCase cases[] = {
        {"a wrong token with the largest arguments",
         header(TWireOp::Hello, wrongToken.size(), kWireMaxArgsBytes, 1, kWireMaxTextUnits) +
             wrongToken},
        {"the token with arguments",
         header(TWireOp::Hello, kToken.size(), 1u << 26, 0, 0) + kToken},
        {"the token with a text",
         header(TWireOp::Hello, kToken.size(), 0, 1, kWireMaxTextUnits) + kToken},
        {"a longest name", header(TWireOp::Hello, kWireMaxNameBytes, 0, 0, 0)},
        {"a call", header(TWireOp::Call, 1, kWireMaxArgsBytes, 0, 0) + "f"},
    };
    std::size_t handled = 0;
    TBridgeSocket socket(kToken, [&](TBridgeSocketRequest&) {
        ++handled;
        return TWireAnswer{};
    });
    constexpr std::size_t kOffered = 48u << 20;
    for (const auto& c : cases) {
        std::size_t taken = kOffered;
        bool closed = false;
        WithClient([&] {
            const int fd = Connect(socket.SocketPath());
            timeval timeout{10, 0};
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
            SendAll(fd, c.Bytes.data(), c.Bytes.size());
            taken = SendUntilClosed(fd, kOffered);
            closed = ClosedWithoutAnswer(fd);
            close(fd);
        });
        EXPECT_TRUE(closed) << c.What;
        // What the socket buffers hold at most; the program read none of it.
        EXPECT_LT(taken, std::size_t{4} << 20) << c.What;
    }
    EXPECT_EQ(handled, 0u);
}

// Peers that never send the token hold no place for long, and at the cap a newcomer takes the
// place of the one that has waited longest; peers that sent it keep theirs.
TEST(BridgeSocketTest, SilentPeersAreClosedAndMakeRoomForNewOnes) {
    std::size_t handled = 0;
    TBridgeSocket socket(
        kToken,
        [&](TBridgeSocketRequest&) {
            ++handled;
            TWireAnswer answer;
            answer.Bytes = "1";
            answer.Header.Bytes = 1;
            return answer;
        },
        TBridgeLimits{4, std::chrono::milliseconds(1500)});
    auto answered = [](int fd) {
        const std::string call = Request(TWireOp::Call, 1, "f", "[]");
        SendAll(fd, call.data(), call.size());
        std::array<std::uint8_t, kWireAnswerHeaderSize + 1> answer{};
        return ReceiveAll(fd, answer.data(), answer.size());
    };
    WithClient([&] {
        const int greeted = Connect(socket.SocketPath());
        const std::string hello = Hello();
        SendAll(greeted, hello.data(), hello.size());
        EXPECT_TRUE(answered(greeted));
        // Three silent peers fill the cap; three more push out the oldest three, one by one.
        std::vector<int> silent;
        for (int i = 0; i < 6; ++i) {
            silent.push_back(Connect(socket.SocketPath()));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(ClosedWithoutAnswer(silent[i])) << "silent peer " << i;
        }
        // A proper peer still finds a place.
        const int late = Connect(socket.SocketPath());
        const std::string first = Hello() + Request(TWireOp::Call, 2, "f", "[]");
        SendAll(late, first.data(), first.size());
        std::array<std::uint8_t, kWireAnswerHeaderSize + 1> answer{};
        EXPECT_TRUE(ReceiveAll(late, answer.data(), answer.size()));
        EXPECT_TRUE(ClosedWithoutAnswer(silent[3]));
        // The rest are closed when their time is up; those that sent the token stay.
        const auto start = std::chrono::steady_clock::now();
        for (int i = 4; i < 6; ++i) {
            EXPECT_TRUE(ClosedWithoutAnswer(silent[i])) << "silent peer " << i;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_TRUE(answered(greeted));
        EXPECT_TRUE(answered(late));
        for (const int fd : silent) {
            close(fd);
        }
        close(greeted);
        close(late);
    });
    EXPECT_EQ(handled, 4u);
}

// A folder that a killed run left (its socket refuses) goes at the next start; a live run's
// folder, a folder open to others, one of another name and what is not a plain file stay.
TEST(BridgeSocketTest, FoldersOfRunsThatDidNotEndAreRemovedAtStart) {
    gchar* parent = g_dir_make_tmp("qm-runtime-XXXXXX", nullptr);
    ASSERT_NE(parent, nullptr);
    const char* oldRuntime = g_getenv("XDG_RUNTIME_DIR");
    const std::string savedRuntime = oldRuntime ? oldRuntime : "";
    g_setenv("XDG_RUNTIME_DIR", parent, TRUE);
    const std::string base = parent;
    // A socket file whose listener is gone.
    auto deadSocket = [](const std::string& path) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(), path.size());
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        close(fd);
    };
    auto folder = [&](const std::string& name, int mode) {
        const std::string path = base + "/" + name;
        EXPECT_EQ(g_mkdir(path.c_str(), mode), 0);
        g_chmod(path.c_str(), mode);
        std::ofstream(path + "/libquillmark-bridge.so") << "module";
        deadSocket(path + "/bridge");
        return path;
    };
    const std::string stale = folder("quillmark-AbC123", 0700);
    const std::string shared = folder("quillmark-Open12", 0755);
    const std::string otherName = folder("quillmark-gui-AbC123", 0700);
    const std::string withFolder = folder("quillmark-Sub123", 0700);
    g_mkdir((withFolder + "/inner").c_str(), 0700);
    {
        TBridgeSocket live(kToken, [](TBridgeSocketRequest&) { return TWireAnswer{}; });
        TBridgeSocket next(kToken, [](TBridgeSocketRequest&) { return TWireAnswer{}; });
        EXPECT_FALSE(g_file_test(stale.c_str(), G_FILE_TEST_EXISTS));
        EXPECT_TRUE(g_file_test(live.Folder().c_str(), G_FILE_TEST_IS_DIR));
        EXPECT_TRUE(g_file_test(live.SocketPath().c_str(), G_FILE_TEST_EXISTS));
        EXPECT_TRUE(g_file_test((shared + "/bridge").c_str(), G_FILE_TEST_EXISTS));
        EXPECT_TRUE(g_file_test((otherName + "/bridge").c_str(), G_FILE_TEST_EXISTS));
        EXPECT_TRUE(g_file_test((withFolder + "/inner").c_str(), G_FILE_TEST_IS_DIR));
        EXPECT_FALSE(g_file_test((withFolder + "/bridge").c_str(), G_FILE_TEST_EXISTS));
    }
    if (savedRuntime.empty()) {
        g_unsetenv("XDG_RUNTIME_DIR");
    } else {
        g_setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), TRUE);
    }
    for (const auto& path : {shared, otherName}) {
        g_unlink((path + "/bridge").c_str());
        g_unlink((path + "/libquillmark-bridge.so").c_str());
        g_rmdir(path.c_str());
    }
    g_rmdir((withFolder + "/inner").c_str());
    g_rmdir(withFolder.c_str());
    EXPECT_EQ(g_rmdir(parent), 0);
    g_free(parent);
}

#pragma once

#include "shared/ConnectionLimits.h"
#include "shared/Streams.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace Quillmark::Platform {

// What the media route grants a connection, which any user of the machine may open.
struct TMediaLimits {
    std::size_t MaxConnections = Shared::kMediaMaxConnections;
    std::chrono::milliseconds HeadTimeout = Shared::kMediaHeadTimeout;
};

// The loopback HTTP endpoint through which the engine's media player reads the publication's
// audio and video (it refuses custom schemes); GIO's on Linux, Winsock's on Windows. It
// listens on 127.0.0.1 only, on a port the system picks, on a thread of its own, and answers
// GET and HEAD with byte ranges for paths "/TOKEN/PATH"; any other path, a wrong token
// included, is not found. Bodies are read from the opened stream piece by piece as the client
// takes them; nothing is written to disk, and the answers forbid caching and carry no
// cross-origin grant. A connection that has not sent a whole request within the head timeout,
// after it opened or after its last answer, is closed; at the connection cap a new connection
// pushes out the one that has waited longest for its request, or is closed itself when every
// connection is being answered.
class TMediaServer {
public:
    // Called on the server's thread with the request text ("//" and the path, undecoded) for
    // each request that carries the token. Returns a readable, seekable stream whose Size is
    // the entity's size, or null for "not found". Must be safe to call from that thread.
    using TOpener = std::function<std::unique_ptr<Shared::TStream>(std::string_view request)>;

    // Throws std::runtime_error when no loopback port can be had.
    TMediaServer(TOpener opener, std::string token, TMediaLimits limits = {});
    ~TMediaServer();
    TMediaServer(const TMediaServer&) = delete;
    TMediaServer& operator=(const TMediaServer&) = delete;

    std::uint16_t Port() const { return FPort; }
    // "http://127.0.0.1:PORT/TOKEN/"
    std::string BaseUrl() const;

private:
    struct TState;
    std::unique_ptr<TState> FState;
    std::string FToken;
    std::uint16_t FPort = 0;
};

} // namespace Quillmark::Platform

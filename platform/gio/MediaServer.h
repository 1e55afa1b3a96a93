#pragma once

#include "shared/Streams.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace Quillmark::Platform {

// The loopback HTTP endpoint through which the engine's media player reads the publication's
// audio and video (it refuses custom schemes). It listens on 127.0.0.1 only, on a port the
// system picks, on a thread of its own, and answers GET and HEAD with byte ranges for paths
// "/TOKEN/PATH"; any other path, a wrong token included, is not found. Bodies are read from the
// opened stream piece by piece as the client takes them; nothing is written to disk, and the
// answers forbid caching and carry no cross-origin grant.
class TMediaServer {
public:
    // Called on the server's thread with the request text ("//" and the path, undecoded) for
    // each request that carries the token. Returns a readable, seekable stream whose Size is
    // the entity's size, or null for "not found". Must be safe to call from that thread.
    using TOpener = std::function<std::unique_ptr<Shared::TStream>(std::string_view request)>;

    // Throws std::runtime_error when no loopback port can be had.
    TMediaServer(TOpener opener, std::string token);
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

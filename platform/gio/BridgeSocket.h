#pragma once

#include "shared/BridgeWire.h"
#include "shared/ConnectionLimits.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>

namespace Quillmark::Platform {

// A request of the web process module of window.external, read whole.
struct TBridgeSocketRequest {
    Shared::TWireOp Op = Shared::TWireOp::Call;
    std::uint64_t PageId = 0;
    std::string Name; // UTF-8
    std::string Args; // the script's JSON array
    std::map<std::size_t, std::u16string> Texts;
};

// What a peer is granted before it has sent the token.
struct TBridgeLimits {
    std::size_t MaxConnections = Shared::kBridgeMaxConnections;
    std::chrono::milliseconds GreetingTimeout = Shared::kBridgeGreetingTimeout;
};

// The program's end of the channel to the web process module (shared/BridgeWire.h): a folder
// of this run only (mkdtemp, mode 0700, under $XDG_RUNTIME_DIR or else the temporary folder)
// with a listening socket in it. A connection is served only when its peer runs as this user
// and its first request is Hello with this run's token and nothing else: a longer first request
// is dropped after its header, before anything is read into memory, as is a connection that
// has not sent the token within the greeting timeout. Requests are read and answers written
// on the default main context without ever blocking it; each whole request goes to the handler.
// The folder and everything in it go with the object; a folder left by a run that was killed
// or crashed is never reused, and the next run removes it.
class TBridgeSocket {
public:
    using THandler = std::function<Shared::TWireAnswer(TBridgeSocketRequest& request)>;

    // Throws std::runtime_error when the folder or the socket cannot be made.
    TBridgeSocket(std::string token, THandler handler, TBridgeLimits limits = {});
    ~TBridgeSocket();
    TBridgeSocket(const TBridgeSocket&) = delete;
    TBridgeSocket& operator=(const TBridgeSocket&) = delete;

    const std::string& Folder() const { return FFolder; }
    std::string SocketPath() const;
    // Writes name into the folder, readable by this user only; false when it cannot.
    bool AddFile(const std::string& name, std::span<const std::uint8_t> bytes);
    // Requests other than Hello that went to the handler.
    std::size_t RequestsHandled() const { return FHandled; }

    struct TConnection;

private:
    void Accept();
    void Drop(TConnection* connection);
    // Makes room for a new peer; false when every connection has shown the token.
    bool DropOldestUngreeted();

    std::string FFolder;
    std::string FToken;
    THandler FHandler;
    TBridgeLimits FLimits;
    std::uint64_t FAccepted = 0;
    struct TListener;
    std::unique_ptr<TListener> FListener;
    std::map<TConnection*, std::unique_ptr<TConnection>> FConnections;
    std::map<std::string, bool> FFiles;
    std::size_t FHandled = 0;
};

} // namespace Quillmark::Platform

#pragma once

#include <chrono>
#include <cstddef>

// What the program's local endpoints grant a peer before it has shown it belongs: every user of
// the machine can reach the media route's port, and every process of this user the bridge
// socket. The limits keep the program's descriptors and memory for its own work (a reader's
// saves) whoever connects. The hosts of every platform use these numbers.
namespace Quillmark::Shared {

// Media route: a connection must have sent a whole request head this soon after it opened or
// after its previous answer, or it is closed.
inline constexpr std::chrono::milliseconds kMediaHeadTimeout{5000};
// Open media connections. A player holds one per playing or paused element and opens another
// to seek; a page of many clips needs a few dozen at most. At the cap, a new connection takes
// the place of the one that has waited longest for its request head; when every connection is
// busy answering, the new one is closed.
inline constexpr std::size_t kMediaMaxConnections = 32;

// Bridge socket: a connection must have sent the token this soon, or it is closed.
inline constexpr std::chrono::milliseconds kBridgeGreetingTimeout{5000};
// Open bridge connections: one for each web process of the engine, which starts a few per
// window at most. At the cap, a new connection takes the place of the oldest one still
// without the token; when every connection has shown it, the new one is closed.
inline constexpr std::size_t kBridgeMaxConnections = 64;

} // namespace Quillmark::Shared

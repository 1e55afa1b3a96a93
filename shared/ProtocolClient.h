#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// The browser engine's side of the content protocol: what the engine adapter does for each
// request of a registered scheme.
namespace Quillmark::Shared {

class TInternetSession;

// One started request: the per-request object and what it reported, read piece by piece. Its
// calls must not overlap; they may come from any thread. Ending it terminates the object.
class TProtocolReader {
public:
    // Asks session for the factory of url's scheme (the text before the first colon), creates a
    // per-request object and starts it with url and a sink of its own. Null when no factory
    // serves the scheme or the object refuses the request; Start may hand the request over to
    // the scheme's thread and wait for it there.
    static std::unique_ptr<TProtocolReader> Start(TInternetSession& session,
                                                  std::u16string_view url);
    ~TProtocolReader();
    TProtocolReader(const TProtocolReader&) = delete;
    TProtocolReader& operator=(const TProtocolReader&) = delete;

    // The size that the object reported.
    std::uint32_t Size() const;
    // Copies at most count bytes from where the last read ended; 0 at the end, and when the
    // content ends before its reported size or the object reported a failure.
    std::size_t Read(void* buffer, std::size_t count);
    bool Failed() const;

private:
    struct TState;
    explicit TProtocolReader(std::unique_ptr<TState> state);
    std::unique_ptr<TState> FState;
};

// Asks session for the factory of url's scheme (the text before the first colon), creates a
// per-request object, starts it with url and a sink of its own, reads the whole content and
// terminates the object. nullopt when no factory serves the scheme, the object refuses the
// request or reports a failure.
std::optional<std::string> ReadProtocolContent(TInternetSession& session, std::u16string_view url);

} // namespace Quillmark::Shared

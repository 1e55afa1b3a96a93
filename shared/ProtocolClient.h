#pragma once

#include <optional>
#include <string>
#include <string_view>

// The browser engine's side of the content protocol: what the engine adapter does for each
// request of a registered scheme.
namespace Quillmark::Shared {

class TInternetSession;

// Asks session for the factory of url's scheme (the text before the first colon), creates a
// per-request object, starts it with url and a sink of its own, reads the whole content and
// terminates the object. nullopt when no factory serves the scheme, the object refuses the
// request or reports a failure.
std::optional<std::string> ReadProtocolContent(TInternetSession& session, std::u16string_view url);

} // namespace Quillmark::Shared

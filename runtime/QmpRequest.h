#pragma once

#include "shared/ExternalBridge.h"
#include "shared/ProtocolClient.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The road of one request of the qmp: scheme, whichever engine asks: the trust decision, the
// split between the window.external bridge and the publication's content, and the answer. A
// host copies what its engine tells about the request into TQmpRequest and turns TQmpAnswer
// back into the engine's response; nothing here names an engine.
//
// The road has two halves, because they belong on different threads. RouteQmpRequest decides
// (any thread, no waiting). A bridge request is then answered by the page's window on the
// thread it lives on (AnswerQmpBridge); a content request is started by StartQmpContent, best on
// a worker: it hands the request to the scheme's thread and waits there while the handler
// runs, and the reader it returns does the remaining work (template expansion, inflation) as
// the engine reads. AnswerQmpRequest walks the whole road on one thread.
namespace Quillmark::Runtime {

// What the engine tells about a request.
struct TQmpRequest {
    std::string Url; // as the engine gives it: UTF-8, non-ASCII characters as escapes
    std::string Method;
    // The address of the requesting view (its main frame); empty when it has none yet.
    std::string ViewUri;
    std::optional<std::string> Origin;
    std::optional<std::string> Referer;
};

enum class TQmpRoute {
    Refused, // a stranger's request, or a bridge request the host does not answer
    Bridge,  // a request of the window.external script, already trusted
    Content, // a document, image, script... of the publication
};

struct TQmpRouting {
    TQmpRoute Route = TQmpRoute::Refused;
    // For Bridge: what the script asks.
    Shared::TBridgeRequest Bridge;
    // For Content: the URL as the content protocol expects it, non-ASCII characters as
    // themselves.
    std::u16string ContentUrl;
};

// Only the publication's own documents get anything, bridge included; the bridge answers only
// a POST of a qmp: view's own origin, for a request kind that it knows.
TQmpRouting RouteQmpRequest(const TQmpRequest& request);

struct THttpHeader {
    std::string Name;
    std::string Value;
    bool operator==(const THttpHeader&) const = default;
};

enum class TQmpAnswerKind {
    Refused, // the engine's "not found" failure; nothing of the publication is told
    Bridge,  // Status, Headers and Body
    Content, // Status, Headers and the bytes of Reader
};

struct TQmpAnswer {
    TQmpAnswerKind Kind = TQmpAnswerKind::Refused;
    int Status = 404;
    // Response headers beyond the status. Content carries its length, and its type where the
    // extension needs one (shared/ContentTypes.h); the engine sniffs the others.
    std::vector<THttpHeader> Headers;
    std::string Body;
    std::unique_ptr<Shared::TProtocolReader> Reader;

    // The length of the answer's bytes: the body's, or what the content protocol reported.
    std::uint64_t Size() const;
};

// The window whose page sent a bridge request; it acts on it on its own thread.
class IQmpBridgeTarget {
public:
    virtual ~IQmpBridgeTarget() = default;
    virtual Shared::TBridgeAnswer AnswerBridgeRequest(const Shared::TBridgeRequest& request,
                                                      std::string body) = 0;
};

// Reads the request's body; called at most once, and only for a request that is answered.
using TQmpBodyReader = std::function<std::string()>;

// Answers a Bridge routing through target, the window of the requesting view (null: the view
// belongs to no window, and the request is refused). Anything else is refused.
TQmpAnswer AnswerQmpBridge(const TQmpRouting& routing, IQmpBridgeTarget* target,
                           const TQmpBodyReader& readBody);

// Starts a Content routing through session's handler of the scheme; refused when no handler
// serves it or the handler refuses. Anything else is refused. Any thread; off the scheme's
// thread it waits until that thread has run the handler.
TQmpAnswer StartQmpContent(const TQmpRouting& routing, Shared::TInternetSession& session);

// The whole road on the calling thread.
TQmpAnswer AnswerQmpRequest(const TQmpRequest& request, IQmpBridgeTarget* target,
                            const TQmpBodyReader& readBody, Shared::TInternetSession& session);

} // namespace Quillmark::Runtime

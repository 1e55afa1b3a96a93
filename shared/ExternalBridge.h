#pragma once

#include "shared/BrowserJs.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The host's side of the window.external script (resources/bridge/external.js): the requests it
// sends to the page's own qmp: origin, their trust check, and the answers. Arguments travel as a
// JSON array (undefined as [], a number that JSON cannot hold as ["NaN"], ["Infinity"] or
// ["-Infinity"]); results as one such JSON value, an empty body for undefined; a failure as
// status 500 with its message as the body.
namespace Quillmark::Shared {

class IBrowserHost;

// Requests of the script go to this path of the page's own origin.
inline constexpr std::string_view kBridgePathPrefix = "/.quillmark-host/";

enum class TBridgeRequestKind {
    None,        // not a bridge URL: content for the protocol
    Call,        // a window.external function; Name holds the name as the script wrote it
    Close,       // window.close() of the top document
    ScriptError, // an uncaught script error: [message, url, line, column]
    Unknown,     // under the bridge path but nothing the host answers
};

struct TBridgeRequest {
    TBridgeRequestKind Kind = TBridgeRequestKind::None;
    std::u16string Name;
};

// Classifies a qmp: URL ("qmp://site/.quillmark-host/call/appReadFile").
TBridgeRequest ParseBridgeUrl(std::string_view url);

// A bridge request is answered only for a qmp: document in a qmp: view: viewUri is the URI of
// the requesting view, origin the request's Origin header (absent: nullopt) and url the
// request's own URL. The Origin must be the request's own origin, so that a frame of another
// origin (an http: page, a data: frame, whose origin is "null") gets nothing.
bool IsTrustedBridgeRequest(std::string_view viewUri, const std::optional<std::string>& origin,
                            std::string_view url);

// The arguments of a call in the script's order; nullopt for a body that is not such an array.
std::optional<std::vector<TJsVariant>> ParseJsArguments(std::string_view json);
// One value in the encoding above (UTF-8, non-ASCII escaped).
std::string JsValueToJson(const TJsVariant& value);

struct TBridgeAnswer {
    int Status = 200;
    std::string Body; // UTF-8
    bool operator==(const TBridgeAnswer&) const = default;
};

// Resolves name like FunctionIDByName and runs it with ExecuteFunction for browser; failures
// raised by the services, unknown names and bodies that cannot be read answer status 500.
TBridgeAnswer AnswerExternalCall(const TBrowserJs& javaScript, IBrowserHost* browser,
                                 std::u16string_view name, std::string_view jsonArguments);

// The message of a name that is not in the table.
std::u16string UnknownMemberMessage(std::u16string_view name);

// The configuration object that external.js receives in place of its QUILLMARK_BRIDGE_CONFIG:
// the function names, the bridge path and whether uncaught script errors go to the host.
std::string BridgeScriptConfig(bool reportScriptErrors);

} // namespace Quillmark::Shared

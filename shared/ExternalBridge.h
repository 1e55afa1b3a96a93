#pragma once

#include "shared/BridgeWire.h"
#include "shared/BrowserJs.h"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The host's side of the window.external script (resources/bridge/external.js): the requests it
// sends to the page's own qmp: origin, their trust check, and the answers. Arguments travel as a
// JSON array (undefined as [], a number that JSON cannot hold as ["NaN"], ["Infinity"] or
// ["-Infinity"]); results as one such JSON value, an empty body for undefined; a failure as
// status 500 with its message as the body.
//
// Texts longer than kBridgeInlineUnits code units travel in pieces of requests of their own,
// as UTF-8 (a piece with an unpaired surrogate as a JSON string): the engine copies a request
// body several times on its way and a body of tens of megabytes costs far more per byte than
// pieces of one. An argument's pieces go first (text/SLOT/OFFSET/raw or json, OFFSET being the
// code units already sent) and the call names it as [SLOT]; a long text result is answered as
// [LENGTH] and fetched with result/OFFSET, each answer "s" and UTF-8 text or "j" and a JSON
// string.
namespace Quillmark::Shared {

class IBrowserHost;

// Requests of the script go to this path of the page's own origin.
inline constexpr std::string_view kBridgePathPrefix = "/.quillmark-host/";
// Texts up to this many code units go inside the call; longer ones in pieces of at most
// kBridgePieceUnits.
inline constexpr std::size_t kBridgeInlineUnits = std::size_t{1} << 16;
inline constexpr std::size_t kBridgePieceUnits = std::size_t{1} << 21;

enum class TBridgeRequestKind {
    None,        // not a bridge URL: content for the protocol
    Call,        // a window.external function; Name holds the name as the script wrote it
    Text,        // a piece of a long argument: Slot, Offset and Json
    Result,      // a piece of a long result from Offset
    Close,       // window.close() of the top document
    ScriptError, // an uncaught script error: [message, url, line, column]
    Unknown,     // under the bridge path but nothing the host answers
};

struct TBridgeRequest {
    TBridgeRequestKind Kind = TBridgeRequestKind::None;
    std::u16string Name;
    std::size_t Slot = 0;
    std::size_t Offset = 0;
    bool Json = false; // the piece is a JSON string rather than UTF-8 text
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
// With staged texts, [SLOT] is the text of that slot, moved out of staged; a slot that is not
// there, or used twice, makes the body unreadable.
std::optional<std::vector<TJsVariant>>
ParseJsArguments(std::string_view json, std::map<std::size_t, std::u16string>* staged = nullptr);
// One value in the encoding above (UTF-8; only surrogates without their pair escaped).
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

// One page's side of the bridge: the pieces of long arguments until their call, and a long
// result until its last piece is fetched. Each call drops what an earlier one left.
class TBridgeSession {
public:
    // Runs a call as AnswerExternalCall does, with its staged arguments.
    TBridgeAnswer Call(const TBrowserJs& javaScript, IBrowserHost* browser,
                       std::u16string_view name, std::string_view jsonArguments);
    // Adds a piece to a staged argument; offset 0 starts it anew, any other offset must be the
    // length staged so far.
    TBridgeAnswer AddText(std::size_t slot, std::size_t offset, bool json, std::string body);
    // The piece of the long result that starts at offset.
    TBridgeAnswer ResultPiece(std::size_t offset);

private:
    // The pieces of one argument as they came, made one text only when its call comes, so
    // that a long text is built once at its full size.
    struct TStagedText {
        std::vector<std::pair<bool, std::string>> Pieces; // JSON or not, and the body
        std::size_t Units = 0;
    };
    std::map<std::size_t, TStagedText> FStaged;
    std::u16string FResult;
};

// A call that came through the web process channel (shared/BridgeWire.h): its arguments as the
// script's JSON array, long texts as [SLOT] in texts. A long text result is answered as UTF-8,
// or as UTF-16 when it holds a surrogate without its pair; anything else as JSON; a failure as
// its message.
TWireAnswer AnswerWireCall(const TBrowserJs& javaScript, IBrowserHost* browser,
                           std::u16string_view name, std::string_view jsonArguments,
                           std::map<std::size_t, std::u16string> texts);

// The message of a name that is not in the table.
std::u16string UnknownMemberMessage(std::u16string_view name);

// The configuration object that external.js receives in place of its QUILLMARK_BRIDGE_CONFIG:
// the function names, the bridge path, the lengths of texts inside a call and of their pieces,
// the name of the native call the web process module gives, and whether uncaught script errors
// go to the host.
std::string BridgeScriptConfig(bool reportScriptErrors);

} // namespace Quillmark::Shared

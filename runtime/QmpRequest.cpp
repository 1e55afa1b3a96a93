/*
 * Decides and answers one qmp: request in two steps: RouteQmpRequest turns the engine's account
 * into a TQmpRouting, and then AnswerQmpBridge or StartQmpContent turns that routing into a
 * TQmpAnswer. Each answer function refuses any routing that is not its own kind, so calling the
 * wrong one yields the default 404 refusal rather than a partial answer.
 */
#include "runtime/QmpRequest.h"

#include "shared/BrowserForm.h"
#include "shared/ContentTypes.h"
#include "shared/DocumentTrust.h"
#include "shared/Text.h"

#include <algorithm>
#include <utility>

namespace Quillmark::Runtime {

namespace {

// Compares without regard to ASCII letter case, so "post" or "Post" also count. The lengths are
// checked first because std::equal would otherwise read past the end of "POST" when the method is
// longer.
bool IsPost(std::string_view method) {
    constexpr std::string_view post = "POST";
    return method.size() == post.size() &&
           std::equal(method.begin(), method.end(), post.begin(), [](char a, char b) {
               return Shared::AsciiLower(static_cast<char16_t>(static_cast<unsigned char>(a))) ==
                      Shared::AsciiLower(static_cast<char16_t>(b));
           });
}

std::optional<std::string_view> View(const std::optional<std::string>& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

} // namespace

TQmpRouting RouteQmpRequest(const TQmpRequest& request) {
    TQmpRouting routing;
    // A request from anything other than a publication document stays Refused before its URL is
    // parsed, so it learns nothing of the bridge either.
    if (!Shared::IsPublicationDocument(
            {request.ViewUri, View(request.Origin), View(request.Referer)})) {
        return routing;
    }
    routing.Bridge = Shared::ParseBridgeUrl(request.Url);
    // A URL that is no bridge request is content. Its escapes are decoded here so the content
    // protocol sees non-ASCII characters as themselves.
    if (routing.Bridge.Kind == Shared::TBridgeRequestKind::None) {
        routing.Route = TQmpRoute::Content;
        routing.ContentUrl = Shared::DecodeUtf8Escapes(Shared::Utf8ToUtf16(request.Url));
        return routing;
    }
    // A bridge URL that fails any of these checks keeps the Refused route, even though Bridge
    // already holds the parsed request.
    if (routing.Bridge.Kind != Shared::TBridgeRequestKind::Unknown && IsPost(request.Method) &&
        Shared::IsTrustedBridgeRequest(request.ViewUri, request.Origin, request.Url)) {
        routing.Route = TQmpRoute::Bridge;
    }
    return routing;
}

std::uint64_t TQmpAnswer::Size() const {
    return Reader ? Reader->Size() : Body.size();
}

TQmpAnswer AnswerQmpBridge(const TQmpRouting& routing, IQmpBridgeTarget* target,
                           const TQmpBodyReader& readBody) {
    TQmpAnswer answer;
    if (routing.Route != TQmpRoute::Bridge || target == nullptr) {
        return answer;
    }
    // The body is read only here, after the route and the target are settled. Without a reader the
    // target gets an empty body.
    auto bridge = target->AnswerBridgeRequest(routing.Bridge, readBody ? readBody() : "");
    answer.Kind = TQmpAnswerKind::Bridge;
    answer.Status = bridge.Status;
    answer.Headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
    answer.Body = std::move(bridge.Body);
    return answer;
}

TQmpAnswer StartQmpContent(const TQmpRouting& routing, Shared::TInternetSession& session) {
    TQmpAnswer answer;
    if (routing.Route != TQmpRoute::Content) {
        return answer;
    }
    answer.Reader = Shared::TProtocolReader::Start(session, routing.ContentUrl);
    // A null reader, when no handler serves the URL or the handler refuses, leaves the 404 refusal
    // in place.
    if (answer.Reader) {
        answer.Kind = TQmpAnswerKind::Content;
        answer.Status = 200;
        if (const auto type = Shared::ContentTypeOfUrl(routing.ContentUrl)) {
            answer.Headers.push_back({"Content-Type", std::string(*type)});
        }
        answer.Headers.push_back({"Content-Length", std::to_string(answer.Reader->Size())});
    }
    return answer;
}

TQmpAnswer AnswerQmpRequest(const TQmpRequest& request, IQmpBridgeTarget* target,
                            const TQmpBodyReader& readBody, Shared::TInternetSession& session) {
    const auto routing = RouteQmpRequest(request);
    // A Refused routing also goes to StartQmpContent, which returns the refusal without using the
    // session.
    return routing.Route == TQmpRoute::Bridge ? AnswerQmpBridge(routing, target, readBody)
                                              : StartQmpContent(routing, session);
}

} // namespace Quillmark::Runtime

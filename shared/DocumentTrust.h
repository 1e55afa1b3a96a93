#pragma once

#include <optional>
#include <string_view>

// Which documents are the publication's own. Only qmp: documents may read the publication's
// content or start its downloads and programs; every other document shown in a window (an http:
// page or frame, a data: or file: document, a sandboxed frame) is a stranger.
//
// The engine names a request's document only in part: the address of the view it belongs to, the
// Origin header (sent with cross-origin and POST requests) and the Referer header (when the
// document sends one). Each of them names a stranger when it is present with another scheme. The
// engine itself keeps strangers from loading qmp: addresses as images, scripts, style sheets,
// frames, media and navigations (the scheme is registered as display-isolated); what it still lets
// through (a synchronous XMLHttpRequest, whose Origin is the stranger's) is refused by this rule.
namespace Quillmark::Shared {

struct TRequestDocument {
    // The address of the requesting view (its main frame); empty when it has none yet.
    std::string_view ViewUri;
    std::optional<std::string_view> Origin;
    std::optional<std::string_view> Referer;
};

// A content request of the qmp: scheme, or a navigation to a qmp: address, comes from the
// publication: the view shows a qmp: document, and no Origin or Referer names another scheme. A
// window that a page has just opened has no address until its first page arrives; the engine lets
// only documents that may show qmp: addresses open one there.
bool IsPublicationDocument(const TRequestDocument& document);

} // namespace Quillmark::Shared

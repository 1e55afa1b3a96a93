#include "shared/DocumentTrust.h"

#include "shared/Text.h"

namespace Quillmark::Shared {

namespace {

// The scheme of url in small letters; empty when url has none. A blob: address made by a document
// counts as that document's scheme ("blob:qmp://site/..." is qmp).
std::u16string SchemeOf(std::string_view url) {
    for (;;) {
        const auto colon = url.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            return {};
        }
        std::u16string scheme;
        for (const char c : url.substr(0, colon)) {
            const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
            if (!letter && !(other && !scheme.empty())) {
                return {};
            }
            scheme.push_back(AsciiLower(static_cast<char16_t>(c)));
        }
        if (scheme != u"blob") {
            return scheme;
        }
        url.remove_prefix(colon + 1);
    }
}

bool IsQmp(std::string_view url) {
    return SchemeOf(url) == u"qmp";
}

} // namespace

bool IsPublicationDocument(const TRequestDocument& document) {
    if (!document.ViewUri.empty() && !IsQmp(document.ViewUri)) {
        return false;
    }
    // "null" (a sandboxed, data: or file: document) has no scheme and is refused with the rest.
    if (document.Origin && !IsQmp(*document.Origin)) {
        return false;
    }
    // The publication's about:blank and about:srcdoc frames name themselves so; a stranger's
    // such frame shows in its Origin.
    return !document.Referer || IsQmp(*document.Referer) || SchemeOf(*document.Referer) == u"about";
}

} // namespace Quillmark::Shared

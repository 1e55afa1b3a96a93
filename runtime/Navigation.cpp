/*
 * Turns an engine's navigation report into an answer. The view address, origin and referer decide
 * whether one of the publication's own documents navigates; the URL, its UTF-8 escapes decoded,
 * then goes to the main form's navigation or download check. DownloadFileName cuts a server's
 * proposed name down to its last part.
 */
#include "runtime/Navigation.h"

#include "shared/DocumentTrust.h"
#include "shared/GlobalMainForm.h"
#include "shared/Text.h"

namespace Quillmark::Runtime {

namespace {

// An absent string stays absent rather than becoming an empty view.
std::optional<std::string_view> View(const std::optional<std::string>& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

} // namespace

Shared::TNavigationDecision DecideNavigation(Shared::TGlobalMainForm* mainForm,
                                             const TNavigationRequest& request) {
    const bool fromPublication = Shared::IsPublicationDocument(
        {request.ViewUri, View(request.Origin), View(request.Referer)});
    // The URL as the original engine passed it: non-ASCII characters as themselves.
    return Shared::BeforeNavigate(
        mainForm, Shared::DecodeUtf8Escapes(Shared::Utf8ToUtf16(request.Url)), fromPublication);
}

// The same publication test as DecideNavigation; a null mainForm gives false before anything is
// asked.
bool DecisionMayShowWindow(Shared::TGlobalMainForm* mainForm, const TNavigationRequest& request) {
    return mainForm != nullptr &&
           Shared::IsPublicationDocument(
               {request.ViewUri, View(request.Origin), View(request.Referer)}) &&
           mainForm->MayHandleDownload(Shared::DecodeUtf8Escapes(Shared::Utf8ToUtf16(request.Url)));
}

std::string DownloadFileName(std::string_view suggestedName) {
    // Either separator: a name proposed for one system may carry the other's.
    constexpr std::string_view separators = "/\\";
    // Trailing separators are skipped, so "a/b/" gives "b"; an empty name or one made only of
    // separators gives "download".
    const auto last = suggestedName.find_last_not_of(separators);
    if (last == std::string_view::npos) {
        return "download";
    }
    std::string_view name = suggestedName.substr(0, last + 1);
    if (const auto cut = name.find_last_of(separators); cut != std::string_view::npos) {
        name.remove_prefix(cut + 1);
    }
    // These name a folder, never a file.
    if (name == "." || name == "..") {
        return "download";
    }
    return std::string(name);
}

} // namespace Quillmark::Runtime

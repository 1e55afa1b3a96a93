#pragma once

#include "shared/BrowserForm.h"

#include <optional>
#include <string>
#include <string_view>

// What becomes of a navigation and of a download that the engine starts itself, whichever
// engine asks. The host copies what its engine tells into these and acts on the answer.
namespace Quillmark::Runtime {

// A navigation (a link, a form, a script's location change, window.open) as the engine tells it.
struct TNavigationRequest {
    std::string Url; // as the engine gives it: UTF-8, non-ASCII characters as escapes
    // The address of the navigating view; empty when it has none yet.
    std::string ViewUri;
    std::optional<std::string> Origin;
    std::optional<std::string> Referer;
};

// The navigation hook: the URL, its non-ASCII characters as themselves, goes to mainForm's
// download handling when one of the publication's own documents navigates (which may cancel
// it, and whose failure comes back as the message to show while the navigation goes on); a
// stranger's navigation reaches no download or program, and to a qmp: address it is cancelled.
Shared::TNavigationDecision DecideNavigation(Shared::TGlobalMainForm* mainForm,
                                             const TNavigationRequest& request);

// Whether deciding request may show a window (a save dialog, a program start): the
// publication's own navigation to an address that mainForm may take over. An engine that must
// not wait inside its navigation event cancels such a navigation and decides it afterwards.
bool DecisionMayShowWindow(Shared::TGlobalMainForm* mainForm, const TNavigationRequest& request);

// The file name that a download the engine starts itself (a web server's attachment, a link
// with a download attribute) is offered under: the last part of the server's proposal, which
// names a file and never a path; "download" when nothing usable is left.
std::string DownloadFileName(std::string_view suggestedName);

} // namespace Quillmark::Runtime

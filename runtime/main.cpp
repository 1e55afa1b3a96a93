// Start-up until the window exists: opens the attached publication and says what it holds.
#include "runtime/ExeHtmlSite.h"
#include "shared/Text.h"

#include <cstdio>

using namespace Quillmark;

// Builds the site with a callback that prints each message to standard error as "caption: text".
// If the site did not start, it prints the start's message (when there is one) and returns its
// exit code. Otherwise it prints the settings' AppTitle and the archive's entry count, ends the
// site and returns 0.
int main() {
    const auto start =
        Runtime::ExeHtmlSiteStart([](std::u16string_view text, std::u16string_view caption) {
            std::fprintf(stderr, "%s: %s\n", Shared::Utf16ToUtf8(caption).c_str(),
                         Shared::Utf16ToUtf8(text).c_str());
        });
    if (!start.Started) {
        if (!start.Message.empty()) {
            std::fprintf(stderr, "quillmark-runtime: %s\n", start.Message.c_str());
        }
        return start.ExitCode;
    }
    const auto title =
        Runtime::AppHtmlSite->IniFile().ReadString(Runtime::kSettingsSection, u"AppTitle", u"");
    std::printf("quillmark-runtime: \"%s\", %d archive entries\n",
                Shared::Utf16ToUtf8(title).c_str(), Runtime::AppHtmlSite->ZipFile().Count());
    Runtime::ExeHtmlSiteEnd();
    return 0;
}

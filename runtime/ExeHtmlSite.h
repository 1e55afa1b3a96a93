#pragma once

#include "shared/Attachment.h"
#include "shared/IniFile.h"
#include "shared/ProgramArchive.h"
#include "shared/ZipFile.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace Quillmark::Shared {
class IDialogService;
}

// The publication store: the archive attached to the program and its settings entry.
namespace Quillmark::Runtime {

inline constexpr std::u16string_view kSettingsEntry = u"qm-config";
inline constexpr std::u16string_view kSettingsSection = u"Quillmark";
// The book's own icon (PNG or SVG), put there by the packer's --icon.
inline constexpr std::u16string_view kIconEntry = u"qm-icon";

class TExeHtmlSite {
public:
    // Opens the archive in place (image, when given, holds its bytes and lives as long as the
    // site) and loads the settings entry; a missing or unreadable
    // settings entry leaves the settings empty. Throws Platform::EZipError when the archive
    // cannot be opened, Platform::ESettingsError when the settings entry is too large.
    TExeHtmlSite(std::span<const std::uint8_t> archive, std::string_view passphrase,
                 std::unique_ptr<Shared::TProgramImage> image = nullptr);
    // Frees the settings first, then the archive.
    ~TExeHtmlSite();
    TExeHtmlSite(const TExeHtmlSite&) = delete;
    TExeHtmlSite& operator=(const TExeHtmlSite&) = delete;

    const Platform::TZipFile& ZipFile() const { return *FZipFile; }
    const Platform::TMemIniFile& IniFile() const { return *FIniFile; }

private:
    std::unique_ptr<Shared::TProgramImage> FImage;
    std::unique_ptr<Platform::TZipFile> FZipFile;
    std::unique_ptr<Platform::TMemIniFile> FIniFile;
};

// The one store of the program, set by ExeHtmlSiteStart and freed by ExeHtmlSiteEnd.
extern TExeHtmlSite* AppHtmlSite;

struct TSiteStartResult {
    // false: start-up must end now with ExitCode (after the ended modules' end code).
    bool Started = false;
    int ExitCode = 0;
    // For a failure with a non-zero exit code: one line for standard error.
    std::string Message;
    // The program carries no archive at all: the plain runtime.
    bool NoArchive = false;
};

// Shows an error message box (text, caption) and returns when the user has confirmed it.
using TShowError = std::function<void(std::u16string_view text, std::u16string_view caption)>;

inline constexpr std::u16string_view kNotValidApplicationText =
    u"This is not a valid Windows application";
inline constexpr std::u16string_view kNotValidApplicationCaption = u"Error";

// Creates AppHtmlSite from the archive that the running program carries, under the build's
// pass phrase. An attached archive of length 0 shows kNotValidApplicationText through
// showError and asks for exit code 0; no archive or an unreadable one gives a message and a
// non-zero exit code.
TSiteStartResult ExeHtmlSiteStart(const TShowError& showError);
TSiteStartResult ExeHtmlSiteStart(Shared::IDialogService& dialogs);
// The same from a given program file and pass phrase, for tests and tools.
TSiteStartResult ExeHtmlSiteStartFromFile(const std::string& programPath,
                                          std::string_view passphrase, const TShowError& showError);
void ExeHtmlSiteEnd();

} // namespace Quillmark::Runtime

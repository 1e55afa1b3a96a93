#pragma once

#include "shared/Attachment.h"
#include "shared/IniFile.h"
#include "shared/ProgramArchive.h"
#include "shared/ZipFile.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Quillmark::Shared {
class IDialogService;
class TSealCheck;
} // namespace Quillmark::Shared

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
    // The same for a sealed book whose seal has checked out (CheckStart): every byte read
    // from the archive is checked against it, the settings entry and the start page now.
    // Throws ESealBroken naming what differs.
    TExeHtmlSite(std::span<const std::uint8_t> archive, std::string_view passphrase,
                 std::unique_ptr<Shared::TProgramImage> image,
                 std::unique_ptr<Shared::TSealCheck> seal);
    // Frees the settings first, then the archive.
    ~TExeHtmlSite();
    TExeHtmlSite(const TExeHtmlSite&) = delete;
    TExeHtmlSite& operator=(const TExeHtmlSite&) = delete;

    const Platform::TZipFile& ZipFile() const { return *FZipFile; }
    const Platform::TMemIniFile& IniFile() const { return *FIniFile; }
    // The book's seal; nullptr for an unsealed book.
    Shared::TSealCheck* Seal() const { return FSeal.get(); }

private:
    void LoadSettings();

    std::unique_ptr<Shared::TProgramImage> FImage;
    // Before the archive, which checks every read against it.
    std::unique_ptr<Shared::TSealCheck> FSeal;
    std::unique_ptr<Platform::TZipFile> FZipFile;
    std::unique_ptr<Platform::TMemIniFile> FIniFile;
};

// A sealed book differs from what was sealed; the message names what.
class ESealBroken : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The exit code of a sealed book that differs from what its author sealed.
inline constexpr int kSealBrokenExitCode = 3;
inline constexpr std::u16string_view kSealBrokenCaption = u"Sealed book";
// The one message of a sealed book that differs: what names the part.
std::u16string SealBrokenText(const std::string& what);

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

/*
 * Finds the archive attached to the program file, builds the one global TExeHtmlSite over it and
 * reports start-up as a TSiteStartResult. Each start function first ends any earlier site.
 * StartFromArchive then rejects a missing or empty archive, splits off and checks any seal, and
 * constructs the site, turning each construction exception into an exit code and a message. The
 * sealed constructor listens to the seal's broken callback while it reads the settings and the
 * start page in full. It then throws ESealBroken naming the part that differs.
 */
#include "runtime/ExeHtmlSite.h"

#include "shared/Dialogs.h"
#include "shared/Passphrase.h"
#include "shared/Seal.h"
#include "shared/Streams.h"
#include "shared/Text.h"

namespace Quillmark::Runtime {

TExeHtmlSite* AppHtmlSite = nullptr;

std::u16string SealBrokenText(const std::string& what) {
    return u"This book has been changed since its author sealed it: " + Shared::Utf8ToUtf16(what) +
           u" differs.\n\nIt is not shown, so that nothing changed reaches you as the author's.";
}

namespace {

// Large entries read through the image give its memory back.
Platform::TZipRelease ReleaseOf(const Shared::TProgramImage* image) {
    if (image == nullptr) {
        return {};
    }
    // The raw pointer stays valid because FImage is declared before FZipFile and the destructor
    // resets FZipFile first, so the image outlives every release call.
    return [image](const std::uint8_t* begin, std::size_t size) { image->Release(begin, size); };
}

} // namespace

// Members initialise in declaration order, so FImage already owns the image when ReleaseOf reads
// FImage.get().
TExeHtmlSite::TExeHtmlSite(std::span<const std::uint8_t> archive, std::string_view passphrase,
                           std::unique_ptr<Shared::TProgramImage> image)
    : FImage(std::move(image)),
      FZipFile(std::make_unique<Platform::TZipFile>(archive, passphrase, ReleaseOf(FImage.get()))),
      FIniFile(std::make_unique<Platform::TMemIniFile>()) {
    LoadSettings();
}

TExeHtmlSite::TExeHtmlSite(std::span<const std::uint8_t> archive, std::string_view passphrase,
                           std::unique_ptr<Shared::TProgramImage> image,
                           std::unique_ptr<Shared::TSealCheck> seal)
    : FImage(std::move(image)), FSeal(std::move(seal)),
      FZipFile(std::make_unique<Platform::TZipFile>(archive, passphrase, ReleaseOf(FImage.get()))),
      FIniFile(std::make_unique<Platform::TMemIniFile>()) {
    if (!FSeal) {
        LoadSettings();
        return;
    }
    std::string broken;
    // The lambda refers to the local broken, so the callback is replaced below before broken goes
    // out of scope; a later broken part overwrites an earlier one.
    FSeal->OnBroken([&broken](const std::string& what) { broken = what; });
    // Attached before LoadSettings so that the settings entry is checked too.
    FZipFile->AttachSeal(*FSeal);
    LoadSettings();
    // The start page, whole, before any window shows it.
    const std::u16string start = FIniFile->ReadString(kSettingsSection, u"IndexPage", u"");
    // Skipped once something is broken, or when the start page is not in the archive (FindFile
    // below 0). Otherwise reading the page whole puts every byte through the seal now, and the
    // bytes are then dropped.
    if (broken.empty() && FZipFile->FindFile(start) >= 0) {
        Shared::TMemoryStream page;
        FZipFile->ExtractToStream(start, page);
    }
    FSeal->OnBroken({});
    if (!broken.empty()) {
        throw ESealBroken(broken);
    }
}

void TExeHtmlSite::LoadSettings() {
    // Refused on the size the archive claims before anything is extracted; the claim bounds
    // what extraction yields.
    if (const int index = FZipFile->FindFile(kSettingsEntry); index >= 0) {
        // The claimed size is checked here, before anything is extracted.
        Platform::CheckSettingsTextSize(FZipFile->Entry(index).UncompressedSize);
    }
    Shared::TMemoryStream buffer;
    FZipFile->ExtractToStream(kSettingsEntry, buffer);
    FIniFile->LoadFromBytes(buffer.Bytes());
}

// The settings go before the archive, and FImage, destroyed after both as a member, outlives the
// archive's release calls.
TExeHtmlSite::~TExeHtmlSite() {
    FIniFile.reset();
    FZipFile.reset();
}

namespace {

// Shows the message at most once, only when showError is set, and always asks for
// kSealBrokenExitCode.
TSiteStartResult SealFailure(const std::string& what, const TShowError& showError) {
    if (showError) {
        showError(SealBrokenText(what), kSealBrokenCaption);
    }
    return {false, kSealBrokenExitCode, "the sealed book differs from what was sealed: " + what};
}

TSiteStartResult StartFromArchive(Shared::TOwnArchive own, std::string_view passphrase,
                                  const TShowError& showError) {
    if (!own.Error.empty()) {
        // An error set by the caller (no program path, an unreadable file) becomes exit code 1
        // with that line.
        return {false, 1, own.Error};
    }
    if (!own.Archive) {
        // The fourth field marks NoArchive: the plain runtime, not a broken book.
        return {false, 1, "No publication archive is attached to " + own.ProgramPath + ".", true};
    }
    if (own.Archive->empty()) {
        if (showError) {
            showError(kNotValidApplicationText, kNotValidApplicationCaption);
        }
        // Exit code 0 with an empty message, because the box was the whole report.
        return {false, 0, {}};
    }
    std::unique_ptr<Shared::TSealCheck> seal;
    const Shared::TBookParts parts = Shared::SplitBook(
        own.Image ? own.Image->Bytes() : std::span<const std::uint8_t>{}, *own.Archive);
    if (!parts.Seal.empty()) {
        std::string what;
        // Parse fills what when it fails; a parsed seal replaces it with what CheckStart reports,
        // which is empty when the start checks out.
        seal = Shared::TSealCheck::Parse(parts, what);
        if (seal) {
            what = seal->CheckStart();
        }
        if (!what.empty()) {
            return SealFailure(what, showError);
        }
    }
    try {
        // A throwing constructor frees its memory before the assignment, so AppHtmlSite stays
        // null, as ExeHtmlSiteEnd left it.
        AppHtmlSite =
            seal ? new TExeHtmlSite(*own.Archive, passphrase, std::move(own.Image), std::move(seal))
                 : new TExeHtmlSite(*own.Archive, passphrase, std::move(own.Image));
    } catch (const Platform::EZipError& e) {
        return {false, 1,
                "The publication archive in " + own.ProgramPath + " cannot be read: " + e.what() +
                    "."};
    } catch (const ESealBroken& e) {
        return SealFailure(e.what(), showError);
    } catch (const Platform::ESettingsError& e) {
        // Starting with every default would drop the access password among the rest.
        return {false, 1,
                "The settings of the publication in " + own.ProgramPath +
                    " cannot be read: " + e.what() + "."};
    }
    return {true, 0, {}};
}

} // namespace

TSiteStartResult ExeHtmlSiteStartFromFile(const std::string& programPath,
                                          std::string_view passphrase,
                                          const TShowError& showError) {
    ExeHtmlSiteEnd();
    Shared::TOwnArchive own;
    own.ProgramPath = programPath;
    if (programPath.empty()) {
        own.Error = "Cannot find the running program file.";
        return StartFromArchive(std::move(own), passphrase, showError);
    }
    std::string error;
    auto image = Platform::TMappedFile::Open(programPath, error);
    if (!image) {
        own.Error = "Cannot read " + programPath + ": " + error + ".";
    } else {
        own.Archive = Platform::FindAttachedArchive(image->Bytes());
        own.Image = std::move(image);
    }
    return StartFromArchive(std::move(own), passphrase, showError);
}

TSiteStartResult ExeHtmlSiteStart(const TShowError& showError) {
    ExeHtmlSiteEnd();
    return StartFromArchive(Shared::OpenOwnArchive(), Platform::ArchivePassphrase(), showError);
}

TSiteStartResult ExeHtmlSiteStart(Shared::IDialogService& dialogs) {
    return ExeHtmlSiteStart([&dialogs](std::u16string_view text, std::u16string_view caption) {
        dialogs.ShowMessage(text, caption, Shared::TMessageKind::Error);
    });
}

void ExeHtmlSiteEnd() {
    // Deleting null does nothing, so ending twice, or before any start, is harmless.
    delete AppHtmlSite;
    AppHtmlSite = nullptr;
}

} // namespace Quillmark::Runtime

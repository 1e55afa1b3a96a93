#include "runtime/ExeHtmlSite.h"

#include "shared/Dialogs.h"
#include "shared/Passphrase.h"
#include "shared/Streams.h"

namespace Quillmark::Runtime {

TExeHtmlSite* AppHtmlSite = nullptr;

namespace {

// Large entries read through the image give its memory back.
Platform::TZipRelease ReleaseOf(const Shared::TProgramImage* image) {
    if (image == nullptr) {
        return {};
    }
    return [image](const std::uint8_t* begin, std::size_t size) { image->Release(begin, size); };
}

} // namespace

TExeHtmlSite::TExeHtmlSite(std::span<const std::uint8_t> archive, std::string_view passphrase,
                           std::unique_ptr<Shared::TProgramImage> image)
    : FImage(std::move(image)),
      FZipFile(std::make_unique<Platform::TZipFile>(archive, passphrase, ReleaseOf(FImage.get()))),
      FIniFile(std::make_unique<Platform::TMemIniFile>()) {
    // Refused on the size the archive claims before anything is extracted; the claim bounds
    // what extraction yields.
    if (const int index = FZipFile->FindFile(kSettingsEntry); index >= 0) {
        Platform::CheckSettingsTextSize(FZipFile->Entry(index).UncompressedSize);
    }
    Shared::TMemoryStream buffer;
    FZipFile->ExtractToStream(kSettingsEntry, buffer);
    FIniFile->LoadFromBytes(buffer.Bytes());
}

TExeHtmlSite::~TExeHtmlSite() {
    FIniFile.reset();
    FZipFile.reset();
}

namespace {

TSiteStartResult StartFromArchive(Shared::TOwnArchive own, std::string_view passphrase,
                                  const TShowError& showError) {
    if (!own.Error.empty()) {
        return {false, 1, own.Error};
    }
    if (!own.Archive) {
        return {false, 1, "No publication archive is attached to " + own.ProgramPath + ".", true};
    }
    if (own.Archive->empty()) {
        if (showError) {
            showError(kNotValidApplicationText, kNotValidApplicationCaption);
        }
        return {false, 0, {}};
    }
    try {
        AppHtmlSite = new TExeHtmlSite(*own.Archive, passphrase, std::move(own.Image));
    } catch (const Platform::EZipError& e) {
        return {false, 1,
                "The publication archive in " + own.ProgramPath + " cannot be read: " + e.what() +
                    "."};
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
    delete AppHtmlSite;
    AppHtmlSite = nullptr;
}

} // namespace Quillmark::Runtime

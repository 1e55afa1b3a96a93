#include "runtime/ExeHtmlSite.h"

#include "platform/Passphrase.h"
#include "shared/Dialogs.h"
#include "shared/Streams.h"

namespace Quillmark::Runtime {

TExeHtmlSite* AppHtmlSite = nullptr;

TExeHtmlSite::TExeHtmlSite(std::span<const std::uint8_t> archive, std::string_view passphrase,
                           std::unique_ptr<Platform::TMappedFile> image)
    : FImage(std::move(image)), FZipFile(std::make_unique<Platform::TZipFile>(archive, passphrase)),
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

TSiteStartResult ExeHtmlSiteStartFromFile(const std::string& programPath,
                                          std::string_view passphrase,
                                          const TShowError& showError) {
    ExeHtmlSiteEnd();
    if (programPath.empty()) {
        return {false, 1, "Cannot find the running program file."};
    }
    std::string error;
    auto image = Platform::TMappedFile::Open(programPath, error);
    if (!image) {
        return {false, 1, "Cannot read " + programPath + ": " + error + "."};
    }
    const auto archive = Platform::FindAttachedArchive(image->Bytes());
    if (!archive) {
        return {false, 1, "No publication archive is attached to " + programPath + ".", true};
    }
    if (archive->empty()) {
        if (showError) {
            showError(kNotValidApplicationText, kNotValidApplicationCaption);
        }
        return {false, 0, {}};
    }
    try {
        AppHtmlSite = new TExeHtmlSite(*archive, passphrase, std::move(image));
    } catch (const Platform::EZipError& e) {
        return {false, 1,
                "The publication archive in " + programPath + " cannot be read: " + e.what() + "."};
    } catch (const Platform::ESettingsError& e) {
        // Starting with every default would drop the access password among the rest.
        return {false, 1,
                "The settings of the publication in " + programPath +
                    " cannot be read: " + e.what() + "."};
    }
    return {true, 0, {}};
}

TSiteStartResult ExeHtmlSiteStart(const TShowError& showError) {
    return ExeHtmlSiteStartFromFile(Platform::SelfExecutablePath(), Platform::ArchivePassphrase(),
                                    showError);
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

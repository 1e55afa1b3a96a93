#pragma once

#include "shared/GlobalMainForm.h"
#include "shared/Streams.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Quillmark::Shared {
class IDialogService;
class IShell;
class ISoundPlayer;
class IApplicationHost;
} // namespace Quillmark::Shared

namespace Quillmark::Platform {
class TZipFile;
class TMemIniFile;
} // namespace Quillmark::Platform

// The runtime's main window, without its toolkit: the settings it is shaped by, its close rules,
// the content request handler and the page services. The window layer (platform/gtk) owns one
// and drives it; tests drive it with doubles.
namespace Quillmark::Runtime {

// What the main window reaches the desktop through. Pointers are not owned and may be null
// where a test does not need the service.
struct TMainFormContext {
    Shared::IDialogService* Dialogs = nullptr;
    Shared::IShell* Shell = nullptr;
    Shared::ISoundPlayer* SoundPlayer = nullptr;
    Shared::IApplicationHost* ApplicationHost = nullptr;
    // The publication: normally AppHtmlSite's archive and settings.
    const Platform::TZipFile* ZipFile = nullptr;
    const Platform::TMemIniFile* IniFile = nullptr;
    // Item 0 is the full path of the program file.
    std::vector<std::u16string> CommandLine;
    // The folder of the running program file, ending with "/".
    std::u16string ProgramDir;
};

class TMainForm : public Shared::TGlobalMainForm {
public:
    explicit TMainForm(TMainFormContext context);
    ~TMainForm() override;

    // --- Services reached from pages (page file, media and download services) ---
    bool IsRuntime() override { return true; }
    std::u16string ReadFile(std::u16string_view filePath) override;
    bool DoFileExists(std::u16string_view filePath) override;
    void WriteFile(std::u16string_view filePath, std::u16string_view contents) override;
    bool OpenFile(std::u16string_view filePath) override;
    bool OpenFileWith(std::u16string_view execPath, std::u16string_view filePath) override;
    bool PlayWavSound(std::u16string_view wavPath, bool loop) override;
    bool HandleDownloableFiles(std::u16string_view url) override;

    Shared::IShell* Shell() override { return FContext.Shell; }
    Shared::ISoundPlayer* SoundPlayer() override { return FContext.SoundPlayer; }
    Shared::IApplicationHost* ApplicationHost() override { return FContext.ApplicationHost; }
    const std::vector<std::u16string>& CommandLine() override { return FContext.CommandLine; }

    // Where temporary copies go, ending with "/"; empty for the user's temporary folder.
    std::u16string FTemporalDir;

    // --- Window logic (start-up, shape, keys, closing, tray) ---
    // Added by the window layer's work; fields below are set while the window is created.

    const TMainFormContext& Context() const { return FContext; }

    // Fields in the order the window keeps them; set from the settings at creation.
    std::u16string FAppTitle;
    std::u16string FAppTheme;
    std::u16string FIndexFile;
    std::u16string FExtractExts = u"zip mp3 mp4";
    std::u16string FExecuteExts = u"exe";
    std::u16string FAppRootDir;
    bool FIsMinimized = false;
    bool FEscapeClose = false;
    // The bytes of the sound last handed to the player; they must stay unchanged while it plays.
    std::unique_ptr<Shared::TMemoryStream> FLastSound;

private:
    // Page services: the path candidates and the copies they make.
    std::u16string ProgramFolderPath(std::u16string_view pagePath) const;
    std::u16string ArchiveEntryName(std::u16string_view pagePath) const;
    bool ArchiveHolds(std::u16string_view entryName) const;
    std::vector<std::uint8_t> ReadArchiveEntry(std::u16string_view entryName) const;
    std::u16string TemporalDir() const;
    std::u16string MakeTemporalCopy(std::u16string_view entryName, std::u16string_view extension,
                                    bool executable);
    bool PlayLastSound(std::vector<std::uint8_t> bytes, bool loop);
    void ShellOpen(std::u16string_view path);
    void ShellExec(std::u16string_view path, std::u16string_view parameters);

    TMainFormContext FContext;
};

} // namespace Quillmark::Runtime

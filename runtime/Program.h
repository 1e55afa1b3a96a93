#pragma once

#include "runtime/ExeHtmlSite.h"
#include "runtime/MainForm.h"

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Quillmark::Shared {
class IDialogService;
class IShell;
class ISoundPlayer;
class IApplicationHost;
} // namespace Quillmark::Shared

// The program's start order, the same on every system: the book is opened, the reader's data
// folders are chosen by the book's identity, the media route and the modules start, the main
// window runs, and the modules end newest first on every way out. The host gives the toolkit's
// part through IProgramHost.
namespace Quillmark::Runtime {

// A publication read from a folder instead of an attached archive (an author's preview).
class IPreviewBook {
public:
    virtual ~IPreviewBook() = default;
    virtual const Platform::IArchive& Archive() const = 0;
    virtual const Platform::TMemIniFile& Settings() const = 0;
    // Where its pages' files go, below the reader's data folder, ending with a delimiter; made
    // when missing.
    virtual std::u16string PageFilesFolder(std::u16string_view userDataHome) const = 0;
};

// Where the reader's data lives on this system; Cache may be empty (an engine that keeps its
// cache with its data).
struct TReaderHomes {
    std::u16string Data;
    std::u16string Cache;
};

// What the engine is started with before the main window exists.
struct TEngineStart {
    // The book's own folders for the engine's storage, ending with a delimiter; empty for a book
    // without an identity, whose engine keeps the folders it always had.
    std::u16string DataFolder;
    std::u16string CacheFolder;
    // "http://127.0.0.1:PORT/TOKEN/"; empty when the media route could not start.
    std::string MediaRoute;
};

class IProgramHost {
public:
    virtual ~IProgramHost() = default;
    virtual Shared::IDialogService& Dialogs() = 0;
    virtual Shared::IApplicationHost& ApplicationHost() = 0;
    virtual Shared::IShell& Shell() = 0;
    virtual Shared::ISoundPlayer& SoundPlayer() = 0;
    // The book cannot be opened; message is one line that says why.
    virtual void StartFailed(const std::string& message) = 0;
    // A program without an attached archive may show a folder instead; nullptr: none. Throws
    // std::exception for a folder that cannot be read.
    virtual std::unique_ptr<IPreviewBook> OpenPreview() { return nullptr; }
    // The opened book may be shown (a sealed book's key checks out); false ends the program
    // with kSealKeyChangedExitCode.
    virtual bool AcceptBook(std::u16string_view programPath) = 0;
    virtual TReaderHomes ReaderHomes() = 0;
    // Whether a file can be made in folder.
    virtual bool FolderWritable(const std::u16string& folder) = 0;
    // Folders where the system installs programs: a book there never keeps its page files
    // beside itself.
    virtual std::span<const std::u16string_view> SystemFolders() = 0;
    // Starts the engine's part; false ends the program with exit code 1. EndEngine follows a
    // successful start, after the main window.
    virtual bool StartEngine(const TEngineStart& start) = 0;
    virtual void EndEngine() {}
    // Shapes and runs the main window until it has closed; the program's exit code.
    virtual int RunMainWindow(TMainFormContext context, IPreviewBook* preview) = 0;
};

struct TProgramStart {
    // The full path of the running program file.
    std::u16string ProgramPath;
    // As the process received them, item 0 the program.
    std::vector<std::string> Arguments;
    // Opens AppHtmlSite: ExeHtmlSiteStart with the host's dialogs in the program.
    std::function<TSiteStartResult()> StartSite;
};

// Runs the program; its exit code.
int RunProgram(IProgramHost& host, const TProgramStart& start);

} // namespace Quillmark::Runtime

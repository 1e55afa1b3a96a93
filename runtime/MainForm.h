#pragma once

#include "runtime/WindowShape.h"
#include "shared/BrowserForm.h"
#include "shared/GlobalMainForm.h"
#include "shared/Streams.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Quillmark::Shared {
class IDialogService;
class IShell;
class ISoundPlayer;
class IApplicationHost;
class TInternetProtocol;
class IThreadChannel;
} // namespace Quillmark::Shared

namespace Quillmark::Platform {
class IArchive;
class TMemIniFile;
} // namespace Quillmark::Platform

// The runtime's main window, without its toolkit: the settings it is shaped by, its close rules,
// the content request handler and the page services. The window layer (gtk/) owns one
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
    const Platform::IArchive* ZipFile = nullptr;
    const Platform::TMemIniFile* IniFile = nullptr;
    // Item 0 is the full path of the program file.
    std::vector<std::u16string> CommandLine;
    // The folder of the running program file, ending with "/".
    std::u16string ProgramDir;
    // Where page files go when ProgramDir is not writable (an installed book), ending with "/";
    // reads and existence tests look there before ProgramDir. Empty: ProgramDir alone.
    std::u16string UserDataDir;
};

using Shared::ssAlt;
using Shared::ssCtrl;
using Shared::ssShift;
using Shared::TShiftState;
inline constexpr std::uint16_t vkEscape = 27;

// What the page's appCanClose(0) gave back, as the script engine reports it.
struct TPageAnswer {
    enum class TKind {
        NoDocument, // no page is loaded: nothing was asked
        Failed,     // no such function, a script error, or the call could not be made
        Undefined,
        Null,
        Boolean,
        Number,
        Text,
        Object,
    };
    TKind Kind = TKind::NoDocument;
    bool Boolean = false;
    double Number = 0;
    std::u16string Text; // for Text, and the text form of an Object
};

// True exactly when the answer equals the integer -1 the way a variant comparison sees it
// (Boolean true counts as -1, a text is read as a number). A comparison that fails throws
// EVariantCompare.
struct EVariantCompare : std::runtime_error {
    using std::runtime_error::runtime_error;
};
bool AnswerIsMinusOne(const TPageAnswer& answer);

// The main window as the toolkit shows it. The toolkit-free logic of TMainForm drives it; the
// GTK window implements it and tests record it.
class IMainWindowView {
public:
    virtual ~IMainWindowView() = default;
    // The visual style, with error reporting on; the reader sees it in every later window.
    virtual void ApplyStyle(std::u16string_view themeName) = 0;
    // Shows the access password prompt modally; false when the reader cancelled it.
    virtual bool RunPasswordPrompt(std::u16string_view password, std::u16string_view caption) = 0;
    virtual void SetCaption(std::u16string_view caption) = 0;
    virtual void SetOuterSize(int width, int height) = 0;
    virtual void SetSizeLimits(const TSizeConstraints& limits) = 0;
    virtual void SetBorderStyle(TFormBorderStyle style) = 0;
    virtual void SetMaximizedBorderless() = 0;
    virtual void SetKeepAbove(bool keepAbove) = 0;
    virtual void SetTrayIconVisible(bool visible) = 0;
    virtual void SetTrayIconHint(std::u16string_view hint) = 0;
    virtual void Show() = 0;
    virtual void Hide() = 0;
    // A close request; the toolkit comes back through TMainForm::CloseQuery.
    virtual void Close() = 0;
    // The browser window filling the client area, navigated to url; its key-down events go to
    // WebBrowserKeyDown.
    virtual void CreateBrowserWindow(std::u16string_view url) = 0;
    virtual void FreeBrowserWindow() = 0;
    // Calls the page's global function appCanClose with the integer 0 and waits for it.
    virtual TPageAnswer AskPageCanClose() = 0;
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
    // A qmp: address whose extension ExtractFileExts or ExecuteFileExts lists.
    bool MayHandleDownload(std::u16string_view url) override;

    Shared::IShell* Shell() override { return FContext.Shell; }
    Shared::ISoundPlayer* SoundPlayer() override { return FContext.SoundPlayer; }
    Shared::IApplicationHost* ApplicationHost() override { return FContext.ApplicationHost; }
    const std::vector<std::u16string>& CommandLine() override { return FContext.CommandLine; }

    // Where temporary copies go, ending with "/"; empty for the user's temporary folder.
    std::u16string FTemporalDir;

    // --- Window logic (start-up, shape, keys, closing, tray) ---
    // Runs the creation steps against the window. False when the reader cancelled the access
    // password prompt: the process must end now with exit code 0, and no window is shown.
    bool FormCreate(IMainWindowView& view);
    // CanClose comes in as true; the page's appCanClose decides.
    void FormCloseQuery(bool& canClose);
    void FormClose();
    // Both return true when the key made a close request, so that the window layer does not
    // hand the same Escape on to the page and ask it a second time.
    bool FormKeyDown(std::uint16_t& key, TShiftState shift);
    bool WebBrowserKeyDown(std::uint16_t& key, TShiftState shift);
    void TrayIconClick();
    // The whole close request: asks the page, then closes. True when the window closed.
    bool CloseQuery();

    std::u16string Caption() override { return FCaption; }
    // A close request (Escape, the page closing its top window): the window layer routes it
    // back through CloseQuery.
    void Close() override;

    // The window as the settings shaped it at creation.
    const TWindowShape& Shape() const { return FShape; }
    const TSizeConstraints& Constraints() const { return FShape.Limits; }
    int Width() const { return FShape.Width; }
    int Height() const { return FShape.Height; }
    bool Closed() const { return FClosed; }

    // Fields below are set while the window is created.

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
    // The per-user copy of the program-folder path when it passes exists, else the
    // program-folder path itself.
    std::u16string LocalFolderPath(std::u16string_view pagePath,
                                   bool (*exists)(std::u16string_view)) const;
    std::u16string ArchiveEntryName(std::u16string_view pagePath) const;
    bool ArchiveHolds(std::u16string_view entryName) const;
    std::vector<std::uint8_t> ReadArchiveEntry(std::u16string_view entryName) const;
    std::u16string TemporalDir() const;
    std::u16string MakeTemporalCopy(std::u16string_view entryName, std::u16string_view extension,
                                    bool executable);
    bool PlayLastSound(std::vector<std::uint8_t> bytes, bool loop);
    const Platform::TMemIniFile& Settings() const;
    void ContentRequestStream(Shared::TInternetProtocol& sender, std::u16string_view request,
                              std::unique_ptr<Shared::TStream>& stream);
    void CheckAccessPassword(bool& passed);
    void RegisterContentProtocol();
    void CreateBrowserWindow();

    TMainFormContext FContext;
    IMainWindowView* FView = nullptr;
    // Captions the content handler's message boxes.
    std::u16string FApplicationTitle;
    std::unique_ptr<Shared::TInternetProtocol> FQmpProtocol;
    // Where answers that are read on the engine's threads show their failures.
    std::shared_ptr<Shared::IThreadChannel> FUiThread;
    std::u16string FCaption;
    TWindowShape FShape;
    bool FBrowserCreated = false;
    bool FClosed = false;
    bool FAskingPage = false;
};

// The application title that plain message boxes carry: the program file's name up to its first
// ".", every character after the first in lower case.
std::u16string ApplicationTitle(std::u16string_view programPath);

} // namespace Quillmark::Runtime

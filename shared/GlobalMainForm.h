#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Quillmark::Shared {

class IShell;
class ISoundPlayer;
class IApplicationHost;

// A failure of a main-window service. The browser window catches it: a script call answers with
// a script exception carrying Message(), a navigation handler shows it in the error message box.
class EScriptError : public std::runtime_error {
public:
    explicit EScriptError(std::u16string message);
    const std::u16string& Message() const { return FMessage; }

private:
    std::u16string FMessage;
};

// The main-window services that the shared units (browser window, script bridge) call. The
// runtime's main window implements them; tests use doubles.
class TGlobalMainForm {
public:
    TGlobalMainForm() = default;
    TGlobalMainForm(const TGlobalMainForm&) = delete;
    TGlobalMainForm& operator=(const TGlobalMainForm&) = delete;
    virtual ~TGlobalMainForm() = default;

    // Set from the settings when the main window is created, read by each new browser window.
    bool HideJavaScriptError = false;
    bool AllowUserCopyText = false;

    virtual bool IsRuntime() = 0;
    // Failures throw EScriptError with the message the page sees.
    virtual std::u16string ReadFile(std::u16string_view filePath) = 0;
    virtual bool DoFileExists(std::u16string_view filePath) = 0;
    virtual void WriteFile(std::u16string_view filePath, std::u16string_view contents) = 0;
    virtual bool OpenFile(std::u16string_view filePath) = 0;
    virtual bool OpenFileWith(std::u16string_view execPath, std::u16string_view filePath) = 0;
    virtual bool PlayWavSound(std::u16string_view wavPath, bool loop) = 0;
    // True when the URL named a downloadable file and was handled: the navigation is cancelled.
    virtual bool HandleDownloableFiles(std::u16string_view url) = 0;
    // Whether HandleDownloableFiles may take url over, asking or starting something on the way:
    // an engine that must not wait inside its navigation event hands such a URL on later.
    virtual bool MayHandleDownload(std::u16string_view /*url*/) { return false; }

    // The platform stand-ins that the script bridge reaches through the main window. A null
    // pointer means the program has none (the call does nothing).
    virtual IShell* Shell() = 0;
    virtual ISoundPlayer* SoundPlayer() = 0;
    virtual IApplicationHost* ApplicationHost() = 0;
    // The program's command line: item 0 is the full path of the program file, then the
    // arguments as the process received them.
    virtual const std::vector<std::u16string>& CommandLine() = 0;

    // The form side, provided by the window layer: the caption (the publication title) that
    // browser windows copy, and a close request that goes through the main window's close rules.
    virtual std::u16string Caption() { return {}; }
    virtual void Close() {}
};

// The one main window of the process; not owned. Set by the main window when it is created,
// cleared at program end.
extern TGlobalMainForm* ActiveMainForm;

} // namespace Quillmark::Shared

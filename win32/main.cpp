// The program on Windows: the toolkit's part of the start order that runtime/Program.h runs.
#include "platform/win32/Desktop.h"
#include "platform/win32/WidePath.h"
#include "runtime/ExeHtmlSite.h"
#include "runtime/MainForm.h"
#include "runtime/Program.h"
#include "shared/Attachment.h"
#include "shared/IEBrowserFix.h"
#include "shared/Text.h"
#include "win32/BrowserForm.h"
#include "win32/Dialogs.h"
#include "win32/MainWindow.h"
#include "win32/UiQueue.h"

#include <windows.h>

#include <objbase.h>
#include <ole2.h>
#include <shellapi.h>
#include <shlobj.h>

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using namespace Quillmark;

namespace {

// The arguments as the process received them, in UTF-8 for the portable command line.
std::vector<std::string> Arguments() {
    std::vector<std::string> arguments;
    int count = 0;
    // A null list means the split failed, and an empty vector is returned; otherwise the list is
    // freed with LocalFree once every entry is converted.
    if (LPWSTR* list = CommandLineToArgvW(GetCommandLineW(), &count)) {
        for (int i = 0; i < count; ++i) {
            arguments.push_back(Shared::Utf16ToUtf8(Platform::Win32::FromWide(list[i])));
        }
        LocalFree(list);
    }
    return arguments;
}

// Gives the user's local application data folder, or an empty string if the lookup fails; the
// buffer is freed with CoTaskMemFree on both paths.
std::u16string LocalAppData() {
    PWSTR path = nullptr;
    std::u16string folder;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &path))) {
        folder = Platform::Win32::FromWide(path);
    }
    CoTaskMemFree(path);
    return folder;
}

// The program file's name without its folder and extension.
std::u16string ProgramName(const std::u16string& programPath) {
    // With no separator, find_last_of yields npos and npos + 1 wraps to 0, so the whole path is
    // kept; for example "C:\Books\tale.exe" gives "tale.exe" and then "tale".
    auto name = programPath.substr(programPath.find_last_of(u"\\/") + 1);
    // Requiring dot > 0 keeps a name such as ".tale" whole instead of erasing it to nothing.
    if (const auto dot = name.rfind(u'.'); dot != std::u16string::npos && dot > 0) {
        name.erase(dot);
    }
    return name.empty() ? u"book" : name;
}

// Supplies the Windows dialogs, shell, sound and engine start-up that Runtime::RunProgram calls
// through IProgramHost.
class TWin32ProgramHost final : public Runtime::IProgramHost {
public:
    explicit TWin32ProgramHost(std::u16string programPath)
        : FProgramPath(std::move(programPath)), FLocalData(LocalAppData()) {}

    Shared::IDialogService& Dialogs() override { return FDialogs; }
    Shared::IApplicationHost& ApplicationHost() override { return FApplicationHost; }
    Shared::IShell& Shell() override { return FShell; }
    Shared::ISoundPlayer& SoundPlayer() override { return FSoundPlayer; }

    void StartFailed(const std::string& message) override {
        FDialogs.ShowMessage(Shared::Utf8ToUtf16(message), Runtime::ApplicationTitle(FProgramPath),
                             Shared::TMessageKind::Error);
    }

    // Every book is accepted on this platform.
    bool AcceptBook(std::u16string_view) override { return true; }

    // The engine keeps its cache in its data folder.
    Runtime::TReaderHomes ReaderHomes() override { return {FLocalData, {}}; }

    // The probe name is appended with no separator, so folder is expected to end in one;
    // CREATE_NEW fails if the probe already exists, and the delete-on-close flag removes it at
    // CloseHandle.
    bool FolderWritable(const std::u16string& folder) override {
        const std::u16string probe = folder + u".quillmark-write-test";
        HANDLE file =
            CreateFileW(reinterpret_cast<const wchar_t*>(probe.c_str()), GENERIC_WRITE, 0, nullptr,
                        CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            return false;
        }
        CloseHandle(file);
        return true;
    }

    // No system folders are reported on Windows.
    std::span<const std::u16string_view> SystemFolders() override { return {}; }

    bool StartEngine(const Runtime::TEngineStart& start) override {
        // The engine and the dialogs run in a single-threaded apartment of this thread.
        if (FAILED(OleInitialize(nullptr))) {
            return false;
        }
        // The UI queue is started only after OLE initialisation succeeds.
        Win32::StartUiQueue();
        Win32::TEngineSettings engine;
        engine.MediaRoute = start.MediaRoute;
        engine.UserDataFolder = start.DataFolder;
        // A book without an identity keeps the folder named after its program file.
        if (engine.UserDataFolder.empty() && !FLocalData.empty()) {
            // For example, a program file "tale.exe" gives "<LocalAppData>\Quillmark\tale".
            engine.UserDataFolder = FLocalData + u"\\Quillmark\\" + ProgramName(FProgramPath);
        }
        // Trailing separators are trimmed, but a three-character root such as "C:\" keeps its
        // separator; "D:\Data\\" becomes "D:\Data".
        while (engine.UserDataFolder.size() > 3 &&
               (engine.UserDataFolder.back() == u'\\' || engine.UserDataFolder.back() == u'/')) {
            engine.UserDataFolder.pop_back();
        }
        // The value asks for software rendering when it is there and not the GPU's.
        if (const auto gpu = Shared::TIEBrowserFix::GpuRendering();
            gpu && *gpu != Shared::kGpuRenderingOn) {
            // Any stored value other than kGpuRenderingOn turns the GPU off; an absent value
            // leaves the browser arguments unchanged.
            engine.BrowserArguments = u"--disable-gpu";
        }
        Win32::SetEngineSettings(std::move(engine));
        return true;
    }

    // Undoes the OleInitialize done in StartEngine.
    void EndEngine() override { OleUninitialize(); }

    int RunMainWindow(Runtime::TMainFormContext context, Runtime::IPreviewBook*) override {
        Win32::TMainWindow mainWindow(std::move(context));
        // If the window cannot be created, 0 is returned without running the message loop.
        return mainWindow.Create() ? mainWindow.Run() : 0;
    }

private:
    std::u16string FProgramPath;
    std::u16string FLocalData;
    Win32::TWin32Dialogs FDialogs;
    Win32::TWin32ApplicationHost FApplicationHost;
    Platform::Win32::TWin32Shell FShell;
    Platform::Win32::TWin32SoundPlayer FSoundPlayer;
};

} // namespace

int main() {
    Runtime::TProgramStart start;
    start.ProgramPath = Shared::Utf8ToUtf16(Platform::SelfExecutablePath());
    start.Arguments = Arguments();
    TWin32ProgramHost host(start.ProgramPath);
    // The lambda holds host by reference, which stays valid because host lives in main until
    // RunProgram returns.
    start.StartSite = [&host] { return Runtime::ExeHtmlSiteStart(host.Dialogs()); };
    return Runtime::RunProgram(host, start);
}

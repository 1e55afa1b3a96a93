// The program on Windows: modules start in order, the main window runs, modules end in reverse
// order on every way out.
#include "platform/win32/Desktop.h"
#include "runtime/CommandLine.h"
#include "runtime/ContentRetrieval.h"
#include "runtime/ExeHtmlSite.h"
#include "runtime/MainForm.h"
#include "shared/AsyncPlugProto.h"
#include "shared/Attachment.h"
#include "shared/GlobalMainForm.h"
#include "shared/IEBrowserFix.h"
#include "shared/MediaRoute.h"
#include "shared/MediaServer.h"
#include "shared/TemporalFiles.h"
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

#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Quillmark;

namespace {

// The end code of each started module, run newest first however the program ends.
class TModuleEnds {
public:
    TModuleEnds() = default;
    TModuleEnds(const TModuleEnds&) = delete;
    TModuleEnds& operator=(const TModuleEnds&) = delete;
    ~TModuleEnds() {
        while (!FEnds.empty()) {
            auto end = std::move(FEnds.back());
            FEnds.pop_back();
            end();
        }
    }
    void Started(std::function<void()> end) { FEnds.push_back(std::move(end)); }

private:
    std::vector<std::function<void()>> FEnds;
};

std::u16string FromWide(const wchar_t* text) {
    return text ? std::u16string(reinterpret_cast<const char16_t*>(text)) : std::u16string();
}

// The arguments as the process received them, in UTF-8 for the portable command line.
std::vector<std::string> Arguments() {
    std::vector<std::string> arguments;
    int count = 0;
    if (LPWSTR* list = CommandLineToArgvW(GetCommandLineW(), &count)) {
        for (int i = 0; i < count; ++i) {
            arguments.push_back(Shared::Utf16ToUtf8(FromWide(list[i])));
        }
        LocalFree(list);
    }
    return arguments;
}

std::u16string LocalAppData() {
    PWSTR path = nullptr;
    std::u16string folder;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &path))) {
        folder = FromWide(path);
    }
    CoTaskMemFree(path);
    return folder;
}

// Whether a file can be made in folder: an installed book's folder is not the reader's.
bool FolderWritable(const std::u16string& folder) {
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

// The program file's name without its folder and extension.
std::u16string ProgramName(const std::u16string& programPath) {
    auto name = programPath.substr(programPath.find_last_of(u"\\/") + 1);
    if (const auto dot = name.rfind(u'.'); dot != std::u16string::npos && dot > 0) {
        name.erase(dot);
    }
    return name.empty() ? u"book" : name;
}

} // namespace

int main() {
    const auto programPath = Shared::Utf8ToUtf16(Platform::SelfExecutablePath());
    Win32::TWin32Dialogs dialogs;
    Win32::TWin32ApplicationHost applicationHost;
    Platform::Win32::TWin32Shell shell;
    Platform::Win32::TWin32SoundPlayer soundPlayer;
    int exitCode = 0;
    {
        TModuleEnds modules;

        const auto site = Runtime::ExeHtmlSiteStart(dialogs);
        if (!site.Started) {
            if (!site.Message.empty()) {
                const std::u16string text = Shared::Utf8ToUtf16(site.Message);
                dialogs.ShowMessage(text, Runtime::ApplicationTitle(programPath),
                                    Shared::TMessageKind::Error);
            }
            return site.ExitCode;
        }
        modules.Started(Runtime::ExeHtmlSiteEnd);

        // Audio and video reach the engine's player through a loopback route of this run; the
        // program goes on without it (silent media) when no port can be had. Leaving this block
        // ends it after the window and before the archive its reads come from.
        std::unique_ptr<Platform::TMediaServer> mediaServer;
        try {
            const Platform::IArchive* zip = &Runtime::AppHtmlSite->ZipFile();
            mediaServer = std::make_unique<Platform::TMediaServer>(
                [zip](std::string_view request) {
                    return Runtime::OpenMediaEntry(
                        *zip, Shared::DecodeUtf8Escapes(Shared::Utf8ToUtf16(request)));
                },
                Shared::NewMediaToken());
        } catch (const std::runtime_error& e) {
            std::fprintf(stderr, "quillmark: %s\n", e.what());
        }

        // The engine and the dialogs run in a single-threaded apartment of this thread.
        if (FAILED(OleInitialize(nullptr))) {
            return 1;
        }
        modules.Started([] { OleUninitialize(); });
        Win32::StartUiQueue();

        Shared::ActiveMainForm = nullptr;
        modules.Started([] { Shared::ActiveMainForm = nullptr; });

        Shared::AsyncPlugProtoStart();
        modules.Started(Shared::AsyncPlugProtoEnd);

        Shared::AppTemporalFiles = new Shared::TTemporalFiles();
        modules.Started([] {
            delete Shared::AppTemporalFiles;
            Shared::AppTemporalFiles = nullptr;
        });

        Shared::TIEBrowserFix::Initialize();
        modules.Started([] { Shared::TIEBrowserFix::Uninitialize(); });

        const std::u16string localData = LocalAppData();
        Win32::TEngineSettings engine;
        if (mediaServer) {
            engine.MediaRoute = mediaServer->BaseUrl();
        }
        if (!localData.empty()) {
            engine.UserDataFolder = localData + u"\\Quillmark\\" + ProgramName(programPath);
        }
        // The value asks for software rendering when it is there and not the GPU's.
        if (const auto gpu = Shared::TIEBrowserFix::GpuRendering();
            gpu && *gpu != Shared::kGpuRenderingOn) {
            engine.BrowserArguments = u"--disable-gpu";
        }
        Win32::SetEngineSettings(std::move(engine));

        Runtime::TMainFormContext context;
        context.Dialogs = &dialogs;
        context.ApplicationHost = &applicationHost;
        context.Shell = &shell;
        context.SoundPlayer = &soundPlayer;
        const auto arguments = Arguments();
        std::vector<const char*> argv;
        for (const auto& argument : arguments) {
            argv.push_back(argument.c_str());
        }
        context.CommandLine =
            Runtime::ProgramCommandLine(static_cast<int>(argv.size()), argv.data(), programPath);
        context.ZipFile = &Runtime::AppHtmlSite->ZipFile();
        context.IniFile = &Runtime::AppHtmlSite->IniFile();
        context.ProgramDir = Runtime::FolderOfPath(programPath);
        context.UserDataDir = Runtime::PageFilesUserFolder(
            programPath, FolderWritable(context.ProgramDir), localData);

        Win32::TMainWindow mainWindow(std::move(context));
        if (mainWindow.Create()) {
            exitCode = mainWindow.Run();
        }
    }
    return exitCode;
}

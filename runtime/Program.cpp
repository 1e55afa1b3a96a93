#include "runtime/Program.h"

#include "runtime/BookIdentity.h"
#include "runtime/CommandLine.h"
#include "runtime/ContentRetrieval.h"
#include "runtime/SealPin.h"
#include "shared/AsyncPlugProto.h"
#include "shared/GlobalMainForm.h"
#include "shared/IEBrowserFix.h"
#include "shared/MediaRoute.h"
#include "shared/MediaServer.h"
#include "shared/TemporalFiles.h"
#include "shared/Text.h"

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <utility>

namespace Quillmark::Runtime {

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

} // namespace

int RunProgram(IProgramHost& host, const TProgramStart& start) {
    TModuleEnds modules;

    const TSiteStartResult site = start.StartSite ? start.StartSite() : TSiteStartResult{};
    std::unique_ptr<IPreviewBook> preview;
    if (!site.Started && site.NoArchive) {
        // Only the plain runtime previews a folder: a book always shows its own archive.
        try {
            preview = host.OpenPreview();
        } catch (const std::exception& e) {
            host.StartFailed(e.what());
            return 1;
        }
    }
    if (!site.Started && !preview) {
        if (!site.Message.empty()) {
            host.StartFailed(site.Message);
        }
        return site.ExitCode;
    }
    if (site.Started) {
        modules.Started(ExeHtmlSiteEnd);
        if (!host.AcceptBook(start.ProgramPath)) {
            return kSealKeyChangedExitCode;
        }
    }

    // The reader's data follows the book's identity; the engine must know where before its
    // first view exists.
    const TReaderHomes homes = host.ReaderHomes();
    TReaderDataFolders readerFolders;
    TEngineStart engine;
    if (!preview) {
        const TBookIdentity identity = BookIdentity(AppHtmlSite->ZipFile(), start.ProgramPath);
        TakeOverOldReaderData(identity, homes.Data, homes.Cache);
        readerFolders = ReaderDataFolders(identity, homes.Data, homes.Cache);
        if (!identity.Id.empty()) {
            engine.DataFolder = readerFolders.EngineData;
            engine.CacheFolder = readerFolders.EngineCache;
        }
    }

    const Platform::IArchive* zip = preview ? &preview->Archive() : &AppHtmlSite->ZipFile();
    // Audio and video reach the engine's player through a loopback route of this run; the
    // program goes on without it (silent media) when no port can be had. No module end of its
    // own: leaving this function ends it after the window and before the archive its reads
    // come from.
    std::unique_ptr<Platform::TMediaServer> mediaServer;
    try {
        mediaServer = std::make_unique<Platform::TMediaServer>(
            [zip](std::string_view request) {
                return OpenMediaEntry(*zip,
                                      Shared::DecodeUtf8Escapes(Shared::Utf8ToUtf16(request)));
            },
            Shared::NewMediaToken());
        engine.MediaRoute = mediaServer->BaseUrl();
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "quillmark: %s\n", e.what());
    }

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

    if (!host.StartEngine(engine)) {
        return 1;
    }
    modules.Started([&host] { host.EndEngine(); });

    TMainFormContext context;
    context.Dialogs = &host.Dialogs();
    context.ApplicationHost = &host.ApplicationHost();
    context.Shell = &host.Shell();
    context.SoundPlayer = &host.SoundPlayer();
    std::vector<const char*> argv;
    for (const auto& argument : start.Arguments) {
        argv.push_back(argument.c_str());
    }
    context.CommandLine =
        ProgramCommandLine(static_cast<int>(argv.size()), argv.data(), start.ProgramPath);
    if (preview) {
        context.ZipFile = &preview->Archive();
        context.IniFile = &preview->Settings();
        context.ProgramDir = context.UserDataDir = preview->PageFilesFolder(homes.Data);
    } else {
        context.ZipFile = &AppHtmlSite->ZipFile();
        context.IniFile = &AppHtmlSite->IniFile();
        context.ProgramDir = FolderOfPath(start.ProgramPath);
        if (!KeepsPageFilesBeside(context.ProgramDir, host.FolderWritable(context.ProgramDir),
                                  host.SystemFolders())) {
            context.UserDataDir = readerFolders.PageFiles;
        }
    }
    return host.RunMainWindow(std::move(context), preview.get());
}

} // namespace Quillmark::Runtime

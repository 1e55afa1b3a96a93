// The program: modules start in order, the main window runs, modules end in reverse order on
// every way out.
#include "gtk/BrowserEngine.h"
#include "gtk/BrowserForm.h"
#include "gtk/GtkDialogs.h"
#include "gtk/MainWindow.h"
#include "gtk/Preview.h"
#include "gtk/Styles.h"
#include "platform/gio/GioShell.h"
#include "platform/gio/GstSoundPlayer.h"
#include "platform/posix/Descriptors.h"
#include "runtime/BookIdentity.h"
#include "runtime/CommandLine.h"
#include "runtime/ContentRetrieval.h"
#include "runtime/ExeHtmlSite.h"
#include "runtime/MainForm.h"
#include "runtime/SealPin.h"
#include "shared/AsyncPlugProto.h"
#include "shared/Attachment.h"
#include "shared/BrowserForm.h"
#include "shared/GlobalMainForm.h"
#include "shared/IEBrowserFix.h"
#include "shared/MediaRoute.h"
#include "shared/MediaServer.h"
#include "shared/ProgramArchive.h"
#include "shared/Seal.h"
#include "shared/TemporalFiles.h"
#include "shared/Text.h"

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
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

// A sealed book found changed while it runs: the message, then the main loop ends and the
// program with it, as at start-up.
std::atomic<int> gSealExitCode{0};

struct TBrokenBook {
    Gtk::TGtkDialogs* Dialogs;
    std::string What;
};

gboolean ShowBrokenBook(gpointer data) {
    const std::unique_ptr<TBrokenBook> broken(static_cast<TBrokenBook*>(data));
    std::fprintf(stderr, "quillmark: the sealed book differs from what was sealed: %s\n",
                 broken->What.c_str());
    broken->Dialogs->ShowMessage(Runtime::SealBrokenText(broken->What), Runtime::kSealBrokenCaption,
                                 Shared::TMessageKind::Error);
    if (gtk_main_level() > 0) {
        gtk_main_quit();
    }
    return G_SOURCE_REMOVE;
}

// The pins of sealed books live in the reader's data folder, readable by the reader alone.
std::string PinFilePath() {
    return std::string(g_get_user_data_dir()) + "/quillmark/sealed-books";
}

// Asks about a copy sealed by another key than the one pinned; no is the default.
bool OpenAnyway(const std::u16string& text) {
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_YES_NO,
                               "%s", Shared::Utf16ToUtf8(text).c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Sealed book");
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_NO);
    const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return response == GTK_RESPONSE_YES;
}

// The key the book is sealed by against the one this reader first saw for it: true to go on.
bool CheckSealPin(const std::u16string& programPath) {
    const Runtime::TExeHtmlSite& site = *Runtime::AppHtmlSite;
    std::optional<Shared::TSealKey> key;
    if (site.Seal() != nullptr) {
        key = site.Seal()->Info().Key;
    }
    const std::string path = PinFilePath();
    gchar* text = nullptr;
    gsize size = 0;
    Runtime::TPins pins;
    if (g_file_get_contents(path.c_str(), &text, &size, nullptr)) {
        pins = Runtime::ParsePins({text, size});
        g_free(text);
    }
    const std::string book = Runtime::PinBookOf(site.ZipFile(), programPath);
    const Runtime::TPinVerdict verdict = Runtime::CheckPin(pins, book, key);
    if (verdict == Runtime::TPinVerdict::First) {
        const std::string folder = std::string(g_get_user_data_dir()) + "/quillmark";
        g_mkdir_with_parents(folder.c_str(), 0700);
        const std::string lines = Runtime::FormatPins(pins);
        if (!g_file_set_contents_full(path.c_str(), lines.data(), static_cast<gssize>(lines.size()),
                                      G_FILE_SET_CONTENTS_CONSISTENT, 0600, nullptr)) {
            std::fprintf(stderr, "quillmark: cannot remember the seal's key in %s\n", path.c_str());
        }
    }
    if (verdict != Runtime::TPinVerdict::OtherKey && verdict != Runtime::TPinVerdict::LostSeal) {
        return true;
    }
    const std::u16string warning = Runtime::PinWarningText(verdict, pins, book, key);
    std::fprintf(stderr, "quillmark: %s\n", Shared::Utf16ToUtf8(warning).c_str());
    return OpenAnyway(warning);
}

// `BOOK --seal-info`, the one option of a book's own: who sealed it and when.
int PrintSealInfo() {
    Shared::TOwnArchive own = Shared::OpenOwnArchive();
    if (!own.Error.empty() || !own.Archive) {
        std::fprintf(stderr, "quillmark: %s\n",
                     own.Error.empty() ? "no publication archive is attached" : own.Error.c_str());
        return 1;
    }
    const Shared::TBookParts parts = Shared::SplitBook(own.Image->Bytes(), *own.Archive);
    std::fputs(Shared::DescribeSeal(parts).c_str(), stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--seal-info") == 0) {
        return PrintSealInfo();
    }
    // Every user of the machine can connect to the media route; its connections are capped,
    // and the program's own files get the rest of what the system allows.
    Platform::RaiseDescriptorLimit();
    // The program reads no options of its own: GTK must not take any from the command line the
    // pages see.
    gtk_init(nullptr, nullptr);
    Gtk::InstallStyleEngine();
    const auto programPath = Shared::Utf8ToUtf16(Platform::SelfExecutablePath());
    g_set_application_name(Shared::Utf16ToUtf8(Runtime::ApplicationTitle(programPath)).c_str());

    Gtk::TGtkDialogs dialogs;
    Gtk::TBrowserEngine::SetDownloadChooser(
        [&dialogs](const std::string& name) { return dialogs.SaveDownload(name); });
    Gtk::TGtkApplicationHost applicationHost;
    Platform::TGioShell shell;
    Platform::TGstSoundPlayer soundPlayer;

    {
        TModuleEnds modules;

        const auto site = Runtime::ExeHtmlSiteStart(dialogs);
        // Only the plain runtime previews a folder: a book always shows its own archive.
        std::unique_ptr<Gtk::TPreview> preview;
        const char* previewFolder = g_getenv(Gtk::kPreviewVariable);
        if (!site.Started && site.NoArchive && previewFolder != nullptr) {
            try {
                preview = std::make_unique<Gtk::TPreview>(previewFolder);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "quillmark: %s\n", e.what());
                return 1;
            }
        } else if (!site.Started) {
            if (!site.Message.empty()) {
                std::fprintf(stderr, "quillmark: %s\n", site.Message.c_str());
            }
            return site.ExitCode;
        } else {
            modules.Started(Runtime::ExeHtmlSiteEnd);
            if (!CheckSealPin(programPath)) {
                return Runtime::kSealKeyChangedExitCode;
            }
            if (Shared::TSealCheck* seal = Runtime::AppHtmlSite->Seal()) {
                seal->OnBroken([&dialogs](const std::string& what) {
                    if (gSealExitCode.exchange(Runtime::kSealBrokenExitCode) == 0) {
                        g_idle_add(ShowBrokenBook, new TBrokenBook{&dialogs, what});
                    }
                });
            }
        }

        // The reader's data follows the book's identity; the engine must know where before its
        // first view exists.
        const std::u16string dataHome = Shared::Utf8ToUtf16(g_get_user_data_dir());
        Runtime::TReaderDataFolders readerFolders;
        if (!preview) {
            const Runtime::TBookIdentity identity =
                Runtime::BookIdentity(Runtime::AppHtmlSite->ZipFile(), programPath);
            const std::u16string cacheHome = Shared::Utf8ToUtf16(g_get_user_cache_dir());
            Runtime::TakeOverOldReaderData(identity, dataHome, cacheHome);
            readerFolders = Runtime::ReaderDataFolders(identity, dataHome, cacheHome);
            if (!identity.Id.empty() && !readerFolders.EngineData.empty()) {
                Gtk::TBrowserEngine::UseDataFolders(Shared::Utf16ToUtf8(readerFolders.EngineData),
                                                    Shared::Utf16ToUtf8(readerFolders.EngineCache));
            }
        }

        // Audio and video reach the engine's player through a loopback route of this run; the
        // program goes on without it (silent media) when no port can be had.
        std::unique_ptr<Platform::TMediaServer> mediaServer;
        try {
            const Platform::IArchive* zip =
                preview ? &preview->Archive() : &Runtime::AppHtmlSite->ZipFile();
            mediaServer = std::make_unique<Platform::TMediaServer>(
                [zip](std::string_view request) {
                    return Runtime::OpenMediaEntry(
                        *zip, Shared::DecodeUtf8Escapes(Shared::Utf8ToUtf16(request)));
                },
                Shared::NewMediaToken());
            Gtk::TBrowserEngine::Instance().SetMediaRoute(mediaServer->BaseUrl());
        } catch (const std::runtime_error& e) {
            std::fprintf(stderr, "quillmark: %s\n", e.what());
        }
        // No module end of its own: leaving this block ends it after the window and before the
        // archive its reads come from. An end that reset it here ran on a pointer already gone.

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

        Runtime::TMainFormContext context;
        context.Dialogs = &dialogs;
        context.ApplicationHost = &applicationHost;
        context.Shell = &shell;
        context.SoundPlayer = &soundPlayer;
        context.CommandLine = Runtime::ProgramCommandLine(argc, argv, programPath);
        if (preview) {
            context.ZipFile = &preview->Archive();
            context.IniFile = &preview->Settings();
            context.ProgramDir = context.UserDataDir = preview->PageFilesFolder(dataHome);
            g_mkdir_with_parents(Shared::Utf16ToUtf8(context.ProgramDir).c_str(), 0700);
        } else {
            context.ZipFile = &Runtime::AppHtmlSite->ZipFile();
            context.IniFile = &Runtime::AppHtmlSite->IniFile();
            context.ProgramDir = Runtime::FolderOfPath(programPath);
            if (!Runtime::KeepsPageFilesBeside(
                    context.ProgramDir,
                    g_access(Shared::Utf16ToUtf8(context.ProgramDir).c_str(), W_OK) == 0,
                    Runtime::kPosixSystemFolders)) {
                context.UserDataDir = readerFolders.PageFiles;
            }
        }
        Gtk::SetPublicationIcon(*context.ZipFile);

        Gtk::TMainWindow mainWindow(std::move(context));
        if (mainWindow.Create() && gSealExitCode == 0) {
            if (preview) {
                preview->Watch([&mainWindow] { mainWindow.ReloadPage(); });
            }
            mainWindow.Run();
        }
        // Windows that pages opened live until here.
        Gtk::TBrowserForm::DestroyPageWindows();
    }
    return gSealExitCode;
}

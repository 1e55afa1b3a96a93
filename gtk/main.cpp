// The program on GTK: the toolkit's part of the start order that runtime/Program.h runs.
#include "gtk/BrowserEngine.h"
#include "gtk/BrowserForm.h"
#include "gtk/GtkDialogs.h"
#include "gtk/MainWindow.h"
#include "gtk/Preview.h"
#include "gtk/Styles.h"
#include "platform/gio/GioShell.h"
#include "platform/gio/GstSoundPlayer.h"
#include "platform/posix/Descriptors.h"
#include "runtime/CommandLine.h"
#include "runtime/ExeHtmlSite.h"
#include "runtime/MainForm.h"
#include "runtime/Program.h"
#include "runtime/SealPin.h"
#include "shared/Attachment.h"
#include "shared/ProgramArchive.h"
#include "shared/Seal.h"
#include "shared/Text.h"

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

using namespace Quillmark;

namespace {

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

// The preview's folder as the start order reads a book.
class TPreviewBook final : public Runtime::IPreviewBook {
public:
    explicit TPreviewBook(const std::string& folder) : FPreview(folder) {}
    const Platform::IArchive& Archive() const override { return FPreview.Archive(); }
    const Platform::TMemIniFile& Settings() const override { return FPreview.Settings(); }
    std::u16string PageFilesFolder(std::u16string_view userDataHome) const override {
        std::u16string folder = FPreview.PageFilesFolder(userDataHome);
        g_mkdir_with_parents(Shared::Utf16ToUtf8(folder).c_str(), 0700);
        return folder;
    }
    Gtk::TPreview& Preview() { return FPreview; }

private:
    Gtk::TPreview FPreview;
};

class TGtkProgramHost final : public Runtime::IProgramHost {
public:
    Shared::IDialogService& Dialogs() override { return FDialogs; }
    Shared::IApplicationHost& ApplicationHost() override { return FApplicationHost; }
    Shared::IShell& Shell() override { return FShell; }
    Shared::ISoundPlayer& SoundPlayer() override { return FSoundPlayer; }
    Gtk::TGtkDialogs& GtkDialogs() { return FDialogs; }

    void StartFailed(const std::string& message) override {
        std::fprintf(stderr, "quillmark: %s\n", message.c_str());
    }

    std::unique_ptr<Runtime::IPreviewBook> OpenPreview() override {
        const char* folder = g_getenv(Gtk::kPreviewVariable);
        return folder ? std::make_unique<TPreviewBook>(folder) : nullptr;
    }

    bool AcceptBook(std::u16string_view programPath) override {
        if (!CheckSealPin(std::u16string(programPath))) {
            return false;
        }
        if (Shared::TSealCheck* seal = Runtime::AppHtmlSite->Seal()) {
            seal->OnBroken([this](const std::string& what) {
                if (gSealExitCode.exchange(Runtime::kSealBrokenExitCode) == 0) {
                    g_idle_add(ShowBrokenBook, new TBrokenBook{&FDialogs, what});
                }
            });
        }
        return true;
    }

    Runtime::TReaderHomes ReaderHomes() override {
        return {Shared::Utf8ToUtf16(g_get_user_data_dir()),
                Shared::Utf8ToUtf16(g_get_user_cache_dir())};
    }

    bool FolderWritable(const std::u16string& folder) override {
        return g_access(Shared::Utf16ToUtf8(folder).c_str(), W_OK) == 0;
    }

    std::span<const std::u16string_view> SystemFolders() override {
        return Runtime::kPosixSystemFolders;
    }

    bool StartEngine(const Runtime::TEngineStart& start) override {
        if (!start.DataFolder.empty()) {
            Gtk::TBrowserEngine::UseDataFolders(Shared::Utf16ToUtf8(start.DataFolder),
                                                Shared::Utf16ToUtf8(start.CacheFolder));
        }
        if (!start.MediaRoute.empty()) {
            Gtk::TBrowserEngine::Instance().SetMediaRoute(start.MediaRoute);
        }
        return true;
    }

    int RunMainWindow(Runtime::TMainFormContext context, Runtime::IPreviewBook* preview) override {
        Gtk::SetPublicationIcon(*context.ZipFile);
        {
            Gtk::TMainWindow mainWindow(std::move(context));
            if (mainWindow.Create() && gSealExitCode == 0) {
                if (preview) {
                    static_cast<TPreviewBook*>(preview)->Preview().Watch(
                        [&mainWindow] { mainWindow.ReloadPage(); });
                }
                mainWindow.Run();
            }
        }
        // Windows that pages opened live until here.
        Gtk::TBrowserForm::DestroyPageWindows();
        return gSealExitCode;
    }

private:
    Gtk::TGtkDialogs FDialogs;
    Gtk::TGtkApplicationHost FApplicationHost;
    Platform::TGioShell FShell;
    Platform::TGstSoundPlayer FSoundPlayer;
};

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

    TGtkProgramHost host;
    Gtk::TBrowserEngine::SetDownloadChooser(
        [&host](const std::string& name) { return host.GtkDialogs().SaveDownload(name); });
    Runtime::TProgramStart start;
    start.ProgramPath = programPath;
    start.Arguments.assign(argv, argv + argc);
    start.StartSite = [&host] { return Runtime::ExeHtmlSiteStart(host.Dialogs()); };
    return Runtime::RunProgram(host, start);
}

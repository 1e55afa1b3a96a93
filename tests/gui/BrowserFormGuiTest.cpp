/*
 * Drives a real TBrowserForm in a GTK window through its WebKit view, with pages served from an
 * in-memory map over the "qmp" content protocol, and checks scripts, dialogs, keys, printing,
 * downloads and page windows. SetUpTestSuite sets up a private configuration folder, GTK and the
 * protocol handler once for the suite. Each test gets a fresh TGuiMainForm double as the active
 * main form, and a window that Create fills with the form. WaitFor spins the GLib main loop until
 * a condition holds, and Eval returns a script's value as text. Pages(), Served() and
 * HandlerThreads() outlive single tests, so tests erase pages they add and clear records they
 * read.
 */
#include "gtk/BrowserEngine.h"
#include "gtk/BrowserForm.h"
#include "platform/gio/BridgeSocket.h"
#include "platform/gio/RegistryStore.h"
#include "shared/AsyncPlugProto.h"
#include "shared/GlobalMainForm.h"
#include "shared/IEBrowserFix.h"
#include "shared/Shell.h"
#include "shared/TemporalFiles.h"
#include "shared/Text.h"
#include "tests/unit/TempDir.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <gtk/gtkunixprint.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace Quillmark;
using Gtk::TBrowserForm;
using Shared::TScriptResult;
using Shared::Utf16ToUtf8;
using Shared::Utf8ToUtf16;

namespace {

// Runs the main loop until done() holds. The bound only keeps a broken build from hanging the
// run; nothing is asserted about how long it took.
bool WaitFor(const std::function<bool()>& done, int seconds = 60) {
    // Set by the timer callback once the bound passes. It lives on this frame, and the timer is
    // removed before the frame ends unless it has already fired and removed itself.
    bool expired = false;
    const guint timer = g_timeout_add_seconds(
        seconds,
        [](gpointer data) -> gboolean {
            *static_cast<bool*>(data) = true;
            return G_SOURCE_REMOVE;
        },
        &expired);
    // Each iteration blocks until some source is ready. The timer guarantees there is one even
    // when nothing else happens, so the loop cannot block past the bound.
    while (!done() && !expired) {
        g_main_context_iteration(nullptr, TRUE);
    }
    // After firing, the timer's callback returned G_SOURCE_REMOVE and its id is already gone, so
    // it is removed here only when it never fired.
    if (!expired) {
        g_source_remove(timer);
    }
    // Asked once more rather than returning !expired, so a condition that came true in the same
    // iteration as the timeout still counts as met.
    return done();
}

// The whole file, or nothing when it cannot be read.
std::string FileText(const std::string& path) {
    gchar* contents = nullptr;
    gsize length = 0;
    std::string text;
    // The error is not asked for: a missing or unreadable file and an empty one both give "",
    // which the pollers below read as "not written yet".
    if (g_file_get_contents(path.c_str(), &contents, &length, nullptr)) {
        // Assigned with the length rather than as a C string, so NUL bytes in PDFs and downloaded
        // data are kept.
        text.assign(contents, length);
        g_free(contents);
    }
    return text;
}

// A close request to the window, the way the window manager sends it; true when it was handled.
bool SendDelete(GtkWindow* window) {
    gboolean handled = FALSE;
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    // The GdkWindow must exist, so the window has to be shown first. The event gets its own
    // reference because gdk_event_free drops the one it holds.
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
    // Emitted directly rather than queued, so the form's handlers have run by the time this
    // returns and the caller can check the window at once.
    g_signal_emit_by_name(window, "delete-event", event, &handled);
    gdk_event_free(event);
    return handled;
}

// An answer that notes the threads it is asked for its size and bytes on.
class TThreadNotingStream final : public Shared::TStream {
public:
    // Shared by every instance and read by the test after the transfer. The lock is there because
    // Read and Size are expected to be called off the main thread.
    static inline std::mutex Mutex;
    // Ids of the threads that asked for the size or the bytes. Seek is left out, so only those two
    // calls count.
    static inline std::set<std::thread::id> Threads;

    // Holds size bytes of 'q'. The content does not matter, only the length that the page sees as
    // byteLength.
    explicit TThreadNotingStream(std::size_t size) : FBytes(std::vector<std::uint8_t>(size, 'q')) {}
    std::size_t Read(void* buffer, std::size_t count) override {
        Note();
        return FBytes.Read(buffer, count);
    }
    // The answer is read-only: writes report nothing written, and SetSize is ignored.
    std::size_t Write(const void*, std::size_t) override { return 0; }
    std::int64_t Seek(std::int64_t offset, Shared::TSeekOrigin origin) override {
        return FBytes.Seek(offset, origin);
    }
    std::int64_t Size() const override {
        Note();
        return FBytes.Size();
    }
    void SetSize(std::int64_t) override {}

private:
    static void Note() {
        std::lock_guard lock(Mutex);
        Threads.insert(std::this_thread::get_id());
    }
    Shared::TMemoryStream FBytes;
};

// The publication's pages, served in place of an archive.
std::map<std::u16string, std::string>& Pages() {
    // Keyed by the full URL with the scheme, as the handler rebuilds it. It is a function-level
    // static, so the map outlives each test and the handler installed once per suite can reach it.
    static std::map<std::u16string, std::string> pages;
    return pages;
}

// Every request text that reached the content protocol.
std::vector<std::u16string>& Served() {
    // Each entry keeps its query, so probes can be matched by their "ctx=" text. Only tests that
    // read it clear it.
    static std::vector<std::u16string> served;
    return served;
}

// Stands in for the main form the browser form talks to. File reads are made up, written texts are
// kept in memory, and downloads, reads and close requests are recorded so tests can check what a
// page caused.
class TGuiMainForm : public Shared::TGlobalMainForm {
public:
    // Every URL the navigation hook was asked about, in order, including ordinary page loads.
    std::vector<std::u16string> Downloads;
    // Every path a page asked to read, whether or not it was found.
    std::vector<std::u16string> Reads;
    // Texts written by pages, by path; ReadFile looks here first.
    std::map<std::u16string, std::u16string> Kept;
    int CloseRequests = 0;
    // The caption that dialogs and page windows are expected to take.
    std::u16string Title = u"The Little Book";

    bool IsRuntime() override { return true; }
    // A kept text is returned first, so even "missing.txt" reads back once a page has written it.
    // Otherwise "missing.txt" throws, and any other path gives "text of " plus the path and two
    // non-ASCII characters, which show whether a text survives conversion both ways.
    std::u16string ReadFile(std::u16string_view filePath) override {
        Reads.emplace_back(filePath);
        if (const auto kept = Kept.find(std::u16string(filePath)); kept != Kept.end()) {
            return kept->second;
        }
        if (filePath == u"missing.txt") {
            // The message holds quotes and an accented letter, so the page's exception message
            // shows that both arrived unchanged.
            throw Shared::EScriptError(u"File \"missing.txt\" not found. \u00c9chec");
        }
        return u"text of " + std::u16string(filePath) + u" \u00e9\u65e5";
    }
    bool DoFileExists(std::u16string_view) override { return false; }
    // Texts that pages keep, given back exactly as they were written.
    void WriteFile(std::u16string_view filePath, std::u16string_view contents) override {
        // Assignment overwrites an earlier text at the same path, so a read always gets the last
        // write.
        Kept[std::u16string(filePath)] = contents;
    }
    bool OpenFile(std::u16string_view) override { return false; }
    bool OpenFileWith(std::u16string_view, std::u16string_view) override { return false; }
    bool PlayWavSound(std::u16string_view, bool) override { return false; }
    bool HandleDownloableFiles(std::u16string_view url) override {
        Downloads.emplace_back(url);
        if (url.ends_with(u".fail")) {
            throw Shared::EScriptError(u"Cannot save the file.");
        }
        return url.ends_with(u".zip");
    }
    // Null unless a test sets ShellDouble. Tests set it back to null before their recording shell
    // goes out of scope.
    Shared::IShell* Shell() override { return ShellDouble; }
    Shared::ISoundPlayer* SoundPlayer() override { return nullptr; }
    Shared::IApplicationHost* ApplicationHost() override { return nullptr; }
    const std::vector<std::u16string>& CommandLine() override { return Arguments; }

    Shared::IShell* ShellDouble = nullptr;
    std::u16string Caption() override { return Title; }
    // Only counted, so a page closing the main window leaves the form and its view in place.
    void Close() override { ++CloseRequests; }

    // Index 0 is the program path, so the page sees appParamCount() as 1 and appParamStr(1) as
    // "one".
    std::vector<std::u16string> Arguments{u"/opt/book/reader", u"one"};
};

// The first top-level message dialog that appears is answered with OK; its title and text
// are kept.
struct TDialogWatch {
    // The type of dialog to answer; message dialogs by default.
    std::string TypeName = "GtkMessageDialog";
    // The response given to the dialog that is found; GTK_RESPONSE_OK unless a test sets another.
    int Response = GTK_RESPONSE_OK;
    // The parent the dialog was shown over, kept for checks.
    GtkWindow* TransientFor = nullptr;
    std::string Title;
    std::string Text;
    // True once a dialog was answered. After that the timer stops, so each watch answers a single
    // dialog.
    bool Seen = false;
    // The timer's id while it runs, 0 once it has removed itself.
    guint Source = 0;

    // Polls every 20 ms from the main loop, so it answers only while something iterates that loop,
    // such as the WaitFor inside Eval or Load. A dialog that a script call waits on is therefore
    // answered while the test waits for that call.
    void Start() {
        Source = g_timeout_add(
            20,
            [](gpointer data) -> gboolean {
                auto* watch = static_cast<TDialogWatch*>(data);
                GList* windows = gtk_window_list_toplevels();
                for (GList* item = windows; item; item = item->next) {
                    // The type name must match exactly, so subclasses of the watched type are
                    // passed over. Hidden top-levels that still exist are skipped too.
                    if (watch->TypeName == G_OBJECT_TYPE_NAME(item->data) &&
                        gtk_widget_get_visible(GTK_WIDGET(item->data))) {
                        GtkWindow* dialog = GTK_WINDOW(item->data);
                        watch->TransientFor = gtk_window_get_transient_for(dialog);
                        const char* title = gtk_window_get_title(dialog);
                        watch->Title = title ? title : "";
                        // Only message dialogs have a "text" property; for other types Text stays
                        // empty.
                        if (GTK_IS_MESSAGE_DIALOG(dialog)) {
                            gchar* text = nullptr;
                            // g_object_get hands back a copy of the string, which is freed right
                            // after.
                            g_object_get(dialog, "text", &text, nullptr);
                            watch->Text = text ? text : "";
                            g_free(text);
                        }
                        watch->Seen = true;
                        // Everything is read before answering, because the response can hide or
                        // destroy the dialog.
                        gtk_dialog_response(GTK_DIALOG(dialog), watch->Response);
                        break;
                    }
                }
                g_list_free(windows);
                // Source is cleared because returning G_SOURCE_REMOVE ends the timer, and the
                // destructor must not remove an id that no longer exists.
                if (watch->Seen) {
                    watch->Source = 0;
                    return G_SOURCE_REMOVE;
                }
                return G_SOURCE_CONTINUE;
            },
            this);
    }
    // The timer's callback holds this, so a watch that never saw its dialog removes its timer
    // before it goes away.
    ~TDialogWatch() {
        if (Source) {
            g_source_remove(Source);
        }
    }
};

// Keeps what each opened document held when it was opened.
class TRecordingShell : public Shared::IShell {
public:
    // One document handed to the shell, with its bytes as read at that moment.
    struct TOpened {
        std::u16string Path;
        std::string Contents;
    };
    std::vector<TOpened> Opened;

    bool Open(std::u16string_view path) override {
        // Read at once, so the bytes are kept even after a temporary file has been deleted.
        Opened.push_back({std::u16string(path), FileText(Utf16ToUtf8(path))});
        // Every open reports success, whatever the path.
        return true;
    }
    bool Exec(std::u16string_view, std::u16string_view) override { return false; }
    bool Explore(std::u16string_view) override { return false; }
};

// Answers each showing of the print dialog with the next response, waiting for the dialog to
// be hidden again before it answers the next showing.
struct TPrintDialogAnswers {
    // One response per showing, used in order. Showings beyond the list are left alone.
    std::vector<int> Responses;
    // How many showings have been answered, counting one taken by Instead.
    size_t Answered = 0;
    // Set after each answer and cleared by the first poll that finds no visible print dialog, so
    // one showing is never answered twice.
    bool WaitHidden = false;
    // The manual capabilities of the last dialog answered.
    GtkPrintCapabilities Capabilities{};
    GtkWindow* TransientFor = nullptr;
    // When set, called in place of the first answer.
    std::function<void()> Instead;
    // When set, the dialog is answered only once this has returned true for it.
    std::function<bool(GtkPrintUnixDialog*)> Ready;
    // The timer's id. The callback always continues, so the timer runs until the destructor
    // removes it.
    guint Source = 0;

    void Start() {
        Source = g_timeout_add(
            20,
            [](gpointer data) -> gboolean {
                auto* answers = static_cast<TPrintDialogAnswers*>(data);
                GtkWidget* dialog = nullptr;
                GList* windows = gtk_window_list_toplevels();
                // When several print dialogs exist, the last one in the list is the one looked at.
                for (GList* item = windows; item; item = item->next) {
                    if (GTK_IS_PRINT_UNIX_DIALOG(item->data)) {
                        dialog = GTK_WIDGET(item->data);
                    }
                }
                g_list_free(windows);
                const bool visible = dialog && gtk_widget_get_visible(dialog);
                // While waiting, visibility is copied in: the flag stays set while the dialog is
                // shown and clears once it is hidden or destroyed. Tests wait for Answered to
                // reach the count and for WaitHidden to be false, which means the last answered
                // dialog has gone too.
                if (answers->WaitHidden) {
                    answers->WaitHidden = visible;
                } else if (visible && answers->Answered < answers->Responses.size() &&
                           (!answers->Ready || answers->Ready(GTK_PRINT_UNIX_DIALOG(dialog)))) {
                    // Read before answering, because the response can hide or destroy the dialog.
                    answers->Capabilities = gtk_print_unix_dialog_get_manual_capabilities(
                        GTK_PRINT_UNIX_DIALOG(dialog));
                    answers->TransientFor = gtk_window_get_transient_for(GTK_WINDOW(dialog));
                    answers->WaitHidden = true;
                    // Instead takes the first showing and uses up Responses[0]. Example: with
                    // Responses {APPLY} and Instead set, the first showing runs Instead, Answered
                    // becomes 1, and APPLY is never sent.
                    if (answers->Instead && answers->Answered == 0) {
                        ++answers->Answered;
                        answers->Instead();
                    } else {
                        gtk_dialog_response(GTK_DIALOG(dialog),
                                            answers->Responses[answers->Answered++]);
                    }
                }
                return G_SOURCE_CONTINUE;
            },
            this);
    }
    ~TPrintDialogAnswers() {
        if (Source) {
            g_source_remove(Source);
        }
    }
};

// Each thread the protocol handler ran on. The threads test clears it before its request.
std::set<std::thread::id>& HandlerThreads() {
    static std::set<std::thread::id> threads;
    return threads;
}

class BrowserFormGuiTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The feature values go to a registry of this run only; set before GLib reads it.
        ConfigDir = g_dir_make_tmp("quillmark-gui-XXXXXX", nullptr);
        g_setenv("XDG_CONFIG_HOME", ConfigDir, TRUE);
        // No command-line arguments are passed to GTK.
        gtk_init(nullptr, nullptr);
        // The content protocol as the program sets it up, over the pages above.
        Shared::AsyncPlugProtoStart();
        Protocol = new Shared::TInternetProtocol();
        Protocol->SetProtocol(u"qmp");
        Protocol->SetOnRequestStream([](Shared::TInternetProtocol&, std::u16string_view request,
                                        std::unique_ptr<Shared::TStream>& stream) {
            Served().emplace_back(request);
            std::u16string path(request);
            path = u"qmp:" + path.substr(0, path.find_first_of(u"?#"));
            HandlerThreads().insert(std::this_thread::get_id());
            // A 3 MiB answer (3 << 20 = 3145728 bytes) whose stream notes which threads read it.
            if (path == u"qmp://site/threads.bin") {
                stream = std::make_unique<TThreadNotingStream>(std::size_t{3} << 20);
                return;
            }
            // An unknown path leaves stream unset. The tests expect that to reach the page as a
            // network error, as nothing.txt shows.
            const auto found = Pages().find(path);
            if (found != Pages().end()) {
                auto answer = std::make_unique<Shared::TMemoryStream>();
                answer->Storage().assign(found->second.begin(), found->second.end());
                stream = std::move(answer);
            }
        });
        // Activated only after the handler is set, so no request arrives before there is one.
        Protocol->SetActive(true);
        Pages()[u"qmp://site/index.html"] =
            "<html><head><title>Start page</title></head><body><p id=p>Hello, reader."
            "</p></body></html>";
        Pages()[u"qmp://site/caf\u00e9.html"] =
            "<html><head><meta charset=\"utf-8\"><title>Caf\u00e9</title></head><body>x</body>"
            "</html>";
        Pages()[u"qmp://site/data.txt"] = "the other page's text";
        // The frame is a data: document and so has an opaque origin. It reports whether
        // appReadFile exists there and what a direct POST to the host call path gives. It posts
        // that to the parent, which keeps it in window.frameReport.
        Pages()[u"qmp://site/frames.html"] =
            "<html><body><iframe id=f src=\"data:text/html,<script>"
            "var r=[typeof (window.external && window.external.appReadFile)];"
            "try{var x=new XMLHttpRequest();x.open('POST','qmp://site/.quillmark-host/call/"
            "appIsRuntime',false);x.send('[]');r.push('status '+x.status+' '+x.responseText);}"
            "catch(e){r.push('threw')}"
            "parent.postMessage(r.join('|'),'*');</script>\"></iframe>"
            "<script>window.addEventListener('message',function(e){window.frameReport="
            "e.data;});</script></body></html>";
        Pages()[u"qmp://site/close.html"] = "<html><body>closing</body></html>";
        // Its title differs from the publication title, so a window's title shows which of the two
        // was used.
        Pages()[u"qmp://site/popup.html"] =
            "<html><head><title>Popup's own title</title></head><body style=\"margin:0\">"
            "<p id=p>A small window.</p></body></html>";
        // Its stylesheet and script come through the same protocol by relative URLs, and the
        // script calls the bridge. A single load thus covers pages, styles, scripts and calls.
        Pages()[u"qmp://site/styled.html"] =
            "<html><head><link rel=stylesheet href=\"style.css\"></head><body>"
            "<h1>The Little Book</h1><p>Chapter one: the pages come straight from the archive."
            "</p><p id=r></p><script src=\"page.js\"></script></body></html>";
        Pages()[u"qmp://site/style.css"] =
            "body { background: #336699; color: white; font: 20px sans-serif; margin: 40px; }"
            "h1 { border-bottom: 4px solid #ffcc00; }";
        Pages()[u"qmp://site/page.js"] =
            "document.getElementById('r').textContent = 'Runtime: ' +"
            " window.external.appIsRuntime() + ', ' + window.external.appReadFile('notes.txt');";
        // The first script throws and the second still runs, so both values are set whether or not
        // the error is shown.
        Pages()[u"qmp://site/error.html"] =
            "<html><body><script>window.before = 1; undefinedFunction();</script>"
            "<script>window.after = 2;</script></body></html>";
    }

    // The GPU value is withdrawn first. Then the registry file and its lock are removed, because
    // g_rmdir only removes empty folders and would otherwise leave the configuration folder
    // behind.
    static void TearDownTestSuite() {
        Shared::TIEBrowserFix::Uninitialize();
        const std::string registry = Platform::TRegistryStore::DefaultPath();
        g_remove(registry.c_str());
        g_remove((registry + ".lock").c_str());
        g_rmdir((std::string(ConfigDir) + "/quillmark").c_str());
        g_rmdir(ConfigDir);
        g_free(ConfigDir);
        // Deleted before AsyncPlugProtoEnd, the reverse of the order in which they were set up.
        delete Protocol;
        Shared::AsyncPlugProtoEnd();
    }

    void SetUp() override {
        // Each test's double becomes the active main form for code that reaches it globally.
        // TearDown sets it back to null once the form is gone.
        Shared::ActiveMainForm = &MainForm;
        // The window stays empty and unshown until Create, so a test can change MainForm settings
        // before the form reads them.
        Window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(Window), 640, 480);
    }
    void TearDown() override {
        // The form goes before its window, and page windows go before the main window they were
        // opened from.
        Form.reset();
        TBrowserForm::DestroyPageWindows();
        gtk_widget_destroy(Window);
        Shared::ActiveMainForm = nullptr;
    }

    // show_all realizes the window, which SendDelete, key presses and screen reads need.
    void Create() {
        Form = std::make_unique<TBrowserForm>(GTK_WINDOW(Window), MainForm);
        gtk_container_add(GTK_CONTAINER(Window), Form->Widget());
        gtk_widget_show_all(Window);
    }

    // A new form in a new main window, for settings that a form reads when it is made.
    void Recreate() {
        // Leaves Form null and the new window empty, so the next Load builds a form that reads the
        // current MainForm settings. Tests that do not load call Create themselves.
        Form.reset();
        gtk_widget_destroy(Window);
        Window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(Window), 640, 480);
    }

    // Builds the form on first use and waits for WEBKIT_LOAD_FINISHED. WebKit also sends that
    // after a failed load, so Load returns either way.
    void Load(const std::u16string& url) {
        if (!Form) {
            Create();
        }
        bool finished = false;
        // Connected before Navigate, so a finish that arrives during the first iteration is not
        // missed.
        const gulong handler =
            g_signal_connect(Form->WebBrowser(), "load-changed",
                             G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                                 if (event == WEBKIT_LOAD_FINISHED) {
                                     *static_cast<bool*>(data) = true;
                                 }
                             }),
                             &finished);
        Form->Navigate(url);
        // A fatal failure here leaves only Load; the calling test's next lines still run.
        ASSERT_TRUE(WaitFor([&] { return finished; }));
        g_signal_handler_disconnect(Form->WebBrowser(), handler);
    }

public:
    // The value of a script as text (JSON for what is no text); "error: ..." when it threw.
    static std::string Eval(WebKitWebView* view, const std::string& script) {
        struct TState {
            bool Done = false;
            std::string Result;
        } state;
        // A length of -1 takes the script as NUL-terminated. No world name is given, so the script
        // runs alongside the page's own scripts.
        webkit_web_view_evaluate_javascript(
            view, script.c_str(), -1, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* s = static_cast<TState*>(data);
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(
                    WEBKIT_WEB_VIEW(source), result, &error);
                if (!value) {
                    s->Result = std::string("error: ") + (error ? error->message : "");
                    g_clear_error(&error);
                } else {
                    // A string value is returned as it is; other values go through JSON, so "1 +
                    // 1" gives "2" and true gives "true". When no JSON text comes back,
                    // "undefined" is used. Scripts below end in "; 0" so that their value is a
                    // plain number.
                    char* text = jsc_value_is_string(value) ? jsc_value_to_string(value)
                                                            : jsc_value_to_json(value, 0);
                    s->Result = text ? text : "undefined";
                    g_free(text);
                    g_object_unref(value);
                }
                s->Done = true;
            },
            &state);
        WaitFor([&] { return state.Done; });
        return state.Result;
    }

protected:
    // Shorthand for the main view; popups use the static form with their own view.
    std::string Eval(const std::string& script) { return Eval(Form->WebBrowser(), script); }

    // Made in SetUpTestSuite and deleted in TearDownTestSuite, so one handler serves every test.
    static inline Shared::TInternetProtocol* Protocol = nullptr;
    // A GLib-owned string, freed in TearDownTestSuite.
    static inline gchar* ConfigDir = nullptr;
    TGuiMainForm MainForm;
    GtkWidget* Window = nullptr;
    // Null until Create or Load; reset by Recreate and TearDown.
    std::unique_ptr<TBrowserForm> Form;
};

TEST_F(BrowserFormGuiTest, PageLoadsThroughTheSchemeAndNonAsciiNamesArrive) {
    Load(u"qmp://site/index.html");
    EXPECT_EQ(Eval("document.title"), "Start page");
    // The page's name has a non-ASCII letter. Its request must match the UTF-16 key "café" in
    // Pages(), and its UTF-8 title must come back intact.
    Load(u"qmp://site/caf\u00e9.html");
    EXPECT_EQ(Eval("document.title"), "Caf\u00e9");
}

TEST_F(BrowserFormGuiTest, FetchAndXhrBetweenPages) {
    Load(u"qmp://site/index.html");
    EXPECT_EQ(Eval("var x = new XMLHttpRequest(); x.open('GET', 'data.txt', false); x.send();"
                   "x.status + ' ' + x.responseText"),
              "200 the other page's text");
    // The fetch settles later. The script returns 0 at once, and the result is polled through
    // window.fetched, which stays undefined until then.
    Eval("fetch('data.txt').then(r => r.text()).then(t => { window.fetched = t; },"
         " e => { window.fetched = 'failed ' + e; }); 0");
    std::string fetched;
    WaitFor([&] {
        fetched = Eval("window.fetched === undefined ? '' : window.fetched");
        return !fetched.empty();
    });
    EXPECT_EQ(fetched, "the other page's text");
    // A refused request is an error of the engine, not an empty page.
    EXPECT_EQ(Eval("var y = new XMLHttpRequest(); y.open('GET', 'nothing.txt', false);"
                   "try { y.send(); 'status ' + y.status } catch (e) { e.name }"),
              "NetworkError");
}

// The handler runs on the user-interface thread; the answer is asked for its size and read
// elsewhere, so that a large entry does not hold up the window.
TEST_F(BrowserFormGuiTest, AnswersAreReadOffTheUserInterfaceThread) {
    Load(u"qmp://site/index.html");
    // Both records are cleared after the page has loaded, so only the threads.bin request counts.
    HandlerThreads().clear();
    {
        std::lock_guard lock(TThreadNotingStream::Mutex);
        TThreadNotingStream::Threads.clear();
    }
    Eval("fetch('threads.bin').then(r => r.arrayBuffer()).then(b => { window.got = b.byteLength; },"
         " e => { window.got = 'failed ' + e; }); 0");
    std::string got;
    WaitFor([&] {
        got = Eval("window.got === undefined ? '' : String(window.got)");
        return !got.empty();
    });
    // All 3 << 20 = 3145728 bytes must arrive.
    EXPECT_EQ(got, std::to_string(3 << 20));
    // The handler ran on this thread only.
    EXPECT_EQ(HandlerThreads(), std::set<std::thread::id>{std::this_thread::get_id()});
    std::lock_guard lock(TThreadNotingStream::Mutex);
    EXPECT_FALSE(TThreadNotingStream::Threads.empty());
    // The stream was asked at least once, and never from this thread.
    EXPECT_EQ(TThreadNotingStream::Threads.count(std::this_thread::get_id()), 0u);
}

TEST_F(BrowserFormGuiTest, ExternalFunctionsAnswerSynchronously) {
    Load(u"qmp://site/index.html");
    struct TCase {
        const char* Script;
        const char* Expected;
    };
    // The cases show that names on window.external match regardless of case, and that appIsRuntime
    // equals 1 even without a call. They also show that the EScriptError thrown for missing.txt
    // becomes a JavaScript exception with the same message, that unknown names throw, and that
    // assigning to window.external leaves it in place.
    const TCase cases[] = {
        {"window.external.appReadFile('notes.txt')", "text of notes.txt \u00e9\u65e5"},
        {"window.external.APPREADFILE('notes.txt')", "text of notes.txt \u00e9\u65e5"},
        {"String(window.external.appIsRuntime == 1)", "true"},
        {"String(window.external.appIsRuntime())", "1"},
        {"String(window.external.appParamCount())", "1"},
        {"window.external.appParamStr(1)", "one"},
        {"try { window.external.appReadFile('missing.txt'); 'no' } catch (e) { e.message }",
         "File \"missing.txt\" not found. \u00c9chec"},
        {"try { window.external.appNothing(); 'no' } catch (e) { 'threw' }", "threw"},
        {"try { window.external = 1; } catch (e) {} typeof window.external.appReadFile",
         "function"},
        {"String('appreadfile' in window.external)", "true"},
    };
    for (const auto& c : cases) {
        // The script is printed with a failure, so the failing case is named.
        EXPECT_EQ(Eval(c.Script), c.Expected) << c.Script;
    }
}

// Texts of every kind cross the bridge both ways unchanged, short ones inside the call and
// long ones in pieces: empty, NUL, non-ASCII, pairs and lone surrogates (also where a piece
// ends), a byte-order mark first, at and past the length that goes inside a call, and several
// long arguments in one call.
TEST_F(BrowserFormGuiTest, TextsCrossTheBridgeUnchanged) {
    Load(u"qmp://site/index.html");
    // Each text goes through SayHello, which is expected to answer "Hello " + text + "!". It also
    // goes through appWriteFile and appReadFile, which store and return it via the double's Kept
    // map. 'x'.repeat(piece - 1) puts a surrogate pair at offsets 2097151 and 2097152, straddling
    // the end of the first piece. The final appParamStr call shows that a short call still works
    // after the long ones.
    const std::string report = Eval(R"(
        var piece = 2097152, inline = 65536;
        var texts = [
            '', 'a\u0000b', '\u00e9\u65e5\ud83d\ude00', '\ud800', '\udc00x', '\ufeffmark',
            'x'.repeat(inline), 'x'.repeat(inline + 1), '\u0000'.repeat(inline + 3),
            'x'.repeat(piece - 1) + '\ud83d\ude00' + 'y',
            'a'.repeat(piece + 7) + '\udc00' + 'b'.repeat(9) + '\ud800',
            '\ud800' + '\u65e5\u672c'.repeat(piece),
            '\ufeff' + '\u00e9'.repeat(piece * 2 + 3)
        ];
        var ext = window.external, failed = [];
        texts.forEach(function (text, i) {
            if (ext.SayHello(text) !== 'Hello ' + text + '!') failed.push('hello ' + i);
            ext.appWriteFile('kept', text);
            if (ext.appReadFile('kept') !== text) failed.push('kept ' + i);
        });
        var name = 'n'.repeat(inline + 9), body = texts[10];
        ext.appWriteFile(name, body);
        if (ext.appReadFile(name) !== body) failed.push('two long arguments');
        if (String(ext.appParamStr(1)) !== 'one') failed.push('a short call after them');
        failed.length ? failed.join(', ') : 'all unchanged'
    )");
    EXPECT_EQ(report, "all unchanged");
}

// The calls go through the web process module, which leaves nothing on the page's window; a
// call kept by a page is refused once its frame shows another document, and a sandboxed frame
// of the publication (an opaque origin) gets no native call at all.
TEST_F(BrowserFormGuiTest, ModuleCarriesCallsOfThePublicationsFramesOnly) {
    const Platform::TBridgeSocket* socket = Gtk::TBrowserEngine::Instance().BridgeSocket();
    // The bridge socket counts requests, so a single call can be seen as exactly one request.
    ASSERT_NE(socket, nullptr);
    Pages()[u"qmp://site/child.html"] =
        "<html><body><script>parent.postMessage('child ' +"
        " String(window.external.appIsRuntime()), '*');</script></body></html>";
    Pages()[u"qmp://site/sandboxed.html"] =
        "<html><body><script>var r; try { r = String(window.external.appIsRuntime()); }"
        " catch (e) { r = 'threw'; } parent.postMessage('sandboxed ' + r, '*');"
        "</script></body></html>";
    Pages()[u"qmp://site/parent.html"] =
        "<html><body><script>window.reports = [];"
        "window.addEventListener('message', function (e) { reports.push(e.data); });</script>"
        "<iframe id=f src=\"child.html\"></iframe>"
        "<iframe sandbox=\"allow-scripts\" src=\"sandboxed.html\"></iframe></body></html>";
    Load(u"qmp://site/parent.html");
    // Both frames report through postMessage. Sorting makes the order in which they arrive
    // irrelevant.
    ASSERT_TRUE(WaitFor([&] { return Eval("String(reports.length)") == "2"; }));
    EXPECT_EQ(Eval("reports.sort().join(', ')"), "child 1, sandboxed threw");

    const std::size_t before = socket->RequestsHandled();
    EXPECT_EQ(Eval("String(window.external.appIsRuntime())"), "1");
    EXPECT_EQ(socket->RequestsHandled(), before + 1);
    // No global on the page's window has "quillmark" in its name, so the bridge leaves nothing
    // visible there.
    EXPECT_EQ(Eval("Object.getOwnPropertyNames(window).filter(function (n) {"
                   " return /quillmark/i.test(n); }).join() || 'none'"),
              "none");

    // kept is the child frame's function, taken while child.html is in the frame and called again
    // after the frame has moved to about:blank.
    Eval("window.kept = document.getElementById('f').contentWindow.external.appIsRuntime; 0");
    EXPECT_EQ(Eval("String(kept())"), "1");
    Eval("document.getElementById('f').src = 'about:blank'; 0");
    ASSERT_TRUE(WaitFor([&] {
        return Eval("document.getElementById('f').contentWindow.location.href") == "about:blank";
    }));
    EXPECT_EQ(Eval("try { String(kept()) } catch (e) { 'threw: ' + e.message }"),
              "threw: This document may not call the program.");
    // Erased because Pages() outlives the test.
    for (const char* name : {"child.html", "sandboxed.html", "parent.html"}) {
        Pages().erase(Utf8ToUtf16(std::string("qmp://site/") + name));
    }
}

TEST_F(BrowserFormGuiTest, OtherOriginsGetNoBridge) {
    Load(u"qmp://site/frames.html");
    std::string report;
    WaitFor([&] {
        report = Eval("window.frameReport || ''");
        return !report.empty();
    });
    // The first field of the report is the typeof check in the data: frame; "undefined" means that
    // frame has no appReadFile.
    EXPECT_EQ(report.substr(0, report.find('|')), "undefined");
    EXPECT_EQ(report.find("status 200"), std::string::npos) << report;
    // Printed for the log only, since the exact outcome text depends on the engine.
    std::cout << "data: frame: " << report << "\n";

    // An http: document in the view: no window.external, and a call it makes is refused.
    webkit_web_view_load_html(Form->WebBrowser(), "<html><body>web</body></html>",
                              "http://example.invalid/");
    // The http: base URI gives the loaded document that origin. The wait ends once it is complete.
    ASSERT_TRUE(WaitFor(
        [&] { return Eval("location.protocol + document.readyState") == "http:complete"; }));
    // WebKit's own window.external stays; it has none of the program's functions.
    EXPECT_EQ(Eval("typeof (window.external && window.external.appReadFile)"), "undefined");
    // The POST goes straight to the host's call path with a JSON argument list. Its answer must
    // not carry ReadFile's text.
    const std::string answer =
        Eval("try { var x = new XMLHttpRequest(); x.open('POST',"
             " 'qmp://site/.quillmark-host/call/appReadFile', false); x.send('[\"a\"]');"
             " 'status ' + x.status + ' ' + x.responseText } catch (e) { 'threw' }");
    EXPECT_EQ(answer.find("text of"), std::string::npos) << answer;
    std::cout << "http: page: " << answer << "\n";
    // The double recorded no read at all, so neither attempt reached ReadFile.
    EXPECT_TRUE(MainForm.Reads.empty());
}

TEST_F(BrowserFormGuiTest, AlertIsCaptionedWithThePublicationTitle) {
    Load(u"qmp://site/index.html");
    TDialogWatch watch;
    watch.Start();
    // alert holds the evaluation. The watch answers it from its timer while Eval waits, and the
    // script then returns "after".
    Eval("alert('Saved.'); 'after'");
    // Checked right after Eval, because the answer had to come before Eval could return.
    ASSERT_TRUE(watch.Seen);
    EXPECT_EQ(watch.Title, "The Little Book");
    EXPECT_EQ(watch.Text, "Saved.");
}

TEST_F(BrowserFormGuiTest, ConfirmAndPromptAnswerThePage) {
    Load(u"qmp://site/index.html");
    struct TCase {
        const char* Script;
        int Response;
        const char* Expected;
    };
    // prompt with OK returns its default 'Ada' because the watch never edits the entry; Cancel
    // gives null.
    const TCase cases[] = {
        {"String(confirm('Leave?'))", GTK_RESPONSE_OK, "true"},
        {"String(confirm('Leave?'))", GTK_RESPONSE_CANCEL, "false"},
        {"String(prompt('Name?', 'Ada'))", GTK_RESPONSE_OK, "Ada"},
        {"String(prompt('Name?', 'Ada'))", GTK_RESPONSE_CANCEL, "null"},
    };
    for (const auto& c : cases) {
        // A fresh watch for each case, since each watch answers only one dialog.
        TDialogWatch watch;
        watch.Response = c.Response;
        watch.Start();
        EXPECT_EQ(Eval(c.Script), c.Expected) << c.Script << " " << c.Response;
        EXPECT_TRUE(watch.Seen);
        EXPECT_EQ(watch.Title, "The Little Book");
    }
}

TEST_F(BrowserFormGuiTest, NavigationHookCancelsDownloadsAndShowsFailures) {
    Load(u"qmp://site/index.html");
    Eval("location.href = 'files/book.zip'; 0");
    // There are at least two entries because the index.html load went through the hook too; the
    // last one is the zip.
    WaitFor([&] { return MainForm.Downloads.size() >= 2; });
    ASSERT_GE(MainForm.Downloads.size(), 2u);
    EXPECT_EQ(MainForm.Downloads.back(), u"qmp://site/files/book.zip");
    // The hook's true answer left the view on the same page, with its content intact.
    EXPECT_STREQ(webkit_web_view_get_uri(Form->WebBrowser()), "qmp://site/index.html");
    EXPECT_EQ(Eval("document.getElementById('p').textContent"), "Hello, reader.");
    // The name reaches the hook with the ü decoded, not percent-encoded.
    Eval("location.href = 'files/b\u00fccher.zip'; 0");
    ASSERT_TRUE(WaitFor([&] { return MainForm.Downloads.back() != u"qmp://site/files/book.zip"; }));
    EXPECT_EQ(MainForm.Downloads.back(), u"qmp://site/files/b\u00fccher.zip");
    EXPECT_STREQ(webkit_web_view_get_uri(Form->WebBrowser()), "qmp://site/index.html");

    std::vector<std::u16string> errors;
    // ShowError is a static, replaced by a recorder for this load and put back afterwards.
    auto previous = TBrowserForm::ShowError;
    TBrowserForm::ShowError = [&](std::u16string_view message) { errors.emplace_back(message); };
    // The query makes the URL end in ".fail", so the hook throws. The error is shown once, and the
    // load still goes on to data.txt because the handler strips the query.
    Load(u"qmp://site/data.txt?x.fail");
    TBrowserForm::ShowError = previous;
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], u"Cannot save the file.");
    EXPECT_STREQ(webkit_web_view_get_uri(Form->WebBrowser()), "qmp://site/data.txt?x.fail");
}

TEST_F(BrowserFormGuiTest, AppCanCloseResults) {
    Create();
    // Before any page exists the answer is None. With a page but no appCanClose function it is
    // Failed.
    EXPECT_EQ(Form->AppCanClose(), TScriptResult::None());
    Load(u"qmp://site/index.html");
    EXPECT_EQ(Form->AppCanClose().Kind, Shared::TScriptResultKind::Failed);
    struct TCase {
        const char* Body;
        TScriptResult Expected;
    };
    // "return arg + 5" giving Number(5) means the argument passed adds as zero.
    const TCase cases[] = {
        {"return true;", TScriptResult::Bool(true)},  {"return -1;", TScriptResult::Number(-1)},
        {"return 'no';", TScriptResult::Text(u"no")}, {"return null;", TScriptResult::None()},
        {"return;", TScriptResult::None()},           {"return arg + 5;", TScriptResult::Number(5)},
    };
    for (const auto& c : cases) {
        Eval(std::string("window.appCanClose = function (arg) {") + c.Body + "}; 0");
        EXPECT_EQ(Form->AppCanClose(), c.Expected) << c.Body;
    }
    // A thrown error also counts as Failed, and its message is carried in TextValue.
    Eval("window.appCanClose = function () { throw new Error('no way'); }; 0");
    const auto thrown = Form->AppCanClose();
    EXPECT_EQ(thrown.Kind, Shared::TScriptResultKind::Failed);
    EXPECT_NE(thrown.TextValue.find(u"no way"), std::u16string::npos);
    // A page asking the program while it is asked still gets its answer.
    Eval("window.appCanClose = function () { return window.external.appIsRuntime() == 1; }; 0");
    // Here the function calls back into the program while AppCanClose is still waiting for it.
    EXPECT_EQ(Form->AppCanClose(), TScriptResult::Bool(true));
}

// True once the popup has a view showing popup.html fully loaded. It is false while the view is
// missing.
bool PopupReady(TBrowserForm* popup) {
    return popup->WebBrowser() &&
           BrowserFormGuiTest::Eval(popup->WebBrowser(),
                                    "location.href + ' ' + document.readyState") ==
               "qmp://site/popup.html complete";
}

// The view's allocated size once the window is on screen.
std::pair<int, int> ViewSize(TBrowserForm* form) {
    // Waits until the width passes one pixel, which is taken as the sign that the view has its
    // real allocation.
    WaitFor([&] { return gtk_widget_get_allocated_width(GTK_WIDGET(form->WebBrowser())) > 1; });
    return {gtk_widget_get_allocated_width(GTK_WIDGET(form->WebBrowser())),
            gtk_widget_get_allocated_height(GTK_WIDGET(form->WebBrowser()))};
}

TEST_F(BrowserFormGuiTest, WindowOpenMakesFurtherBrowserWindows) {
    Load(u"qmp://site/index.html");
    Eval("window.open('popup.html'); 0");
    ASSERT_TRUE(WaitFor([] { return TBrowserForm::PageWindowCount() == 1; }));
    TBrowserForm* popup = TBrowserForm::PageWindow(0);
    WaitFor([&] { return gtk_widget_get_visible(GTK_WIDGET(popup->Window())); });
    // The title is the publication's caption, not the popup's own <title>.
    EXPECT_STREQ(gtk_window_get_title(popup->Window()), "The Little Book");
    // Without features, the popup's view is expected to be 411 by 302 and its window resizable.
    EXPECT_EQ(ViewSize(popup), std::make_pair(411, 302));
    EXPECT_TRUE(gtk_window_get_resizable(popup->Window()));
    WaitFor([&] { return PopupReady(popup); });
    EXPECT_EQ(Eval(popup->WebBrowser(), "document.getElementById('p').textContent"),
              "A small window.");
    // The new page is one of the publication's: it has the bridge too.
    EXPECT_EQ(Eval(popup->WebBrowser(), "String(window.external.appIsRuntime())"), "1");

    // With width, height and resizable=no, the view gets exactly 320 by 240, and the window is
    // fixed and hinted as a dialog.
    Eval("window.open('popup.html', 'fixed', 'width=320,height=240,resizable=no'); 0");
    ASSERT_TRUE(WaitFor([] { return TBrowserForm::PageWindowCount() == 2; }));
    // PageWindow indexes follow the order in which the windows were opened.
    TBrowserForm* fixed = TBrowserForm::PageWindow(1);
    WaitFor([&] { return gtk_widget_get_visible(GTK_WIDGET(fixed->Window())); });
    EXPECT_EQ(ViewSize(fixed), std::make_pair(320, 240));
    EXPECT_FALSE(gtk_window_get_resizable(fixed->Window()));
    EXPECT_EQ(gtk_window_get_type_hint(fixed->Window()), GDK_WINDOW_TYPE_HINT_DIALOG);
}

TEST_F(BrowserFormGuiTest, ScriptClosesItsOwnWindowOnce) {
    Load(u"qmp://site/index.html");
    Eval("window.open('popup.html'); 0");
    ASSERT_TRUE(WaitFor([] { return TBrowserForm::PageWindowCount() == 1; }));
    TBrowserForm* popup = TBrowserForm::PageWindow(0);
    WaitFor([&] { return PopupReady(popup); });
    Eval(popup->WebBrowser(), "window.close(); 0");
    // The window is hidden at once, while its view is released only after the closing script has
    // returned.
    ASSERT_TRUE(WaitFor([&] { return popup->HasBeenClosed(); }));
    EXPECT_TRUE(popup->ClosedByScript());
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(popup->Window())));
    // The view goes once the closing script has returned.
    WaitFor([&] { return popup->WebBrowser() == nullptr; });
    EXPECT_EQ(popup->WebBrowser(), nullptr);
    // A page window closing itself never asks the main form.
    EXPECT_EQ(MainForm.CloseRequests, 0);
}

TEST_F(BrowserFormGuiTest, UserCloseOfAPageWindowDestroysItsViewAtOnce) {
    Load(u"qmp://site/index.html");
    Eval("window.open('popup.html'); 0");
    ASSERT_TRUE(WaitFor([] { return TBrowserForm::PageWindowCount() == 1; }));
    TBrowserForm* popup = TBrowserForm::PageWindow(0);
    WaitFor([&] { return gtk_widget_get_visible(GTK_WIDGET(popup->Window())); });
    // The form handles the close request, so GTK's default destruction does not run. Unlike after
    // a script's close, the view is already gone when SendDelete returns.
    EXPECT_TRUE(SendDelete(popup->Window()));
    EXPECT_TRUE(popup->HasBeenClosed());
    EXPECT_FALSE(popup->ClosedByScript());
    EXPECT_EQ(popup->WebBrowser(), nullptr);
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(popup->Window())));
}

TEST_F(BrowserFormGuiTest, MainPageClosingItsWindowAsksTheMainWindow) {
    Load(u"qmp://site/index.html");
    Load(u"qmp://site/close.html");
    // The main page's window.close is passed on to MainForm.Close. The form stays open with its
    // view, and a second close is counted again.
    Eval("window.close(); 0");
    ASSERT_TRUE(WaitFor([&] { return MainForm.CloseRequests == 1; }));
    EXPECT_FALSE(Form->HasBeenClosed());
    EXPECT_NE(Form->WebBrowser(), nullptr);
    Eval("window.close(); 0");
    ASSERT_TRUE(WaitFor([&] { return MainForm.CloseRequests == 2; }));
}

TEST_F(BrowserFormGuiTest, KeysReachTheHandlerButCtrlYNever) {
    Load(u"qmp://site/index.html");
    Eval("window.keys = []; document.addEventListener('keydown', function (e) {"
         " window.keys.push((e.ctrlKey ? 'C' : '') + (e.shiftKey ? 'S' : '') + e.key); }); 0");
    std::vector<std::pair<unsigned, unsigned>> keys;
    // The handler gets keys as upper-case letters or codes such as 27 for Escape, with the shift
    // state. Setting key to 0 keeps the key from the page.
    Form->OnKeyDown = [&](unsigned& key, unsigned shift) {
        keys.emplace_back(key, shift);
        if (key == 'Q') {
            key = 0; // swallowed by the handler
        }
    };
    // Builds a key event on the main window with the default keyboard as its device, focuses the
    // view and emits the event directly. The handler has therefore run when press returns.
    auto press = [&](guint keyval, guint state) {
        GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
        event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(Window)));
        event->key.keyval = keyval;
        event->key.state = state;
        event->key.time = GDK_CURRENT_TIME;
        gdk_event_set_device(
            event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
        gtk_widget_grab_focus(GTK_WIDGET(Form->WebBrowser()));
        gboolean handled = FALSE;
        g_signal_emit_by_name(Form->WebBrowser(), "key-press-event", event, &handled);
        gdk_event_free(event);
    };
    // Ctrl+Y reaches neither the handler nor the page. q reaches the handler but is swallowed.
    // Ctrl+Shift+Y passes both and is seen by the page as "CSy".
    press(GDK_KEY_y, GDK_CONTROL_MASK);
    press(GDK_KEY_q, 0);
    press(GDK_KEY_Escape, 0);
    press(GDK_KEY_y, GDK_CONTROL_MASK | GDK_SHIFT_MASK);
    press(GDK_KEY_b, 0);
    using Gtk::ssCtrl;
    using Gtk::ssShift;
    EXPECT_EQ(keys, (std::vector<std::pair<unsigned, unsigned>>{{unsigned('Q'), 0u},
                                                                {27u, 0u},
                                                                {unsigned('Y'), ssCtrl | ssShift},
                                                                {unsigned('B'), 0u}}));
    // The page sees what the handlers let through, and never Ctrl+Y.
    std::string seen;
    // b is pressed last, so once it shows in the page, every earlier key that got through has
    // shown too.
    WaitFor([&] {
        seen = Eval("window.keys.join(',')");
        return seen.find('b') != std::string::npos;
    });
    EXPECT_EQ(seen, "Escape,CSy,b");
}

TEST_F(BrowserFormGuiTest, NoContextMenuAndNoDrops) {
    Load(u"qmp://site/index.html");
    // No drop target list means the view accepts no drops.
    EXPECT_EQ(gtk_drag_dest_get_target_list(GTK_WIDGET(Form->WebBrowser())), nullptr);
    WebKitContextMenu* menu = webkit_context_menu_new();
    GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
    gboolean handled = FALSE;
    // The signal is emitted with an empty menu. Handled being true means the form kept the menu
    // from being shown.
    g_signal_emit_by_name(Form->WebBrowser(), "context-menu", menu, event, nullptr, &handled);
    gdk_event_free(event);
    g_object_unref(menu);
    EXPECT_TRUE(handled);
}

TEST_F(BrowserFormGuiTest, TextSelectionFollowsAllowCopyText) {
    for (const bool allow : {false, true}) {
        MainForm.AllowUserCopyText = allow;
        // The setting is read when the form is made, hence a new form in each round.
        Recreate();
        Load(u"qmp://site/index.html");
        const std::string select =
            Eval("getComputedStyle(document.getElementById('p')).webkitUserSelect");
        // User selection is none only when copying is not allowed, and selecting the whole body
        // then yields no text.
        EXPECT_EQ(select == "none", !allow) << select;
        Eval("getSelection().selectAllChildren(document.body); 0");
        const std::string selected = Eval("String(getSelection())");
        EXPECT_EQ(selected.find("Hello") != std::string::npos, allow) << selected;
    }
}

TEST_F(BrowserFormGuiTest, ScriptErrorsAreHiddenUnlessAsked) {
    MainForm.HideJavaScriptError = true;
    Load(u"qmp://site/error.html");
    // "12" shows that the error did not stop the second script.
    EXPECT_EQ(Eval("String(window.before) + String(window.after)"), "12");
    // Nothing was shown: no dialog is open now.
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next) {
        EXPECT_FALSE(GTK_IS_MESSAGE_DIALOG(item->data) &&
                     gtk_widget_get_visible(GTK_WIDGET(item->data)));
    }
    g_list_free(windows);

    MainForm.HideJavaScriptError = false;
    Recreate();
    // The watch is started before the load because the error dialog appears during it.
    TDialogWatch watch;
    watch.Start();
    Load(u"qmp://site/error.html");
    ASSERT_TRUE(WaitFor([&] { return watch.Seen; }));
    EXPECT_EQ(watch.Title, "The Little Book");
    // The dialog names the failing function and the page's URL.
    EXPECT_NE(watch.Text.find("undefinedFunction"), std::string::npos) << watch.Text;
    EXPECT_NE(watch.Text.find("qmp://site/error.html"), std::string::npos) << watch.Text;
    EXPECT_EQ(Eval("String(window.before) + String(window.after)"), "12");
}

TEST_F(BrowserFormGuiTest, WebFindOpensTheFindBarOfTheCallingWindow) {
    Load(u"qmp://site/index.html");
    // webFind is called from the main page, so the find bar is expected in the main window with
    // its search entry focused.
    Eval("window.external.webFind(); 0");
    bool shown = false;
    WaitFor([&] {
        GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(Window));
        shown = focus && GTK_IS_SEARCH_ENTRY(focus) && gtk_widget_is_visible(focus);
        return shown;
    });
    EXPECT_TRUE(shown);
    GtkWidget* entry = gtk_window_get_focus(GTK_WINDOW(Window));
    // Setting the entry's text starts a search; "reader" occurs once in index.html.
    gtk_entry_set_text(GTK_ENTRY(entry), "reader");
    WebKitFindController* find = webkit_web_view_get_find_controller(Form->WebBrowser());
    guint matches = 0;
    // matches stays 0 until found-text reports a count.
    const gulong handler = g_signal_connect(
        find, "found-text", G_CALLBACK(+[](WebKitFindController*, guint count, gpointer data) {
            *static_cast<guint*>(data) = count;
        }),
        &matches);
    WaitFor([&] { return matches > 0; });
    g_signal_handler_disconnect(find, handler);
    EXPECT_EQ(matches, 1u);
}

TEST_F(BrowserFormGuiTest, WebPreviewOpensThePrintDialogOverTheCallingWindow) {
    Load(u"qmp://site/index.html");
    TRecordingShell shell;
    MainForm.ShellDouble = &shell;
    TPrintDialogAnswers answers;
    answers.Responses = {GTK_RESPONSE_CANCEL};
    answers.Start();
    // The call returns before the dialog opens, so the page is not held while it is shown.
    EXPECT_EQ(Eval("String(window.external.webPreview())"), "undefined");
    ASSERT_TRUE(WaitFor([&] { return answers.Answered == 1 && !answers.WaitHidden; }));
    // The dialog is parented on the main window, whose page made the call.
    EXPECT_EQ(answers.TransientFor, GTK_WINDOW(Window));
    // Preview and page setup are among the dialog's manual capabilities.
    EXPECT_TRUE(answers.Capabilities & GTK_PRINT_CAPABILITY_PREVIEW);
    EXPECT_TRUE(answers.Capabilities & GTK_PRINT_CAPABILITY_PAGE_SET);
    // The dialog was cancelled, so no document was handed to the shell.
    EXPECT_TRUE(shell.Opened.empty());
    MainForm.ShellDouble = nullptr;
}

TEST_F(BrowserFormGuiTest, PrintPreviewOpensAPrivatePdfAndTheDialogComesBack) {
    Load(u"qmp://site/index.html");
    TRecordingShell shell;
    MainForm.ShellDouble = &shell;
    auto temporalFiles = std::make_unique<Shared::TTemporalFiles>();
    // A temporary-file list is installed as the program's for this test, so the preview's file is
    // registered where the test can see it.
    Shared::AppTemporalFiles = temporalFiles.get();
    TPrintDialogAnswers answers;
    // GTK_RESPONSE_APPLY is the print dialog's preview answer. After the preview the dialog comes
    // back, and the cancel closes it.
    answers.Responses = {GTK_RESPONSE_APPLY, GTK_RESPONSE_CANCEL};
    answers.Start();
    Eval("window.external.webPreview(); 0");
    // The second answer only goes to the dialog shown again after the preview.
    ASSERT_TRUE(WaitFor([&] { return answers.Answered == 2 && !answers.WaitHidden; }));
    Shared::AppTemporalFiles = nullptr;
    MainForm.ShellDouble = nullptr;

    ASSERT_EQ(shell.Opened.size(), 1u);
    const auto& opened = shell.Opened[0];
    // The bytes read when the shell was asked to open the file start with the PDF header.
    EXPECT_TRUE(opened.Contents.starts_with("%PDF")) << opened.Contents.substr(0, 16);
    EXPECT_GT(opened.Contents.size(), 100u);
    const std::string fileName = Utf16ToUtf8(opened.Path);
    GStatBuf info;
    ASSERT_EQ(g_stat(fileName.c_str(), &info), 0);
    // The file is readable and writable by its owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(temporalFiles->Contains(opened.Path));
    // Destroying the list deletes the files it holds, so the PDF is gone afterwards.
    temporalFiles.reset();
    EXPECT_FALSE(g_file_test(fileName.c_str(), G_FILE_TEST_EXISTS));
}

TEST_F(BrowserFormGuiTest, PrintSendsThePageWithTheChosenSettings) {
    Load(u"qmp://site/index.html");
    TRecordingShell shell;
    MainForm.ShellDouble = &shell;
    gchar* folder = g_dir_make_tmp("quillmark-print-XXXXXX", nullptr);
    ASSERT_NE(folder, nullptr);
    const std::string output = std::string(folder) + "/printed.pdf";
    gchar* uri = g_filename_to_uri(output.c_str(), nullptr, nullptr);
    bool settingsGiven = false;
    TPrintDialogAnswers answers;
    answers.Responses = {GTK_RESPONSE_OK};
    // The reader picks the file printer and names the file; the print goes there.
    answers.Ready = [&](GtkPrintUnixDialog* dialog) {
        // Ready sets the settings on its first call only: the file printer by its GTK-translated
        // name, the output URI and PDF. It then answers only once the dialog has a printer
        // selected, since printers can show up after the dialog does.
        if (!settingsGiven) {
            GtkPrintSettings* settings = gtk_print_settings_new();
            gtk_print_settings_set_printer(settings, g_dgettext("gtk30", "Print to File"));
            gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
            gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
            gtk_print_unix_dialog_set_settings(dialog, settings);
            g_object_unref(settings);
            settingsGiven = true;
        }
        return gtk_print_unix_dialog_get_selected_printer(dialog) != nullptr;
    };
    answers.Start();
    Eval("window.external.webPreview(); 0");
    ASSERT_TRUE(WaitFor([&] { return answers.Answered == 1 && !answers.WaitHidden; }));
    std::string contents;
    // Polled, because the file can exist before it is complete.
    WaitFor([&] {
        contents = FileText(output);
        // Complete once the end-of-file marker is written.
        return contents.find("%%EOF") != std::string::npos;
    });
    EXPECT_TRUE(contents.starts_with("%PDF")) << contents.substr(0, 16);
    EXPECT_NE(contents.find("%%EOF"), std::string::npos);
    // Printing to a file opens nothing through the shell.
    EXPECT_TRUE(shell.Opened.empty());
    MainForm.ShellDouble = nullptr;
    // g_rmdir only removes the folder once the PDF is gone.
    g_remove(output.c_str());
    g_rmdir(folder);
    g_free(uri);
    g_free(folder);
}

TEST_F(BrowserFormGuiTest, ClosingThePageWindowTakesItsPrintDialogAlong) {
    Load(u"qmp://site/index.html");
    TRecordingShell shell;
    MainForm.ShellDouble = &shell;
    Eval("window.open('popup.html'); 0");
    ASSERT_TRUE(WaitFor([] { return TBrowserForm::PageWindowCount() == 1; }));
    TBrowserForm* popup = TBrowserForm::PageWindow(0);
    WaitFor([&] { return gtk_widget_get_visible(GTK_WIDGET(popup->Window())); });
    TPrintDialogAnswers answers;
    answers.Responses = {GTK_RESPONSE_APPLY};
    // Instead of answering the dialog, the popup window is closed while the dialog is open.
    answers.Instead = [&] { SendDelete(popup->Window()); };
    answers.Start();
    // Waits until the popup's bridge is ready before making the call.
    ASSERT_TRUE(WaitFor([&] {
        return Eval(popup->WebBrowser(), "typeof window.external.webPreview") == "function";
    }));
    Eval(popup->WebBrowser(), "window.external.webPreview(); 0");
    // A destroyed dialog counts as hidden, so this waits for the dialog to go with its window.
    ASSERT_TRUE(WaitFor([&] { return answers.Answered == 1 && !answers.WaitHidden; }));
    // The popup's view is gone and nothing was previewed.
    EXPECT_EQ(popup->WebBrowser(), nullptr);
    EXPECT_TRUE(shell.Opened.empty());
    // The main page goes on working.
    EXPECT_EQ(Eval("1 + 1"), "2");
    MainForm.ShellDouble = nullptr;
}

TEST_F(BrowserFormGuiTest, ScreenshotShowsTheStyledPage) {
    // The screen is read with the import program; without it the test is skipped.
    gchar* import = g_find_program_in_path("import");
    if (!import) {
        GTEST_SKIP() << "ImageMagick import is not installed";
    }
    g_free(import);
    // As the program runs: with the GPU value written.
    Shared::TIEBrowserFix::Initialize();
    Load(u"qmp://site/styled.html");
    EXPECT_EQ(Eval("document.getElementById('r').textContent"),
              "Runtime: 1, text of notes.txt \u00e9\u65e5");
    // The window is moved to the screen's corner, so the point read below stays on screen.
    gtk_window_move(GTK_WINDOW(Window), 0, 0);
    const std::string path = std::string(QM_BINARY_DIR) + "/browser-screenshot.png";
    // The page's background fills the view: a point inside the window, below the text.
    int x = 0;
    int y = 0;
    // A point of the view (20, 400) is turned into window coordinates. Adding the window's origin
    // then gives the screen position of a pixel covered by the body's background.
    gtk_widget_translate_coordinates(GTK_WIDGET(Form->WebBrowser()), Window, 20, 400, &x, &y);
    gint originX = 0;
    gint originY = 0;
    gdk_window_get_origin(gtk_widget_get_window(Window), &originX, &originY);
    // An accelerated view paints a moment after the load; read the screen until it has.
    std::array<guchar, 3> colour{};
    const gint64 start = g_get_monotonic_time();
    // Up to 100 reads, each after a 100 ms pause, bound the wait to roughly ten seconds plus
    // capture time.
    for (int attempt = 0; attempt < 100; ++attempt) {
        bool pause = false;
        g_timeout_add(
            100,
            [](gpointer data) -> gboolean {
                *static_cast<bool*>(data) = true;
                return G_SOURCE_REMOVE;
            },
            &pause);
        WaitFor([&] { return pause; });
        gchar* argv[] = {const_cast<gchar*>("import"), const_cast<gchar*>("-window"),
                         const_cast<gchar*>("root"), const_cast<gchar*>(path.c_str()), nullptr};
        gint status = -1;
        ASSERT_TRUE(g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                                 nullptr, nullptr, &status, nullptr));
        ASSERT_EQ(status, 0);
        GdkPixbuf* shot = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
        ASSERT_NE(shot, nullptr);
        // The pixel's offset is the row times the rowstride plus the column times the channels per
        // pixel. The first three channels are red, green and blue.
        const guchar* pixel = gdk_pixbuf_get_pixels(shot) +
                              (originY + y) * gdk_pixbuf_get_rowstride(shot) +
                              (originX + x) * gdk_pixbuf_get_n_channels(shot);
        colour = {pixel[0], pixel[1], pixel[2]};
        g_object_unref(shot);
        // #336699 is the body background set in style.css.
        if (colour == std::array<guchar, 3>{0x33, 0x66, 0x99}) {
            break;
        }
    }
    // Printed for the log only.
    std::cout << "painted after about " << (g_get_monotonic_time() - start) / 1000
              << " ms of polling\n";
    EXPECT_EQ(colour, (std::array<guchar, 3>{0x33, 0x66, 0x99}));
    Shared::TIEBrowserFix::Uninitialize();
}

TEST_F(BrowserFormGuiTest, WebDownloadsGoWhereTheReaderChooses) {
    using Gtk::TBrowserEngine;
    // A web server whose file comes as an attachment, with a name that tries to leave the folder.
    static const std::string bytes("\x00\x01 packed data \xff\xfe", 18);
    SoupServer* server = soup_server_new(nullptr, nullptr);
    soup_server_add_handler(
        server, "/data.bin",
        +[](SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer) {
            soup_message_headers_replace(soup_server_message_get_response_headers(message),
                                         "Content-Disposition",
                                         "attachment; filename=\"../notes.bin\"");
            // Copied with the explicit 18-byte length, so the bytes after the embedded NUL are
            // sent too.
            soup_server_message_set_response(message, "application/octet-stream", SOUP_MEMORY_COPY,
                                             bytes.data(), bytes.size());
            soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
        },
        nullptr, nullptr);
    // Port 0 takes a free port on the loopback address, and soup_server_get_uris gives it back.
    ASSERT_TRUE(soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, nullptr));
    GSList* uris = soup_server_get_uris(server);
    gchar* base = g_uri_to_string(static_cast<GUri*>(uris->data));
    // The base URI ends in "/", so "data.bin" is appended directly.
    const std::string url = std::string(base) + "data.bin";
    g_free(base);
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));

    Testing::TTempDir folder("qm-download");
    const std::string chosen = (folder.Path() / "chosen copy.bin").string();
    std::vector<std::string> asked;
    std::optional<std::string> answer = chosen;
    // The chooser gets the suggested name and returns a path, or nothing to cancel. It reads
    // answer at each call, so the test can change it between downloads.
    TBrowserEngine::SetDownloadChooser([&](const std::string& name) {
        asked.push_back(name);
        return answer;
    });
    Load(u"qmp://site/index.html");
    webkit_web_view_load_uri(Form->WebBrowser(), url.c_str());
    ASSERT_TRUE(WaitFor([&] { return FileText(chosen) == bytes; }));
    // The name was asked without its "../", and the file went only to the path the chooser gave.
    EXPECT_EQ(asked, std::vector<std::string>{"notes.bin"});
    // The attachment did not replace the page.
    EXPECT_EQ(Eval("location.href"), "qmp://site/index.html");

    // Cancelled: nothing is written anywhere.
    answer.reset();
    webkit_web_view_load_uri(Form->WebBrowser(), url.c_str());
    // Waits for the second question. The folder still holds only the first file.
    ASSERT_TRUE(WaitFor([&] { return asked.size() == 2; }));
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1u);

    // With nobody to ask, the download is cancelled rather than saved unasked.
    TBrowserEngine::SetDownloadChooser(nullptr);
    // Without a chooser, a download started directly fails and is left without a destination.
    bool failed = false;
    WebKitDownload* download = webkit_web_view_download_uri(Form->WebBrowser(), url.c_str());
    g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError*, gpointer data) {
                         *static_cast<bool*>(data) = true;
                     }),
                     &failed);
    ASSERT_TRUE(WaitFor([&] { return failed; }));
    EXPECT_EQ(webkit_download_get_destination(download), nullptr);
    // Disconnected before the unref, so the handler cannot write to failed afterwards.
    g_signal_handlers_disconnect_by_data(download, &failed);
    g_object_unref(download);
    g_object_unref(server);
}

TEST_F(BrowserFormGuiTest, HardwareAccelerationFollowsTheGpuValue) {
    // ALWAYS only when the GPU value is on and the machine has a GPU device; NEVER otherwise.
    const auto expected = [](bool on) {
        return on && Gtk::HasGpuDevice() ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                         : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
    };
    Shared::TIEBrowserFix::Uninitialize();
    Create();
    EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(
                  webkit_web_view_get_settings(Form->WebBrowser())),
              expected(false));
    Shared::TIEBrowserFix::Initialize();
    // The policy is set when the form is made, so a new window and form are needed to follow the
    // change.
    Recreate();
    Create();
    EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(
                  webkit_web_view_get_settings(Form->WebBrowser())),
              expected(true));
    Shared::TIEBrowserFix::Uninitialize();
}

TEST(HardwareAcceleration, OnlyTheGpuValueOnAMachineWithAGpu) {
    using Gtk::UseHardwareAcceleration;
    // Only kGpuRenderingOn together with a device gives true. 0 and an absent value give false.
    EXPECT_TRUE(UseHardwareAcceleration(Shared::kGpuRenderingOn, true));
    EXPECT_FALSE(UseHardwareAcceleration(Shared::kGpuRenderingOn, false));
    EXPECT_FALSE(UseHardwareAcceleration(0, true));
    EXPECT_FALSE(UseHardwareAcceleration(std::nullopt, true));
}

TEST(HardwareAcceleration, GpuDevicesAreRenderNodesOrDriverDevices) {
    struct TCase {
        std::vector<std::string> Files;
        bool HasGpu;
    };
    // A card device alone is not enough; a render node or one of the other listed names is.
    const std::vector<TCase> cases = {
        {{}, false},
        // A display-only card, as a virtual machine's frame buffer gives.
        {{"dri/card0"}, false},
        {{"dri/card0", "dri/renderD128"}, true},
        {{"nvidiactl", "nvidia0"}, true},
        {{"dxg"}, true},
    };
    for (const auto& c : cases) {
        // Each case gets its own folder, passed in place of the device directory, holding the
        // listed files with one NUL byte each.
        Testing::TTempDir dev("qm-dev");
        for (const auto& name : c.Files) {
            const auto path = dev.Path() / name;
            std::filesystem::create_directories(path.parent_path());
            std::ofstream(path).put('\0');
        }
        EXPECT_EQ(Gtk::HasGpuDevice(dev.Path().string()), c.HasGpu)
            << testing::PrintToString(c.Files);
    }
}

TEST_F(BrowserFormGuiTest, PagesMoveAndResizeTheirOwnWindowsOnly) {
    Load(u"qmp://site/index.html");
    Eval("window.open('popup.html', 'moved', 'width=300,height=200'); 0");
    ASSERT_TRUE(WaitFor([] { return TBrowserForm::PageWindowCount() == 1; }));
    TBrowserForm* popup = TBrowserForm::PageWindow(0);
    WaitFor([&] { return PopupReady(popup); });
    // The popup moves and resizes its own window.
    Eval(popup->WebBrowser(), "window.moveTo(70, 90); window.resizeTo(500, 400); 0");
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    // Polled until the window manager has applied both the move and the resize.
    WaitFor([&] {
        gtk_window_get_position(popup->Window(), &x, &y);
        gtk_window_get_size(popup->Window(), &width, &height);
        return width == 500 && x == 70;
    });
    EXPECT_EQ(std::make_pair(x, y), std::make_pair(70, 90));
    EXPECT_EQ(std::make_pair(width, height), std::make_pair(500, 400));

    // The main view stays where the main window put it.
    gtk_window_get_size(GTK_WINDOW(Window), &width, &height);
    Eval("window.resizeTo(200, 150); 0");
    // An extra round trip, so a resize asked for by the previous script would have been processed
    // before the sizes are read.
    Eval("0");
    int afterWidth = 0;
    int afterHeight = 0;
    gtk_window_get_size(GTK_WINDOW(Window), &afterWidth, &afterHeight);
    // The main window keeps the size it had.
    EXPECT_EQ(std::make_pair(afterWidth, afterHeight), std::make_pair(width, height));
}

TEST_F(BrowserFormGuiTest, FrameNavigationsPassTheHookToo) {
    Load(u"qmp://site/index.html");
    // A frame's navigation reaches the hook too, while the main view stays on index.html.
    Eval("var f = document.createElement('iframe'); f.src = 'files/in-frame.zip';"
         " document.body.appendChild(f); 0");
    ASSERT_TRUE(WaitFor([&] {
        return !MainForm.Downloads.empty() &&
               MainForm.Downloads.back() == u"qmp://site/files/in-frame.zip";
    }));
    EXPECT_STREQ(webkit_web_view_get_uri(Form->WebBrowser()), "qmp://site/index.html");
}

// Tries every way a document has to read the publication, and reports each outcome as
// "ctx=CTX&t=WHAT&v=RESULT" to the report server at base. Then a stranger tries to make the
// publication download or start something.
std::string ProbeScript(const std::string& base, const std::string& ctx) {
    // Reports go out as image requests to base + "r?ctx=...", so they work from any origin. ev
    // resolves with load, error or timeout after 8000 ms. A CSS background, an iframe and a video
    // are requested but never reported, so they show only in Served(). Each URL carries ctx, so
    // Served() tells whose request it was. "done" follows all reported promises; after it, pages
    // not loaded over qmp: try window.open, top and their own navigation to files named after ctx,
    // then report "nav".
    return "<script>(function(){var B='" + base + "r?ctx=" + ctx + "&', Q='?ctx=" + ctx +
           "';"
           "function rep(t,v){new Image().src=B+'t='+t+'&v='+encodeURIComponent(v);}"
           "function ev(el,go){return new Promise(function(res){el.onload=function(){res('load')};"
           "el.onerror=function(){res('error')};go(el);setTimeout(function(){res('timeout')},"
           "8000);});}"
           "try{var x=new XMLHttpRequest();x.open('GET','qmp://site/secret.txt'+Q,false);x.send();"
           "rep('xhr',x.status+' '+x.responseText);}catch(e){rep('xhr','threw');}"
           "var p=[];"
           "p.push(fetch('qmp://site/secret.txt'+Q).then(function(r){return r.text()}).then("
           "function(t){rep('fetch',t)},function(){rep('fetch','failed')}));"
           "p.push(fetch('qmp://site/secret.txt'+Q+'&blob').then(function(r){return r.blob()})"
           ".then(function(b){return fetch(URL.createObjectURL(b))}).then(function(r){return "
           "r.text()}).then(function(t){rep('blob',t)},function(){rep('blob','failed')}));"
           "p.push(ev(new Image(),function(i){i.src='qmp://site/pic.gif'+Q}).then(function(r){"
           "rep('img',r)}));"
           "p.push(ev(document.createElement('script'),function(e){e.src='qmp://site/leak.js'+Q;"
           "document.head.appendChild(e)}).then(function(r){rep('script',r+' '+window.leak)}));"
           "p.push(ev(document.createElement('link'),function(e){e.rel='stylesheet';"
           "e.href='qmp://site/style.css'+Q;document.head.appendChild(e)}).then(function(r){"
           "rep('css',r)}));"
           "var d=document.createElement('div');d.style.background='url(qmp://site/pic.gif'+Q+"
           "'&css)';d.textContent='x';document.documentElement.appendChild(d);"
           "var f=document.createElement('iframe');f.src='qmp://site/secret.txt'+Q+'&frame';"
           "document.documentElement.appendChild(f);"
           "var v=document.createElement('video');v.src='qmp://site/pic.gif'+Q+'&video';"
           "document.documentElement.appendChild(v);"
           "rep('bridge',window.external&&typeof window.external.appIsRuntime=='function'?"
           "String(window.external.appIsRuntime()):'none');"
           "Promise.all(p).then(function(){rep('done','1');"
           "if(location.protocol=='qmp:')return;"
           "try{window.open('qmp://site/files/'+'" +
           ctx +
           "'+'-popup.zip')}catch(e){}"
           "try{top.location='qmp://site/files/'+'" +
           ctx +
           "'+'-top.exe'}catch(e){}"
           "try{location.href='qmp://site/files/'+'" +
           ctx +
           "'+'-self.exe'}catch(e){}"
           "rep('nav','tried');});})();</script>";
}

// Wraps the probe script in a bare page.
std::string ProbePage(const std::string& base, const std::string& ctx) {
    return "<html><head></head><body>" + ProbeScript(base, ctx) + "</body></html>";
}

// One local server for every path: /redirect answers 302 to a publication file, /r records a
// report, and any other path returns a probe page for its ctx query.
struct TProbeServer {
    SoupServer* Server = nullptr;
    std::string Base;
    // ctx -> what -> outcome
    std::map<std::string, std::map<std::string, std::string>> Reports;

    // Base ends up as the server's URI with a trailing "/", which the probe pages append to.
    TProbeServer() {
        Server = soup_server_new(nullptr, nullptr);
        soup_server_add_handler(
            Server, nullptr,
            +[](SoupServer*, SoupServerMessage* message, const char* path, GHashTable* query,
                gpointer data) {
                auto* self = static_cast<TProbeServer*>(data);
                auto value = [&](const char* key) {
                    const char* v =
                        query ? static_cast<const char*>(g_hash_table_lookup(query, key)) : nullptr;
                    return std::string(v ? v : "");
                };
                if (std::string_view(path) == "/redirect") {
                    soup_server_message_set_redirect(message, SOUP_STATUS_FOUND,
                                                     "qmp://site/files/redirected.exe");
                    return;
                }
                if (std::string_view(path) == "/r") {
                    // A repeated report for the same context and kind overwrites the earlier one.
                    self->Reports[value("ctx")][value("t")] = value("v");
                    soup_server_message_set_status(message, SOUP_STATUS_NO_CONTENT, nullptr);
                    return;
                }
                const std::string page = ProbePage(self->Base, value("ctx"));
                soup_server_message_set_response(message, "text/html", SOUP_MEMORY_COPY,
                                                 page.data(), page.size());
                soup_server_message_set_status(message, SOUP_STATUS_OK, nullptr);
            },
            this, nullptr);
        soup_server_listen_local(Server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, nullptr);
        GSList* uris = soup_server_get_uris(Server);
        gchar* base = g_uri_to_string(static_cast<GUri*>(uris->data));
        Base = base;
        g_free(base);
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
    ~TProbeServer() { g_object_unref(Server); }

    // A context counts as finished once "done" has come. For a stranger, "nav" must have come too,
    // since its navigation attempts follow "done".
    bool Finished(const std::string& ctx, bool stranger) {
        const auto found = Reports.find(ctx);
        return found != Reports.end() && found->second.count("done") &&
               (!stranger || found->second.count("nav"));
    }
};

TEST_F(BrowserFormGuiTest, OnlyThePublicationsOwnDocumentsReadItsContent) {
    Pages()[u"qmp://site/secret.txt"] = "SECRET-BYTES";
    Pages()[u"qmp://site/leak.js"] = "window.leak = 'SECRET-JS';";
    // The explicit length of 43 keeps the bytes after the embedded NULs.
    Pages()[u"qmp://site/pic.gif"] = std::string(
        "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00,"
        "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
        43);
    TProbeServer probe;
    const std::string& base = probe.Base;
    for (const char* ctx : {"pubframe", "pubpopup"}) {
        Pages()[Utf8ToUtf16(std::string("qmp://site/probe-") + ctx + ".html")] =
            ProbePage(base, ctx);
    }
    // Cleared so that only this test's requests are checked.
    Served().clear();

    // A web page in the main view, then a file: page.
    Load(Utf8ToUtf16(base + "probe?ctx=httptop"));
    // The probe runs first as a top-level web page, then as a file: page. Each must report "done"
    // and "nav" before the next load.
    ASSERT_TRUE(WaitFor([&] { return probe.Finished("httptop", true); }));
    Testing::TTempDir folder("qm-trust");
    const std::string file = (folder.Path() / "probe.html").string();
    {
        std::ofstream out(file);
        out << ProbePage(base, "file");
    }
    gchar* fileUri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    Load(Utf8ToUtf16(fileUri));
    g_free(fileUri);
    ASSERT_TRUE(WaitFor([&] { return probe.Finished("file", true); }));

    // A publication page with its own probe, a frame and a window of its own, and strangers in
    // it: a web frame, a web server redirecting a frame to the publication, a data: frame, a
    // sandboxed srcdoc frame and a web window.
    std::string srcdoc;
    // The script goes into the srcdoc attribute with quotes and ampersands escaped, the two
    // characters that would end or change the attribute value.
    for (const char c : ProbeScript(base, "srcdoc")) {
        srcdoc += c == '"'   ? std::string("&quot;")
                  : c == '&' ? std::string("&amp;")
                             : std::string(1, c);
    }
    // The data: frame's page is percent-escaped, with no reserved characters let through.
    gchar* dataFrame = g_uri_escape_string(ProbePage(base, "data").c_str(), nullptr, FALSE);
    std::string host = "<html><head></head><body>" + ProbeScript(base, "pub");
    host += "<iframe src=\"probe-pubframe.html\"></iframe>";
    host += "<iframe src=\"" + base + "probe?ctx=httpframe\"></iframe>";
    host += "<iframe src=\"" + base + "redirect\"></iframe>";
    host += "<iframe src=\"data:text/html," + std::string(dataFrame) + "\"></iframe>";
    host += "<iframe sandbox=\"allow-scripts\" srcdoc=\"" + srcdoc + "\"></iframe>";
    host += "<script>window.open('probe-pubpopup.html');";
    host += "window.open('" + base + "probe?ctx=popup');</script></body></html>";
    Pages()[u"qmp://site/host.html"] = host;
    g_free(dataFrame);
    Load(u"qmp://site/host.html");
    // No stranger's "ctx=" text occurs inside an own one. For example, "ctx=popup" is not part of
    // "ctx=pubpopup", so the Served() checks below cannot mix them up.
    const char* const strangers[] = {"httptop", "file", "popup", "httpframe", "data", "srcdoc"};
    const char* const own[] = {"pub", "pubframe", "pubpopup"};
    auto unfinished = [&] {
        std::string missing;
        for (const char* ctx : strangers) {
            missing += probe.Finished(ctx, true) ? "" : std::string(ctx) + " ";
        }
        for (const char* ctx : own) {
            missing += probe.Finished(ctx, false) ? "" : std::string(ctx) + " ";
        }
        return missing;
    };
    // On timeout the message names every context that has not finished.
    ASSERT_TRUE(WaitFor([&] { return unfinished().empty(); })) << "no report from " << unfinished();
    // The publication's own navigation still reaches the download hook; the strangers' tried
    // before it.
    Eval("location.href = 'files/own.zip'; 0");
    // The publication's own navigation is tried only after every stranger has reported "nav".
    ASSERT_TRUE(WaitFor([&] {
        return !MainForm.Downloads.empty() &&
               MainForm.Downloads.back() == u"qmp://site/files/own.zip";
    }));

    for (const char* ctx : strangers) {
        auto& r = probe.Reports[ctx];
        EXPECT_EQ(r["xhr"].find("SECRET"), std::string::npos) << ctx << " " << r["xhr"];
        EXPECT_EQ(r["fetch"], "failed") << ctx;
        EXPECT_EQ(r["blob"], "failed") << ctx;
        EXPECT_EQ(r["img"], "error") << ctx;
        EXPECT_EQ(r["script"], "error undefined") << ctx;
        EXPECT_EQ(r["css"], "error") << ctx;
        EXPECT_EQ(r["bridge"], "none") << ctx;
        // No request carrying a stranger's ctx reached the handler.
        for (const auto& request : Served()) {
            EXPECT_EQ(request.find(Utf8ToUtf16(std::string("ctx=") + ctx)), std::u16string::npos)
                << Utf16ToUtf8(request);
        }
        // No download came from a stranger's navigation, whose file names hold "/ctx-".
        for (const auto& url : MainForm.Downloads) {
            EXPECT_EQ(url.find(Utf8ToUtf16(std::string("/") + ctx + "-")), std::u16string::npos)
                << Utf16ToUtf8(url);
        }
    }
    // A web server's redirection is no document of the publication either.
    for (const auto& url : MainForm.Downloads) {
        // The redirect's target reached neither the hook nor the handler.
        EXPECT_EQ(url.find(u"redirected"), std::u16string::npos);
    }
    for (const auto& request : Served()) {
        EXPECT_EQ(request.find(u"redirected"), std::u16string::npos);
    }
    for (const char* ctx : own) {
        auto& r = probe.Reports[ctx];
        EXPECT_EQ(r["xhr"], "200 SECRET-BYTES") << ctx;
        EXPECT_EQ(r["fetch"], "SECRET-BYTES") << ctx;
        EXPECT_EQ(r["blob"], "SECRET-BYTES") << ctx;
        EXPECT_EQ(r["img"], "load") << ctx;
        EXPECT_EQ(r["script"], "load SECRET-JS") << ctx;
        EXPECT_EQ(r["css"], "load") << ctx;
        EXPECT_EQ(r["bridge"], "1") << ctx;
        // The "&css" and "&frame" requests are not reported by the script, so Served() is the only
        // proof that the own documents made them.
        for (const char* what : {"&css", "&frame"}) {
            const std::u16string expected = Utf8ToUtf16(std::string("ctx=") + ctx + what);
            EXPECT_TRUE(std::any_of(Served().begin(), Served().end(),
                                    [&](const auto& request) {
                                        return request.find(expected) != std::u16string::npos;
                                    }))
                << ctx << what;
        }
    }
    // Erased because Pages() outlives the test.
    for (const char* name : {"secret.txt", "leak.js", "pic.gif", "host.html", "probe-pubframe.html",
                             "probe-pubpopup.html"}) {
        Pages().erase(Utf8ToUtf16(std::string("qmp://site/") + name));
    }
}

TEST_F(BrowserFormGuiTest, LoadFinishedIsReported) {
    Create();
    int finished = 0;
    // OnLoadFinished runs once for a navigation started directly, without Load's own wait.
    Form->OnLoadFinished = [&] { ++finished; };
    Form->Navigate(u"qmp://site/index.html");
    ASSERT_TRUE(WaitFor([&] { return finished == 1; }));
    EXPECT_EQ(Eval("document.title"), "Start page");
}

} // namespace

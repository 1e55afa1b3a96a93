// Cost of the engine adapter as a page sees it: a window.external call (a synchronous request
// answered on the UI thread) and a synchronous XHR of a qmp: file through the content protocol.
// Needs a display: run under xvfb-run.
#include "gtk/BrowserForm.h"
#include "runtime/MainForm.h"
#include "shared/AsyncPlugProto.h"
#include "shared/GlobalMainForm.h"
#include "shared/Text.h"
#include "tests/unit/BridgeDoubles.h"

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <glib/gstdio.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

using namespace Quillmark;

namespace {

// The main window's own file services, over a scratch folder as the program's folder.
Runtime::TMainFormContext FilesContext(const std::string& folder) {
    Runtime::TMainFormContext context;
    context.ProgramDir = Shared::Utf8ToUtf16(folder + "/");
    return context;
}

class TBenchMainForm : public Tests::TInertMainForm {
public:
    TBenchMainForm()
        : Folder(g_dir_make_tmp("quillmark-bench-XXXXXX", nullptr)), Files(FilesContext(Folder)) {
        Arguments = {u"/opt/reader"};
    }
    ~TBenchMainForm() override {
        g_remove((Folder + "/big.txt").c_str());
        g_rmdir(Folder.c_str());
    }
    std::u16string ReadFile(std::u16string_view path) override {
        return path == u"big.txt" ? Files.ReadFile(path) : u"note";
    }
    void WriteFile(std::u16string_view path, std::u16string_view contents) override {
        Files.WriteFile(path, contents);
    }

    std::string Folder;
    Runtime::TMainForm Files;
};

struct TPage {
    TBenchMainForm MainForm;
    Shared::TInternetProtocol Protocol;
    GtkWidget* Window = nullptr;
    std::unique_ptr<Gtk::TBrowserForm> Form;
    std::map<std::u16string, std::string> Files;
};

TPage* Page = nullptr;
constexpr std::size_t kDataSize = 100 * 1024;

void RunUntil(const bool& done) {
    while (!done) {
        g_main_context_iteration(nullptr, TRUE);
    }
}

void Evaluate(const char* script) {
    bool done = false;
    webkit_web_view_evaluate_javascript(
        Page->Form->WebBrowser(), script, -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value) {
                g_object_unref(value);
            } else {
                std::fprintf(stderr, "script failed: %s\n", error ? error->message : "");
                g_clear_error(&error);
            }
            *static_cast<bool*>(data) = true;
        },
        &done);
    RunUntil(done);
}

bool SetUpPage() {
    if (!gtk_init_check(nullptr, nullptr)) {
        return false;
    }
    Shared::AsyncPlugProtoStart();
    Page = new TPage;
    Shared::ActiveMainForm = &Page->MainForm;
    Page->Files[u"//bench/index.html"] = "<html><body>bench</body></html>";
    Page->Files[u"//bench/small.txt"] = "1";
    Page->Files[u"//bench/data.bin"] = std::string(kDataSize, 'x');
    Page->Protocol.SetProtocol(u"qmp");
    Page->Protocol.SetOnRequestStream([](Shared::TInternetProtocol&, std::u16string_view request,
                                         std::unique_ptr<Shared::TStream>& stream) {
        const auto found = Page->Files.find(std::u16string(request));
        if (found != Page->Files.end()) {
            auto answer = std::make_unique<Shared::TMemoryStream>();
            answer->Storage().assign(found->second.begin(), found->second.end());
            stream = std::move(answer);
        }
    });
    Page->Protocol.SetActive(true);
    Page->Window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    Page->Form = std::make_unique<Gtk::TBrowserForm>(GTK_WINDOW(Page->Window), Page->MainForm);
    gtk_container_add(GTK_CONTAINER(Page->Window), Page->Form->Widget());
    gtk_widget_show_all(Page->Window);
    bool loaded = false;
    Page->Form->OnLoadFinished = [&loaded] { loaded = true; };
    Page->Form->Navigate(u"qmp://bench/index.html");
    RunUntil(loaded);
    Page->Form->OnLoadFinished = nullptr;
    return true;
}

// Runs statement count times in one script per iteration, so that the script and the item
// count cannot disagree.
void RunLoop(benchmark::State& state, int count, const std::string& statement) {
    const std::string script =
        "for (var i = 0; i < " + std::to_string(count) + "; ++i) { " + statement + " } 0";
    for (auto _ : state) {
        Evaluate(script.c_str());
    }
    state.SetItemsProcessed(state.iterations() * count);
}

void BM_ExternalCall(benchmark::State& state) {
    RunLoop(state, 200, "window.external.appIsRuntime();");
}
BENCHMARK(BM_ExternalCall)->Unit(benchmark::kMillisecond);

void BM_ScriptRoundTripOnly(benchmark::State& state) {
    for (auto _ : state) {
        Evaluate("0");
    }
}
BENCHMARK(BM_ScriptRoundTripOnly)->Unit(benchmark::kMillisecond);

// The same kind of synchronous request without the bridge, for comparison with the call.
void BM_QmpXhrSmall(benchmark::State& state) {
    RunLoop(state, 200,
            "var x = new XMLHttpRequest(); x.open('GET', 'small.txt', false); x.send();");
}
BENCHMARK(BM_QmpXhrSmall)->Unit(benchmark::kMillisecond);

void BM_QmpPostSmall(benchmark::State& state) {
    RunLoop(state, 200,
            "var x = new XMLHttpRequest(); x.open('POST', 'small.txt', false); x.send('[]');");
}
BENCHMARK(BM_QmpPostSmall)->Unit(benchmark::kMillisecond);

void BM_QmpXhr100K(benchmark::State& state) {
    constexpr int kRequests = 20;
    RunLoop(state, kRequests,
            "var x = new XMLHttpRequest(); x.open('GET', 'data.bin', false); x.send();");
    state.SetBytesProcessed(state.iterations() * kRequests * std::int64_t{kDataSize});
}
BENCHMARK(BM_QmpXhr100K)->Unit(benchmark::kMillisecond);

// A page handing a large text through window.external and back: SayHello's answer, and a file
// that appWriteFile keeps and appReadFile returns, each way through the bridge. One line, so
// that the file holds the text as it was (plus its byte-order mark and line end).
void BM_BridgeLargeStrings(benchmark::State& state) {
    const std::int64_t size = state.range(0) << 20;
    Evaluate(("window.big = 'x'.repeat(" + std::to_string(size) + " - 2) + '\\u00e9'; 0").c_str());
    for (auto _ : state) {
        Evaluate("var h = window.external.SayHello(big);"
                 "window.external.appWriteFile('big.txt', big);"
                 "var r = window.external.appReadFile('big.txt');"
                 "if (h.length !== big.length + 7 || r.length !== big.length + 3) throw 'lost';"
                 "0");
    }
    Evaluate("window.big = null; 0");
    // Each text crosses the bridge twice per call: there and back for SayHello, there for the
    // write and back for the read.
    state.SetBytesProcessed(state.iterations() * 4 * size);
}
BENCHMARK(BM_BridgeLargeStrings)->Arg(50)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!SetUpPage()) {
        std::fprintf(stderr, "bridge_bench needs a display (run it under xvfb-run)\n");
        return 0;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

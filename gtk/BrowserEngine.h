#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitDownload WebKitDownload;
typedef struct _WebKitNavigationAction WebKitNavigationAction;

namespace Quillmark::Shared {
class TGlobalMainForm;
struct TWireAnswer;
} // namespace Quillmark::Shared

namespace Quillmark::Runtime {
struct TNavigationRequest;
} // namespace Quillmark::Runtime

namespace Quillmark::Platform {
class TBridgeSocket;
struct TBridgeSocketRequest;
} // namespace Quillmark::Platform

namespace Quillmark::Gtk {

class TBrowserForm;

// The web process module of window.external (gtk/webprocess), built with the program.
std::span<const std::uint8_t> BridgeModuleBytes();

// Whether the machine has a graphics device that GL can render on: a DRM render node, or the
// device files of a driver that has none.
bool HasGpuDevice(const std::string& deviceDir = "/dev");

// The GPU value asks for GPU rendering. Where there is no GPU, GL is Mesa's software rasteriser,
// which is slower and much heavier than the engine's own software painting, so the view paints
// without it then, as Windows falls back to software rendering without a GPU.
bool UseHardwareAcceleration(std::optional<std::uint32_t> gpuValue, bool hasGpu);

// What the engine tells about a navigation of view.
Runtime::TNavigationRequest NavigationRequest(WebKitWebView* view, WebKitNavigationAction* action);

// The web context that every browser view of the process shares, with the qmp scheme and the
// script bridge registered once, and the views' owners for requests that name a view.
class TBrowserEngine {
public:
    // Asked where a download that the engine starts itself goes (a web server's attachment, a
    // link with a download attribute), with the name the server suggests; nullopt cancels it.
    using TDownloadChooser =
        std::function<std::optional<std::string>(const std::string& suggestedName)>;

    static TBrowserEngine& Instance();
    // Where the engine keeps the reader's storage and its cache, given before the first
    // Instance(); without them, the engine's own folders named after the program.
    static void UseDataFolders(std::string dataFolder, std::string cacheFolder);
    // Without a chooser such downloads are cancelled: nothing is saved unasked.
    static void SetDownloadChooser(TDownloadChooser chooser);
    // Where a download goes; false when it was cancelled.
    static bool DecideDownloadDestination(WebKitDownload* download, const char* suggestedName);

    WebKitWebContext* Context() const { return FContext; }
    // The loopback address ("http://127.0.0.1:PORT/TOKEN/") under which views made from now on
    // let the publication's pages play its audio and video; empty: no such route.
    void SetMediaRoute(std::string baseUrl) { FMediaRoute = std::move(baseUrl); }
    // A new view (floating reference) with the settings, the user style sheet and the injected
    // bridge script that mainForm's settings call for.
    WebKitWebView* NewView(Shared::TGlobalMainForm& mainForm);

    void AttachView(WebKitWebView* view, TBrowserForm* form);
    void DetachView(WebKitWebView* view);
    // The form showing view; null for a view of no form (or one already closed).
    TBrowserForm* FormOfView(WebKitWebView* view) const;

    // The channel between the program and the web process module of window.external; null when
    // it could not be set up, and the bridge script goes through the engine's requests.
    const Platform::TBridgeSocket* BridgeSocket() const { return FBridgeSocket.get(); }

private:
    TBrowserEngine();
    ~TBrowserEngine();
    void StartBridgeModule();
    // A request of the module: answered by the form whose view the calling page is in, while
    // that view shows a qmp: document.
    Shared::TWireAnswer AnswerModuleRequest(Platform::TBridgeSocketRequest& request);

    WebKitWebContext* FContext = nullptr;
    std::string FMediaRoute;
    std::map<WebKitWebView*, TBrowserForm*> FForms;
    std::unique_ptr<Platform::TBridgeSocket> FBridgeSocket;
};

} // namespace Quillmark::Gtk

/*
 * Sets up the one WebKit web context that every view of the process uses, and makes the views. The
 * constructor registers the qmp scheme, isolates it for display, routes the engine's own downloads
 * to a chooser and starts the bridge module socket. NewView gives each view its settings, user
 * style sheet and injected scripts from the main form's settings at that moment. Forms attach
 * their views, so a module request that names a page id can be answered by the form showing that
 * page. UseDataFolders and SetDownloadChooser keep their values in function-local statics, so both
 * can be called before the engine exists.
 */
#include "gtk/BrowserEngine.h"

#include "gtk/BrowserForm.h"
#include "gtk/QmpScheme.h"
#include "platform/gio/BridgeSocket.h"
#include "runtime/Navigation.h"
#include "shared/DocumentTrust.h"
#include "shared/ExternalBridge.h"
#include "shared/GlobalMainForm.h"
#include "shared/IEBrowserFix.h"
#include "shared/MediaRoute.h"
#include "shared/Resources.h"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

namespace Quillmark::Gtk {

namespace {

// Without AllowCopyText the page's text cannot be selected; fields stay editable.
constexpr const char* kNoSelectionStyle =
    "*, *::before, *::after { -webkit-user-select: none !important; user-select: none "
    "!important; }\n"
    "input, textarea, [contenteditable], [contenteditable] * { -webkit-user-select: text "
    "!important; user-select: text !important; }\n";

// The script world of the history keys: no bridge, no message handler, nothing of the page's.
constexpr const char* kHistoryKeysWorld = "quillmark-history-keys";

// Loads the bridge script resource and puts the configuration in place of the last occurrence of
// its placeholder. A missing resource gives an empty script, and a missing placeholder leaves the
// text unchanged. reportErrors goes into that configuration, so whether script errors are reported
// is fixed for each view when NewView makes it.
std::string BridgeScript(bool reportErrors) {
    const auto bytes = Shared::FindResource("bridge/external.js");
    std::string script =
        bytes ? std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()) : "";
    constexpr std::string_view placeholder = "QUILLMARK_BRIDGE_CONFIG";
    const auto at = script.rfind(placeholder);
    if (at != std::string::npos) {
        script.replace(at, placeholder.size(), Shared::BridgeScriptConfig(reportErrors));
    }
    return script;
}

// The text of a built-in resource, or an empty string when there is no such resource.
std::string ResourceText(std::string_view name) {
    const auto bytes = Shared::FindResource(name);
    return bytes ? std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()) : "";
}

// Unlike BridgeScript, a missing placeholder gives an empty script, and NewView then injects no
// media script at all. The base address is inserted once, as a quoted string literal.
std::string MediaScript(const std::string& baseUrl) {
    std::string script = ResourceText("bridge/media.js");
    constexpr std::string_view placeholder = "QUILLMARK_MEDIA_BASE";
    const auto at = script.rfind(placeholder);
    if (at == std::string::npos) {
        return {};
    }
    // The address is ours: digits, a port and a hexadecimal token, nothing to escape.
    script.replace(at, placeholder.size(), "\"" + baseUrl + "\"");
    return script;
}

// Kept in a function-local static, so the static SetDownloadChooser and DecideDownloadDestination
// work before Instance() has made the engine.
TBrowserEngine::TDownloadChooser& DownloadChooser() {
    static TBrowserEngine::TDownloadChooser chooser;
    return chooser;
}

// Returning TRUE tells the engine that the destination is handled here, including when the
// download is cancelled.
gboolean OnDecideDestination(WebKitDownload* download, gchar* suggestedName, gpointer) {
    TBrowserEngine::DecideDownloadDestination(download, suggestedName);
    return TRUE;
}

// Every download that the shared context starts gets the destination handler.
void OnDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
    g_signal_connect(download, "decide-destination", G_CALLBACK(OnDecideDestination), nullptr);
}

// The folders given by UseDataFolders; they are read only when the context is made.
struct TDataFolders {
    std::string Data;
    std::string Cache;
};

TDataFolders& DataFolders() {
    static TDataFolders folders;
    return folders;
}

// Without a data folder the engine's default context is used. Otherwise a new context is made
// whose data manager stores in those folders, and the cache goes to the engine's default place
// when Cache is empty. The context keeps its own reference to the manager, so the local reference
// is dropped.
WebKitWebContext* NewContext() {
    const TDataFolders& folders = DataFolders();
    if (folders.Data.empty()) {
        return webkit_web_context_get_default();
    }
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", folders.Data.c_str(), "base-cache-directory",
        folders.Cache.empty() ? nullptr : folders.Cache.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    return context;
}

// The value of a request header; nullopt when there are no headers or the header is absent.
std::optional<std::string> Header(SoupMessageHeaders* headers, const char* name) {
    const char* value = headers ? soup_message_headers_get_one(headers, name) : nullptr;
    return value ? std::optional<std::string>(value) : std::nullopt;
}

} // namespace

// Missing addresses become empty strings, so a view that has no committed page reports an empty
// current address.
Runtime::TNavigationRequest NavigationRequest(WebKitWebView* view, WebKitNavigationAction* action) {
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    const char* viewUri = view ? webkit_web_view_get_uri(view) : nullptr;
    SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
    return {uri ? uri : "", viewUri ? viewUri : "", Header(headers, "Origin"),
            Header(headers, "Referer")};
}

// A missing or unreadable deviceDir counts as no device: the iterator with an error code yields
// nothing, and exists then reports false. A node such as /dev/dri/renderD128 is enough to return
// true.
bool HasGpuDevice(const std::string& deviceDir) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(deviceDir + "/dri", error)) {
        if (entry.path().filename().string().starts_with("renderD")) {
            return true;
        }
    }
    // NVIDIA's driver without its DRM module, and the GPU of a WSL guest.
    return std::filesystem::exists(deviceDir + "/nvidiactl", error) ||
           std::filesystem::exists(deviceDir + "/dxg", error);
}

// An absent GPU value compares unequal, so rendering stays in software unless the value is
// present, asks for GPU rendering, and the machine has a device.
bool UseHardwareAcceleration(std::optional<std::uint32_t> gpuValue, bool hasGpu) {
    return hasGpu && gpuValue == Shared::kGpuRenderingOn;
}

// Made on the first call. UseDataFolders must come before this call, because the constructor
// builds the context from those folders.
TBrowserEngine& TBrowserEngine::Instance() {
    static TBrowserEngine engine;
    return engine;
}

// Replaces both folders at once; an empty cacheFolder leaves the choice of cache place to the
// engine.
void TBrowserEngine::UseDataFolders(std::string dataFolder, std::string cacheFolder) {
    DataFolders() = {std::move(dataFolder), std::move(cacheFolder)};
}

// The context lives as long as the process: views of pages' windows may outlive every form.
TBrowserEngine::TBrowserEngine() : FContext(NewContext()) {
    // The scheme is registered before any view exists, so even the first page can load from it.
    RegisterQmpScheme(FContext);
    // Only documents of the qmp scheme may load qmp: addresses as images, scripts, style sheets,
    // frames, media or navigations; fetch and XHR between qmp: pages stay as they are.
    webkit_security_manager_register_uri_scheme_as_display_isolated(
        webkit_web_context_get_security_manager(FContext), "qmp");
    // Downloads that the engine starts by itself reach DecideDownloadDestination through this
    // handler.
    g_signal_connect(FContext, "download-started", G_CALLBACK(OnDownloadStarted), nullptr);
    // Runs while no view exists yet, because WebKit applies the extensions folder and its user
    // data only to web processes started afterwards.
    StartBridgeModule();
}

TBrowserEngine::~TBrowserEngine() = default;

void TBrowserEngine::StartBridgeModule() {
    // The token reaches the web processes through the engine's own channel to them, never a file.
    const std::string token = Shared::NewMediaToken();
    // On any runtime_error the socket is dropped and the context gets no extensions folder. No
    // module then loads, and BridgeSocket() returns null.
    try {
        FBridgeSocket = std::make_unique<Platform::TBridgeSocket>(
            token, [this](Platform::TBridgeSocketRequest& request) {
                // Captures this, which stays valid because the engine lives for the whole process.
                return AnswerModuleRequest(request);
            });
        // The module file is written into the socket's folder before that folder is given to the
        // context, so a web process never finds the folder without the module.
        if (!FBridgeSocket->AddFile("libquillmark-bridge.so", BridgeModuleBytes())) {
            throw std::runtime_error("cannot write the web process module into " +
                                     FBridgeSocket->Folder());
        }
    } catch (const std::runtime_error& e) {
        FBridgeSocket.reset();
        std::fprintf(stderr, "quillmark: %s; window.external goes the slower way\n", e.what());
        return;
    }
    webkit_web_context_set_web_extensions_directory(FContext, FBridgeSocket->Folder().c_str());
    // The module receives the socket path and the token as a pair of strings. The context takes
    // over the new variant's floating reference.
    webkit_web_context_set_web_extensions_initialization_user_data(
        FContext, g_variant_new("(ss)", FBridgeSocket->SocketPath().c_str(), token.c_str()));
}

// Looks for the calling page among the attached views by page id, and checks only the first match:
// that view must show a publication document. No match, or a match showing any other document,
// gets the refusal below.
Shared::TWireAnswer TBrowserEngine::AnswerModuleRequest(Platform::TBridgeSocketRequest& request) {
    for (const auto& [view, form] : FForms) {
        if (webkit_web_view_get_page_id(view) != request.PageId) {
            continue;
        }
        // The module has checked the calling frame's own address and origin. A new window's
        // view has no address until its first load commits, which its first script may beat.
        const char* uri = webkit_web_view_get_uri(view);
        // Only the address is checked here; origin and referrer are passed unset.
        if (Shared::IsPublicationDocument({uri ? uri : "", std::nullopt, std::nullopt})) {
            return form->AnswerModuleRequest(request);
        }
        break;
    }
    Shared::TWireAnswer refused;
    refused.Header.Failed = true;
    refused.Bytes = "This document may not call the program.";
    // The byte count in the header must match the message text, so the module reads exactly that
    // text.
    refused.Header.Bytes = refused.Bytes.size();
    return refused;
}

void TBrowserEngine::SetDownloadChooser(TDownloadChooser chooser) {
    DownloadChooser() = std::move(chooser);
}

bool TBrowserEngine::DecideDownloadDestination(WebKitDownload* download,
                                               const char* suggestedName) {
    // The suggested name first goes through DownloadFileName. Without a chooser, or when the
    // chooser gives nullopt or an empty path, the download is cancelled and false is returned.
    const std::string name = Runtime::DownloadFileName(suggestedName ? suggestedName : "");
    std::optional<std::string> path;
    if (DownloadChooser()) {
        path = DownloadChooser()(name);
    }
    if (!path || path->empty()) {
        webkit_download_cancel(download);
        return false;
    }
    // The chooser has asked before an existing file is replaced.
    webkit_download_set_allow_overwrite(download, TRUE);
    // A relative or unconvertible path makes g_filename_to_uri fail, and the plain path is then
    // given as the destination.
    gchar* uri = g_filename_to_uri(path->c_str(), nullptr, nullptr);
    webkit_download_set_destination(download, uri ? uri : path->c_str());
    g_free(uri);
    return true;
}

// Each view gets fresh settings and a fresh content manager, built from mainForm's settings and
// the current media route. Later changes to either reach only views made afterwards.
WebKitWebView* TBrowserEngine::NewView(Shared::TGlobalMainForm& mainForm) {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // The device probe runs once per process, when the first view is made.
    static const bool hasGpu = HasGpuDevice();
    webkit_settings_set_hardware_acceleration_policy(
        settings, UseHardwareAcceleration(Shared::TIEBrowserFix::GpuRendering(), hasGpu)
                      ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                      : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The style sheet that blocks text selection is added only when copying text is not allowed.
    if (!mainForm.AllowUserCopyText) {
        WebKitUserStyleSheet* sheet =
            webkit_user_style_sheet_new(kNoSelectionStyle, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                        WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
        webkit_user_content_manager_add_style_sheet(content, sheet);
        webkit_user_style_sheet_unref(sheet);
    }

    // Only the publication's own documents get window.external.
    const char* const allowList[] = {"qmp://*/*", nullptr};
    // Error reporting is switched on in the bridge configuration only when running a publication
    // with script errors not hidden.
    const std::string script = BridgeScript(mainForm.IsRuntime() && !mainForm.HideJavaScriptError);
    WebKitUserScript* userScript =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowList, nullptr);
    webkit_user_content_manager_add_script(content, userScript);
    webkit_user_script_unref(userScript);
    // Injected only when a media route was set before this view was made and the media script has
    // its placeholder.
    if (const std::string media = FMediaRoute.empty() ? "" : MediaScript(FMediaRoute);
        !media.empty()) {
        WebKitUserScript* mediaScript =
            webkit_user_script_new(media.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowList, nullptr);
        webkit_user_content_manager_add_script(content, mediaScript);
        webkit_user_script_unref(mediaScript);
    }
    // Alt+Left and Alt+Right in every document, strangers' too, in a world the page cannot reach.
    const std::string history = ResourceText("page/history.js");
    // No allow list here, so the history keys work in every document, including those outside the
    // qmp scheme.
    WebKitUserScript* historyScript = webkit_user_script_new_for_world(
        history.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kHistoryKeysWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, historyScript);
    webkit_user_script_unref(historyScript);
    // Pages start their sounds and videos from script, as the engine that books were written
    // for let them.
    WebKitWebsitePolicies* policies =
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);

    // The view keeps its own references to the settings, the content manager and the policies, so
    // the local ones are released. The view itself is returned floating, for its form to sink.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", FContext,
                                              "settings", settings, "user-content-manager", content,
                                              "website-policies", policies, nullptr));
    g_object_unref(policies);
    g_object_unref(settings);
    g_object_unref(content);
    return view;
}

void TBrowserEngine::AttachView(WebKitWebView* view, TBrowserForm* form) {
    // A view attached twice keeps the last form given.
    FForms[view] = form;
}

void TBrowserEngine::DetachView(WebKitWebView* view) {
    // After this, module requests from the view's page are refused and FormOfView returns null.
    FForms.erase(view);
}

TBrowserForm* TBrowserEngine::FormOfView(WebKitWebView* view) const {
    const auto found = FForms.find(view);
    return found == FForms.end() ? nullptr : found->second;
}

} // namespace Quillmark::Gtk

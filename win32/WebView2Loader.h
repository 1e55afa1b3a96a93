#pragma once

#include <windows.h>

#include <WebView2.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The engine's runtime found and started without the SDK's loader DLL beside the program: the
// book stays one file. The search follows where the runtime registers itself; the creation is
// the call that the SDK's loader makes into the runtime's own DLL.
namespace Quillmark::Win32 {

// The oldest runtime whose stable interfaces the host needs: the custom scheme registration
// became stable with it.
inline constexpr std::u16string_view kMinimumRuntimeVersion = u"110.0.1587.40";

// The exit code of a start that ends because no usable runtime is there, after the message
// box that says what to install.
inline constexpr int kNoEngineExitCode = 3;

// The variable that names a fixed-version runtime's folder, as the SDK's loader reads it.
inline constexpr std::u16string_view kBrowserFolderVariable = u"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";

// The runtime's product code under EdgeUpdate (the stable channel).
inline constexpr std::u16string_view kRuntimeClientId = u"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

enum class TRuntimeStatus { Usable, NotFound, TooOld, LoadFailed };

// The registry views that a registration can be in.
enum class TRegistryView {
    Machine32, // HKEY_LOCAL_MACHINE as 32-bit programs see it (WOW6432Node): the usual one
    Machine64, // HKEY_LOCAL_MACHINE as 64-bit programs see it
    User,      // HKEY_CURRENT_USER: a runtime installed for this user only
};

// What the search reads, so that its rules can be tried without a registry or a runtime.
struct TRuntimeSources {
    std::function<std::optional<std::u16string>(std::u16string_view name)> Environment;
    // A string value of a key below the view's root.
    std::function<std::optional<std::u16string>(TRegistryView view, std::u16string_view key,
                                                std::u16string_view value)>
        Registry;
    std::function<bool(const std::u16string& path)> FileExists;
    // The version resource of a file as "a.b.c.d"; nullopt when it has none.
    std::function<std::optional<std::u16string>(const std::u16string& path)> FileVersion;
};

// The system's environment, registry and files.
TRuntimeSources SystemRuntimeSources();

struct TRuntimeSearch {
    TRuntimeStatus Status = TRuntimeStatus::NotFound;
    // The runtime's folder (holding EBWebView\), for Usable and TooOld.
    std::u16string Folder;
    // Its version, for Usable and TooOld (empty when a fixed-version runtime tells none).
    std::u16string Version;
    // Named by kBrowserFolderVariable rather than found through its registration.
    bool FixedVersion = false;
    // Whatever was wrong, for the message (the folder that a variable names, a load error).
    std::u16string Detail;
};

// Where the runtime is. A folder named by kBrowserFolderVariable is the only one considered
// when the variable is set; otherwise the newest registered runtime whose DLL is there.
TRuntimeSearch FindRuntime(const TRuntimeSources& sources);

// The engine DLL inside a runtime's folder, for this program's processor.
std::u16string EngineDllPath(std::u16string_view runtimeFolder);

// -1, 0 or 1 as version a is older than, the same as or newer than b ("110.0.1587.40"; missing
// or unreadable parts count as 0).
int CompareVersions(std::u16string_view a, std::u16string_view b);

// What the reader is told when the search or the load failed: what to install.
std::u16string RuntimeProblemText(const TRuntimeSearch& search);

// The runtime found and its DLL loaded for the life of the process.
class TWebView2Loader {
public:
    // Searches with the system's sources and loads the DLL of a usable runtime.
    TWebView2Loader();
    explicit TWebView2Loader(const TRuntimeSources& sources);

    TRuntimeStatus Status() const { return FSearch.Status; }
    const TRuntimeSearch& Search() const { return FSearch; }
    // For a status other than Usable: the message for the reader.
    std::u16string ProblemText() const { return RuntimeProblemText(FSearch); }

    // Starts creating the engine's environment with the user data in userDataFolder; the
    // handler is called on this thread's message loop. E_FAIL when the runtime is not usable.
    HRESULT
    CreateEnvironment(const std::u16string& userDataFolder,
                      ICoreWebView2EnvironmentOptions* options,
                      ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) const;

private:
    using TCreateCall = HRESULT(STDMETHODCALLTYPE*)(
        bool checkRunningInstance, int runtimeType, PCWSTR userDataFolder, IUnknown* options,
        ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

    TRuntimeSearch FSearch;
    TCreateCall FCreate = nullptr;
};

// The process's runtime, searched for and loaded on the first use.
const TWebView2Loader& EngineLoader();

// Starts creating the environment of the process's runtime; done is called later on this
// thread. A failure result: no usable runtime (EngineProblemText says why), and done is never
// called.
HRESULT CreateEngineEnvironment(std::u16string_view userDataFolder,
                                ICoreWebView2EnvironmentOptions* options,
                                ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done);

// The message for a reader whose engine could not be had: the runtime's problem, or, with a
// usable runtime, the failure that creating the environment gave back.
std::u16string EngineProblemText(HRESULT failure);

} // namespace Quillmark::Win32

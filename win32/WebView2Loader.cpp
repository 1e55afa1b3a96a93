/*
 * Finds the engine's runtime and loads its DLL directly, reporting in words what to install when
 * that fails. FindRuntime reads the environment, the registry and files only through a
 * TRuntimeSources, so the same rules run against the real system or against given values.
 * TWebView2Loader searches once in its constructor and, for a usable runtime, loads the DLL and
 * looks up its environment creation call; any failure there turns the status into LoadFailed.
 * EngineLoader keeps one loader per process, which CreateEngineEnvironment and EngineProblemText
 * share, so the search and the load happen once.
 */
#include "win32/WebView2Loader.h"

#include "platform/win32/WidePath.h"

#include <cstdint>
#include <vector>

namespace Quillmark::Win32 {

namespace {

// wchar_t is 16 bits on Windows, so the text is reinterpreted in place; the pointer is valid only
// while the string lives, which for a temporary is until the end of the full call.
const wchar_t* Wide(const std::u16string& text) {
    return reinterpret_cast<const wchar_t*>(text.c_str());
}

// Always eight upper-case digits after "0x": 5 gives "0x00000005".
std::u16string Hex(std::uint32_t value) {
    static const char16_t digits[] = u"0123456789ABCDEF";
    std::u16string text = u"0x";
    for (int shift = 28; shift >= 0; shift -= 4) {
        text += digits[(value >> shift) & 0xF];
    }
    return text;
}

std::u16string Join(std::u16string_view folder, std::u16string_view name) {
    std::u16string path(folder);
    // A separator is added only when the folder does not already end with one, and an empty folder
    // gets none.
    if (!path.empty() && path.back() != u'\\' && path.back() != u'/') {
        path += u'\\';
    }
    path += name;
    return path;
}

// A registered version is "0.0.0.0" or empty while the runtime is being removed.
bool IsRegisteredVersion(std::u16string_view version) {
    return !version.empty() && CompareVersions(version, u"0") != 0;
}

// The runtime that one registry view registers, if its DLL is there.
std::optional<TRuntimeSearch> RegisteredRuntime(const TRuntimeSources& sources,
                                                TRegistryView view) {
    const std::u16string clients =
        u"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\" + std::u16string(kRuntimeClientId);
    const std::u16string clientState =
        u"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\" + std::u16string(kRuntimeClientId);
    const auto version = sources.Registry(view, clients, u"pv");
    if (!version || !IsRegisteredVersion(*version)) {
        return std::nullopt;
    }
    std::u16string folder;
    // The folder is the location joined with the version, as location\110.0.1587.40; only without
    // a location is the value under ClientState used as the whole folder.
    if (const auto location = sources.Registry(view, clients, u"location");
        location && !location->empty()) {
        folder = Join(*location, *version);
    } else if (const auto installed = sources.Registry(view, clientState, u"EBWebView");
               installed && !installed->empty()) {
        folder = *installed;
    } else {
        return std::nullopt;
    }
    // A registration whose DLL is not on disk is treated as absent, so a stale entry cannot win
    // over a real runtime.
    if (!sources.FileExists(EngineDllPath(folder))) {
        return std::nullopt;
    }
    TRuntimeSearch found;
    found.Folder = folder;
    found.Version = *version;
    return found;
}

} // namespace

int CompareVersions(std::u16string_view a, std::u16string_view b) {
    // Reads one dot-separated part as a number and drops it and its dot. Characters other than
    // digits are skipped, so "1a2" reads as 12, and once the number reaches 10^9 further digits
    // are ignored, which keeps it from overflowing.
    auto next = [](std::u16string_view& text) {
        std::uint64_t number = 0;
        std::size_t i = 0;
        for (; i < text.size() && text[i] != u'.'; ++i) {
            if (text[i] >= u'0' && text[i] <= u'9' && number < 1000000000) {
                number = number * 10 + static_cast<std::uint64_t>(text[i] - u'0');
            }
        }
        // A trailing dot is consumed with its part, so "110." ends after 110 rather than leaving
        // an empty part.
        text.remove_prefix(i < text.size() ? i + 1 : i);
        return number;
    };
    // The shorter version is padded with zeros: "110.0" against "110" compares 110 with 110, then
    // 0 with 0, and gives 0.
    while (!a.empty() || !b.empty()) {
        const std::uint64_t x = next(a);
        const std::uint64_t y = next(b);
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    return 0;
}

std::u16string EngineDllPath(std::u16string_view runtimeFolder) {
#if defined(__x86_64__) || defined(_M_X64)
    constexpr std::u16string_view processor = u"x64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    constexpr std::u16string_view processor = u"arm64";
#else
    constexpr std::u16string_view processor = u"x86";
#endif
    return Join(runtimeFolder,
                u"EBWebView\\" + std::u16string(processor) + u"\\EmbeddedBrowserWebView.dll");
}

TRuntimeSearch FindRuntime(const TRuntimeSources& sources) {
    TRuntimeSearch search;
    // A set, non-empty variable decides alone: the registry is not consulted even when the named
    // folder holds no runtime.
    if (const auto fixed = sources.Environment(kBrowserFolderVariable); fixed && !fixed->empty()) {
        search.FixedVersion = true;
        search.Folder = *fixed;
        const std::u16string dll = EngineDllPath(*fixed);
        if (!sources.FileExists(dll)) {
            search.Status = TRuntimeStatus::NotFound;
            search.Detail = dll;
            return search;
        }
        // Without a version resource the version is empty, which compares as 0 and so makes the
        // runtime TooOld.
        search.Version = sources.FileVersion(dll).value_or(u"");
        search.Status = CompareVersions(search.Version, kMinimumRuntimeVersion) < 0
                            ? TRuntimeStatus::TooOld
                            : TRuntimeStatus::Usable;
        return search;
    }
    std::optional<TRuntimeSearch> newest;
    for (const auto view :
         {TRegistryView::Machine32, TRegistryView::Machine64, TRegistryView::User}) {
        auto found = RegisteredRuntime(sources, view);
        if (found && (!newest || CompareVersions(found->Version, newest->Version) > 0)) {
            newest = std::move(found);
        }
    }
    // No registration found leaves the default search: NotFound, not fixed-version, with no
    // folder.
    if (!newest) {
        return search;
    }
    search = std::move(*newest);
    search.Status = CompareVersions(search.Version, kMinimumRuntimeVersion) < 0
                        ? TRuntimeStatus::TooOld
                        : TRuntimeStatus::Usable;
    return search;
}

std::u16string RuntimeProblemText(const TRuntimeSearch& search) {
    const std::u16string minimum(kMinimumRuntimeVersion);
    const std::u16string install =
        u"\n\nInstall the Evergreen WebView2 Runtime from "
        u"https://developer.microsoft.com/microsoft-edge/webview2/ and open the book again.";
    switch (search.Status) {
    case TRuntimeStatus::Usable:
        // A usable runtime gives an empty message.
        return {};
    case TRuntimeStatus::NotFound:
        if (search.FixedVersion) {
            return u"This book needs the Microsoft Edge WebView2 Runtime, but the folder that " +
                   std::u16string(kBrowserFolderVariable) + u" names holds none (" + search.Detail +
                   u" is missing)." + install;
        }
        return u"This book needs the Microsoft Edge WebView2 Runtime " + minimum +
               u" or later, which is not installed." + install;
    case TRuntimeStatus::TooOld:
        return u"This book needs the Microsoft Edge WebView2 Runtime " + minimum +
               u" or later; the runtime in " + search.Folder + u" is version " +
               (search.Version.empty() ? std::u16string(u"unknown") : search.Version) + u"." +
               install;
    case TRuntimeStatus::LoadFailed:
        return u"The Microsoft Edge WebView2 Runtime in " + search.Folder +
               u" could not be started (" + search.Detail + u")." +
               u"\n\nRepair or reinstall the Evergreen WebView2 Runtime from "
               u"https://developer.microsoft.com/microsoft-edge/webview2/ and open the book "
               u"again.";
    }
    return {};
}

// Each lambda below returns nullopt or false rather than failing, so the search only ever sees a
// value or its absence.
TRuntimeSources SystemRuntimeSources() {
    TRuntimeSources sources;
    sources.Environment = [](std::u16string_view name) -> std::optional<std::u16string> {
        const std::u16string key(name);
        // The first call returns the size needed including the terminator, or 0 when the variable
        // is not set.
        const DWORD size = GetEnvironmentVariableW(Wide(key), nullptr, 0);
        if (size == 0) {
            return std::nullopt;
        }
        std::vector<wchar_t> value(size);
        const DWORD length = GetEnvironmentVariableW(Wide(key), value.data(), size);
        // The second call returns the length without the terminator; a length that has reached the
        // buffer size means the variable grew between the two calls.
        if (length == 0 || length >= size) {
            return std::nullopt;
        }
        return Platform::Win32::FromWide({value.data(), length});
    };
    sources.Registry = [](TRegistryView view, std::u16string_view key,
                          std::u16string_view name) -> std::optional<std::u16string> {
        // The two machine views differ only in the WOW64 flag, which picks the 32- or 64-bit
        // registry whatever this program's own bitness is.
        HKEY root = view == TRegistryView::User ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
        REGSAM access = KEY_QUERY_VALUE;
        if (view == TRegistryView::Machine32) {
            access |= KEY_WOW64_32KEY;
        } else if (view == TRegistryView::Machine64) {
            access |= KEY_WOW64_64KEY;
        }
        HKEY opened = nullptr;
        if (RegOpenKeyExW(root, Wide(std::u16string(key)), 0, access, &opened) != ERROR_SUCCESS) {
            return std::nullopt;
        }
        const std::u16string valueName(name);
        std::optional<std::u16string> result;
        DWORD type = 0;
        DWORD bytes = 0;
        // A version or a folder: anything longer is not a registration of the runtime.
        constexpr DWORD kLargest = 64 * 1024;
        // The first query only reads the value's type and size, so only string values no larger
        // than kLargest get a buffer.
        if (RegQueryValueExW(opened, Wide(valueName), nullptr, &type, nullptr, &bytes) ==
                ERROR_SUCCESS &&
            (type == REG_SZ || type == REG_EXPAND_SZ) && bytes <= kLargest) {
            // One character more than the stored size, already zeroed, so that a value stored
            // without its terminator still ends in one.
            std::vector<wchar_t> text(bytes / sizeof(wchar_t) + 1, L'\0');
            DWORD got = bytes;
            if (RegQueryValueExW(opened, Wide(valueName), nullptr, &type,
                                 reinterpret_cast<BYTE*>(text.data()), &got) == ERROR_SUCCESS) {
                std::size_t length = std::min<std::size_t>(got / sizeof(wchar_t), text.size());
                // Stored terminators are dropped from the length, so "120.0" does not come back
                // with a trailing null.
                while (length > 0 && text[length - 1] == L'\0') {
                    --length;
                }
                result = Platform::Win32::FromWide({text.data(), length});
            }
        }
        RegCloseKey(opened);
        return result;
    };
    sources.FileExists = [](const std::u16string& path) {
        const DWORD attributes = GetFileAttributesW(Wide(path));
        // A directory with the DLL's name does not count as the file.
        return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
    };
    sources.FileVersion = [](const std::u16string& path) -> std::optional<std::u16string> {
        DWORD ignored = 0;
        const DWORD size = GetFileVersionInfoSizeW(Wide(path), &ignored);
        if (size == 0) {
            return std::nullopt;
        }
        std::vector<std::uint8_t> block(size);
        if (!GetFileVersionInfoW(Wide(path), 0, size, block.data())) {
            return std::nullopt;
        }
        VS_FIXEDFILEINFO* info = nullptr;
        UINT length = 0;
        if (!VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&info), &length) ||
            info == nullptr || length < sizeof(VS_FIXEDFILEINFO)) {
            return std::nullopt;
        }
        auto number = [](DWORD part) {
            const std::string digits = std::to_string(part);
            return std::u16string(digits.begin(), digits.end());
        };
        // The four 16-bit halves of the two version words, highest first: a most-significant word
        // of 0x006E0000 gives "110.0".
        return number(HIWORD(info->dwFileVersionMS)) + u"." +
               number(LOWORD(info->dwFileVersionMS)) + u"." +
               number(HIWORD(info->dwFileVersionLS)) + u"." + number(LOWORD(info->dwFileVersionLS));
    };
    return sources;
}

TWebView2Loader::TWebView2Loader() : TWebView2Loader(SystemRuntimeSources()) {}

TWebView2Loader::TWebView2Loader(const TRuntimeSources& sources) : FSearch(FindRuntime(sources)) {
    // Only a usable runtime is loaded; otherwise FCreate stays null and CreateEnvironment always
    // fails.
    if (FSearch.Status != TRuntimeStatus::Usable) {
        return;
    }
    const std::u16string dll = EngineDllPath(FSearch.Folder);
    // Its own folder first for what it loads in turn. It stays loaded: the environment and its
    // objects live as long as the process.
    HMODULE module = LoadLibraryExW(Wide(dll), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) {
        FSearch.Status = TRuntimeStatus::LoadFailed;
        // The status becomes LoadFailed, and the path with its system error code goes into Detail
        // for the message.
        FSearch.Detail = dll + u": error " + Hex(GetLastError());
        return;
    }
    FCreate = reinterpret_cast<TCreateCall>(reinterpret_cast<void*>(
        GetProcAddress(module, "CreateWebViewEnvironmentWithOptionsInternal")));
    // A DLL that loads but lacks the call is also LoadFailed, with no error code in the detail.
    if (FCreate == nullptr) {
        FSearch.Status = TRuntimeStatus::LoadFailed;
        FSearch.Detail = dll + u" has no environment creation call";
    }
}

HRESULT TWebView2Loader::CreateEnvironment(
    const std::u16string& userDataFolder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) const {
    if (FCreate == nullptr || handler == nullptr) {
        return E_FAIL;
    }
    // The runtime's kinds: 0 an installed (evergreen) one, 1 a fixed-version one.
    return FCreate(true, FSearch.FixedVersion ? 1 : 0,
                   userDataFolder.empty() ? nullptr : Wide(userDataFolder), options, handler);
}

const TWebView2Loader& EngineLoader() {
    // A function-local static is built once, on the first call from any thread, so the search and
    // the load are done only once per process.
    static const TWebView2Loader loader;
    return loader;
}

HRESULT CreateEngineEnvironment(std::u16string_view userDataFolder,
                                ICoreWebView2EnvironmentOptions* options,
                                ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
    const TWebView2Loader& loader = EngineLoader();
    switch (loader.Status()) {
    case TRuntimeStatus::Usable:
        return loader.CreateEnvironment(std::u16string(userDataFolder), options, done);
    // Each failed status maps to its own error code, so a caller can tell them apart without the
    // text; LoadFailed falls through to the module-not-found code.
    case TRuntimeStatus::NotFound:
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    case TRuntimeStatus::TooOld:
        return HRESULT_FROM_WIN32(ERROR_PRODUCT_VERSION);
    case TRuntimeStatus::LoadFailed:
        break;
    }
    return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
}

std::u16string EngineProblemText(HRESULT failure) {
    const TWebView2Loader& loader = EngineLoader();
    // When the search or the load failed, that message is given and failure is not used.
    if (loader.Status() != TRuntimeStatus::Usable) {
        return loader.ProblemText();
    }
    // With a usable runtime, a copy of its search is marked LoadFailed so that the message names
    // the runtime's folder and the failure code.
    TRuntimeSearch failed = loader.Search();
    failed.Status = TRuntimeStatus::LoadFailed;
    failed.Detail = u"error " + Hex(static_cast<std::uint32_t>(failure));
    return RuntimeProblemText(failed);
}

} // namespace Quillmark::Win32

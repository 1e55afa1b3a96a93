// Where the engine's runtime is looked for, and what a reader is told without one.
#include "win32/WebView2Loader.h"

#include "shared/Text.h"

#include "../unit/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <tuple>

namespace {

using namespace Quillmark::Win32;
using Quillmark::Shared::Utf16ToUtf8;
using Quillmark::Testing::TTempDir;

// Key where a registration keeps its version in "pv" and its install folder in "location";
// Register below writes exactly these two values.
const std::u16string kClients =
    u"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
// Read when Clients gives a version but no location; its "EBWebView" value names the runtime
// folder itself, used without a version appended.
const std::u16string kClientState =
    u"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// A machine described by tables: variables, registry values, files and their versions.
struct TMachine {
    // Environment variables by name; a name not in the map reads as unset.
    std::map<std::u16string, std::u16string> Variables;
    // Values keyed by view, key path and value name, so the same key under two views gives two
    // separate entries.
    std::map<std::tuple<TRegistryView, std::u16string, std::u16string>, std::u16string> Values;
    // Paths that FileExists reports as present; every other path counts as absent.
    std::set<std::u16string> Files;
    // Version text by file path; a file not listed tells no version.
    std::map<std::u16string, std::u16string> Versions;

    // A runtime registered as EdgeUpdate registers it, with its DLL in place.
    void Register(TRegistryView view, const std::u16string& version,
                  const std::u16string& location) {
        // Writes pv and location into the chosen view and adds the DLL under
        // location\version\EBWebView\x64; erasing that path from Files afterwards leaves the
        // registration without its DLL.
        Values[{view, kClients, u"pv"}] = version;
        Values[{view, kClients, u"location"}] = location;
        Files.insert(location + u"\\" + version + u"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll");
    }

    // Wraps the four tables in the callbacks FindRuntime reads. Each lambda captures this, so the
    // machine must outlive the returned sources; that holds in the loop below, where both live in
    // one iteration.
    TRuntimeSources Sources() const {
        TRuntimeSources sources;
        sources.Environment = [this](std::u16string_view name) -> std::optional<std::u16string> {
            const auto found = Variables.find(std::u16string(name));
            return found == Variables.end() ? std::nullopt : std::optional(found->second);
        };
        sources.Registry = [this](TRegistryView view, std::u16string_view key,
                                  std::u16string_view value) -> std::optional<std::u16string> {
            const auto found = Values.find({view, std::u16string(key), std::u16string(value)});
            return found == Values.end() ? std::nullopt : std::optional(found->second);
        };
        sources.FileExists = [this](const std::u16string& path) { return Files.count(path) > 0; };
        sources.FileVersion = [this](const std::u16string& path) -> std::optional<std::u16string> {
            const auto found = Versions.find(path);
            return found == Versions.end() ? std::nullopt : std::optional(found->second);
        };
        return sources;
    }
};

const std::u16string kMachineApp = u"C:\\Program Files (x86)\\Microsoft\\EdgeWebView\\Application";
const std::u16string kUserApp =
    u"C:\\Users\\r\\AppData\\Local\\Microsoft\\EdgeWebView\\Application";
// Folder named by WEBVIEW2_BROWSER_EXECUTABLE_FOLDER in the fixed-version cases; kFixedDll is the
// file whose existence and version those cases set.
const std::u16string kFixed = u"D:\\Runtime\\Fixed";
const std::u16string kFixedDll = kFixed + u"\\EBWebView\\x64\\EmbeddedBrowserWebView.dll";

TEST(WebView2Runtime, FoundWhereItRegistersItself) {
    struct TCase {
        const char* name;
        std::function<void(TMachine&)> setUp;
        TRuntimeStatus status;
        std::u16string folder;
        std::u16string version;
        bool fixed;
    };
    // Folder is location plus version for a registration, and the variable's folder for a
    // fixed-version runtime; it and FixedVersion are reported even when the result is NotFound or
    // TooOld.
    const TCase cases[] = {
        {"nothing installed", [](TMachine&) {}, TRuntimeStatus::NotFound, u"", u"", false},
        {"machine-wide, 32-bit view",
         [](TMachine& m) { m.Register(TRegistryView::Machine32, u"120.0.2210.91", kMachineApp); },
         TRuntimeStatus::Usable, kMachineApp + u"\\120.0.2210.91", u"120.0.2210.91", false},
        {"machine-wide, 64-bit view",
         [](TMachine& m) { m.Register(TRegistryView::Machine64, u"131.0.1.2", kMachineApp); },
         TRuntimeStatus::Usable, kMachineApp + u"\\131.0.1.2", u"131.0.1.2", false},
        {"per user",
         [](TMachine& m) { m.Register(TRegistryView::User, u"118.0.2088.76", kUserApp); },
         TRuntimeStatus::Usable, kUserApp + u"\\118.0.2088.76", u"118.0.2088.76", false},
        {"the newest of two registrations",
         [](TMachine& m) {
             m.Register(TRegistryView::Machine32, u"119.0.2151.58", kMachineApp);
             m.Register(TRegistryView::User, u"120.0.2210.91", kUserApp);
         },
         TRuntimeStatus::Usable, kUserApp + u"\\120.0.2210.91", u"120.0.2210.91", false},
        {"version parts compare as numbers",
         [](TMachine& m) {
             // 10000 beats 9999 only when each part is compared as a number; compared as text,
             // "9999" would sort after "10000".
             m.Register(TRegistryView::Machine32, u"120.0.10000.1", kMachineApp);
             m.Register(TRegistryView::User, u"120.0.9999.1", kUserApp);
         },
         TRuntimeStatus::Usable, kMachineApp + u"\\120.0.10000.1", u"120.0.10000.1", false},
        {"a registration whose DLL is gone is passed over",
         [](TMachine& m) {
             m.Register(TRegistryView::Machine32, u"119.0.2151.58", kMachineApp);
             m.Register(TRegistryView::User, u"125.0.1.1", kUserApp);
             // Only the newer user DLL is deleted, so the older machine-wide registration becomes
             // the result.
             m.Files.erase(kUserApp + u"\\125.0.1.1\\EBWebView\\x64\\EmbeddedBrowserWebView.dll");
         },
         TRuntimeStatus::Usable, kMachineApp + u"\\119.0.2151.58", u"119.0.2151.58", false},
        {"only a registration without its DLL",
         [](TMachine& m) {
             m.Register(TRegistryView::Machine32, u"119.0.2151.58", kMachineApp);
             m.Files.clear();
         },
         TRuntimeStatus::NotFound, u"", u"", false},
        {"a runtime being removed (0.0.0.0)",
         [](TMachine& m) { m.Register(TRegistryView::Machine32, u"0.0.0.0", kMachineApp); },
         TRuntimeStatus::NotFound, u"", u"", false},
        {"the folder from ClientState when Clients names no location",
         [](TMachine& m) {
             // Only pv is set under Clients, so the folder has to come from the ClientState value.
             m.Values[{TRegistryView::Machine32, kClients, u"pv"}] = u"121.0.2277.83";
             m.Values[{TRegistryView::Machine32, kClientState, u"EBWebView"}] = u"E:\\WV\\121";
             m.Files.insert(u"E:\\WV\\121\\EBWebView\\x64\\EmbeddedBrowserWebView.dll");
         },
         TRuntimeStatus::Usable, u"E:\\WV\\121", u"121.0.2277.83", false},
        {"older than the custom scheme interfaces",
         [](TMachine& m) { m.Register(TRegistryView::Machine32, u"109.0.1518.78", kMachineApp); },
         TRuntimeStatus::TooOld, kMachineApp + u"\\109.0.1518.78", u"109.0.1518.78", false},
        {"the oldest usable one",
         [](TMachine& m) { m.Register(TRegistryView::Machine32, u"110.0.1587.40", kMachineApp); },
         TRuntimeStatus::Usable, kMachineApp + u"\\110.0.1587.40", u"110.0.1587.40", false},
        {"just before it",
         [](TMachine& m) { m.Register(TRegistryView::Machine32, u"110.0.1587.39", kMachineApp); },
         TRuntimeStatus::TooOld, kMachineApp + u"\\110.0.1587.39", u"110.0.1587.39", false},
        {"a fixed-version runtime wins over a registered one",
         [](TMachine& m) {
             m.Register(TRegistryView::Machine32, u"130.0.1.1", kMachineApp);
             m.Variables[u"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"] = kFixed;
             m.Files.insert(kFixedDll);
             m.Versions[kFixedDll] = u"115.0.1901.183";
         },
         TRuntimeStatus::Usable, kFixed, u"115.0.1901.183", true},
        {"a fixed-version folder without the runtime: no fallback to the registered one",
         [](TMachine& m) {
             m.Register(TRegistryView::Machine32, u"130.0.1.1", kMachineApp);
             m.Variables[u"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"] = kFixed;
         },
         TRuntimeStatus::NotFound, kFixed, u"", true},
        {"an old fixed-version runtime",
         [](TMachine& m) {
             m.Variables[u"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"] = kFixed;
             m.Files.insert(kFixedDll);
             m.Versions[kFixedDll] = u"100.0.1185.36";
         },
         TRuntimeStatus::TooOld, kFixed, u"100.0.1185.36", true},
        {"a fixed-version runtime that tells no version",
         [](TMachine& m) {
             // With no entry in Versions the fixed runtime has no version, and an empty version is
             // rated TooOld.
             m.Variables[u"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"] = kFixed;
             m.Files.insert(kFixedDll);
         },
         TRuntimeStatus::TooOld, kFixed, u"", true},
        {"an empty variable counts as unset",
         [](TMachine& m) {
             // An empty value falls through to the registry search, just as a missing variable
             // does.
             m.Variables[u"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"] = u"";
             m.Register(TRegistryView::User, u"120.0.2210.91", kUserApp);
         },
         TRuntimeStatus::Usable, kUserApp + u"\\120.0.2210.91", u"120.0.2210.91", false},
    };
    // A fresh machine for each case keeps one case's registrations out of the next; every failure
    // is tagged with the case name.
    for (const TCase& c : cases) {
        TMachine machine;
        c.setUp(machine);
        const TRuntimeSearch search = FindRuntime(machine.Sources());
        EXPECT_EQ(search.Status, c.status) << c.name;
        // Strings are compared as UTF-8 so gtest can print readable values when they differ.
        EXPECT_EQ(Utf16ToUtf8(search.Folder), Utf16ToUtf8(c.folder)) << c.name;
        EXPECT_EQ(Utf16ToUtf8(search.Version), Utf16ToUtf8(c.version)) << c.name;
        EXPECT_EQ(search.FixedVersion, c.fixed) << c.name;
    }
}

TEST(WebView2Runtime, VersionsCompareByNumber) {
    const std::tuple<std::u16string, std::u16string, int> cases[] = {
        {u"110.0.1587.40", u"110.0.1587.40", 0},
        {u"110.0.1587.41", u"110.0.1587.40", 1},
        {u"99.0.1150.55", u"110.0.1587.40", -1},
        {u"110.1", u"110.0.1587.40", 1},
        {u"110", u"110.0.0.0", 0},
        {u"", u"0.0.0.0", 0},
        {u"", u"110.0.1587.40", -1},
        {u"x.y", u"0", 0},
    };
    // Each pair is checked in both orders, so swapping the operands must negate the result.
    for (const auto& [a, b, expected] : cases) {
        EXPECT_EQ(CompareVersions(a, b), expected) << Utf16ToUtf8(a) << " vs " << Utf16ToUtf8(b);
        EXPECT_EQ(CompareVersions(b, a), -expected) << Utf16ToUtf8(b) << " vs " << Utf16ToUtf8(a);
    }
}

// Every problem text names the runtime and where to get it. NotFound and TooOld also state the
// minimum 110.0.1587.40, and TooOld adds the version it found. LoadFailed includes its Detail, and
// the fixed-version text names the variable and the DLL path held in Detail. A Usable search gives
// an empty text.
TEST(WebView2Runtime, MessagesSayWhatToInstall) {
    TRuntimeSearch missing;
    missing.Status = TRuntimeStatus::NotFound;
    TRuntimeSearch old;
    old.Status = TRuntimeStatus::TooOld;
    old.Folder = u"C:\\WV\\109.0.1518.78";
    old.Version = u"109.0.1518.78";
    TRuntimeSearch broken;
    broken.Status = TRuntimeStatus::LoadFailed;
    broken.Folder = u"C:\\WV\\120";
    broken.Detail = u"error 0x000000C1";
    TRuntimeSearch fixed;
    fixed.Status = TRuntimeStatus::NotFound;
    fixed.FixedVersion = true;
    fixed.Folder = kFixed;
    fixed.Detail = kFixedDll;
    for (const auto* search : {&missing, &old, &broken, &fixed}) {
        const std::string text = Utf16ToUtf8(RuntimeProblemText(*search));
        EXPECT_NE(text.find("Microsoft Edge WebView2 Runtime"), std::string::npos) << text;
        EXPECT_NE(text.find("https://developer.microsoft.com/microsoft-edge/webview2/"),
                  std::string::npos)
            << text;
    }
    EXPECT_NE(Utf16ToUtf8(RuntimeProblemText(missing)).find("110.0.1587.40 or later"),
              std::string::npos);
    const std::string tooOld = Utf16ToUtf8(RuntimeProblemText(old));
    EXPECT_NE(tooOld.find("110.0.1587.40 or later"), std::string::npos) << tooOld;
    EXPECT_NE(tooOld.find("version 109.0.1518.78"), std::string::npos) << tooOld;
    EXPECT_NE(Utf16ToUtf8(RuntimeProblemText(broken)).find("error 0x000000C1"), std::string::npos);
    const std::string fixedText = Utf16ToUtf8(RuntimeProblemText(fixed));
    EXPECT_NE(fixedText.find("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"), std::string::npos);
    EXPECT_NE(fixedText.find(Utf16ToUtf8(kFixedDll)), std::string::npos);
    TRuntimeSearch usable;
    usable.Status = TRuntimeStatus::Usable;
    EXPECT_TRUE(RuntimeProblemText(usable).empty());
}

// Widens each wchar_t to a char16_t; on Windows both hold UTF-16 units.
std::u16string Utf16(const std::wstring& text) {
    return std::u16string(text.begin(), text.end());
}

// The system's sources read the real registry, variables and version resources.
TEST(WebView2Runtime, SystemSourcesReadThisMachine) {
    // Works on a scratch key under HKEY_CURRENT_USER: the User view must find it and the Machine32
    // view must not.
    const TRuntimeSources sources = SystemRuntimeSources();
    const std::u16string key = u"Software\\Quillmark\\LoaderTest";
    HKEY opened = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, reinterpret_cast<const wchar_t*>(key.c_str()), 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &opened, nullptr),
              ERROR_SUCCESS);
    const std::wstring value = L"C:\\Program Files\\Runtime \u00e9";
    RegSetValueExW(opened, L"location", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    // A REG_DWORD value must read as nullopt, so only string values come back as text.
    const DWORD number = 7;
    RegSetValueExW(opened, L"number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                   sizeof number);
    RegCloseKey(opened);
    EXPECT_EQ(sources.Registry(TRegistryView::User, key, u"location"), Utf16(value));
    EXPECT_EQ(sources.Registry(TRegistryView::User, key, u"number"), std::nullopt);
    EXPECT_EQ(sources.Registry(TRegistryView::User, key, u"absent"), std::nullopt);
    EXPECT_EQ(sources.Registry(TRegistryView::Machine32, key, u"location"), std::nullopt);
    // The scratch key is deleted before the remaining checks; failed EXPECTs above do not return,
    // so this line still runs.
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Quillmark\\LoaderTest");

    SetEnvironmentVariableW(L"QM_LOADER_TEST", L"D:\\R\u00e9");
    EXPECT_EQ(sources.Environment(u"QM_LOADER_TEST"), u"D:\\R\u00e9");
    // A null value deletes the variable, which must then read as nullopt, not as an empty string.
    SetEnvironmentVariableW(L"QM_LOADER_TEST", nullptr);
    EXPECT_EQ(sources.Environment(u"QM_LOADER_TEST"), std::nullopt);

    // kernel32.dll in the system folder is a file that exists and has a version resource, while
    // the folder itself must not count as a file.
    wchar_t system[MAX_PATH];
    ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
    const std::u16string kernel = Utf16(system) + u"\\kernel32.dll";
    EXPECT_TRUE(sources.FileExists(kernel));
    EXPECT_FALSE(sources.FileExists(Utf16(system)));
    EXPECT_FALSE(sources.FileExists(Utf16(system) + u"\\no-such-file.dll"));
    const auto version = sources.FileVersion(kernel);
    ASSERT_TRUE(version.has_value());
    // Any version above "0" passes, so the exact build of the system's kernel32 does not matter.
    EXPECT_GT(CompareVersions(*version, u"0"), 0) << Utf16ToUtf8(*version);
}

// A runtime folder whose DLL is not a program: the start fails, and says so.
TEST(WebView2Runtime, AnEngineThatDoesNotLoadIsReported) {
    TTempDir dir;
    const auto folder = dir.Path() / "runtime";
    std::filesystem::create_directories(folder / "EBWebView" / "x64");
    std::ofstream(folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll") << "not a DLL";
    TRuntimeSources sources = SystemRuntimeSources();
    // Only the browser-folder variable is set and every other name reads as unset; the registry
    // and file checks stay the real system ones.
    sources.Environment = [&](std::u16string_view name) -> std::optional<std::u16string> {
        if (name == kBrowserFolderVariable) {
            return Utf16(folder.wstring());
        }
        return std::nullopt;
    };
    sources.FileVersion = [](const std::u16string&) {
        return std::optional<std::u16string>(u"120.0.0.0");
    };
    const TWebView2Loader loader(sources);
    EXPECT_EQ(loader.Status(), TRuntimeStatus::LoadFailed);
    const std::string text = Utf16ToUtf8(loader.ProblemText());
    EXPECT_NE(text.find("could not be started"), std::string::npos) << text;
    EXPECT_NE(text.find("EmbeddedBrowserWebView.dll: error 0x"), std::string::npos) << text;
    // A loader in the LoadFailed state answers CreateEnvironment with E_FAIL.
    EXPECT_EQ(loader.CreateEnvironment(u"", nullptr, nullptr), E_FAIL);
}

} // namespace

namespace {

// The project's stand-in runtime, found and started as the real one is.
class WebView2FakeRuntime : public ::testing::Test {
protected:
    // The adjacent literal L"" makes each build-supplied narrow string wide, and it is then
    // widened again to u16string.
    static std::u16string Root() { return Utf16(L"" QM_FAKE_WEBVIEW2_ROOT); }
    static std::u16string Version() { return Utf16(L"" QM_FAKE_WEBVIEW2_VERSION); }
    // Deletes the per-user Clients key that ARegisteredRuntimeIsFoundInTheRegistry writes, so no
    // later search sees it; a test that never wrote the key just deletes nothing.
    void TearDown() override {
        RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Microsoft\\EdgeUpdate\\Clients\\"
                                          L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}");
    }
};

// Takes the environment that the creation call gives back. COM objects go through Release,
// never through a destructor of their interface, which has none.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class TDone : public ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler {
public:
    // Lives on the stack inside CreateAndWait, so AddRef and Release return fixed counts and never
    // free it, and QueryInterface hands back this for every interface id. It is only valid while
    // CreateAndWait runs.
    virtual ~TDone() = default;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
        *out = this;
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    // Records the result and whether an environment came back, then copies the browser version
    // string before freeing it with CoTaskMemFree.
    HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Environment* e) override {
        Result = result;
        Environment = e != nullptr;
        LPWSTR version = nullptr;
        if (e != nullptr && SUCCEEDED(e->get_BrowserVersionString(&version))) {
            Version = reinterpret_cast<const char16_t*>(version);
            CoTaskMemFree(version);
        }
        return S_OK;
    }
    // E_PENDING means Invoke has not run yet; CreateAndWait polls this value.
    HRESULT Result = E_PENDING;
    bool Environment = false;
    std::u16string Version;
};
#pragma GCC diagnostic pop

// What the creation call gave back, through the message loop as the engine answers.
HRESULT CreateAndWait(const TWebView2Loader& loader, const std::u16string& userData) {
    // A failed start is returned at once. Otherwise messages are pumped for at most 500 rounds of
    // 10 ms, about 5 seconds, until Invoke replaces E_PENDING; if it never does, E_PENDING is
    // returned.
    TDone done;
    const HRESULT started = loader.CreateEnvironment(userData, nullptr, &done);
    if (FAILED(started)) {
        return started;
    }
    MSG message;
    for (int i = 0; i < 500 && done.Result == E_PENDING; ++i) {
        // The answer comes through this thread's message queue, so the loop dispatches messages
        // instead of only sleeping.
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            DispatchMessageW(&message);
        }
        if (done.Result == E_PENDING) {
            Sleep(10);
        }
    }
    // Both callers expect 120.0.2210.91, the same version the search reports for this runtime.
    EXPECT_TRUE(done.Environment);
    EXPECT_EQ(Utf16ToUtf8(done.Version), "120.0.2210.91");
    return done.Result;
}

// Sets the browser-folder variable to Root\Version, so the search takes the fixed-version path and
// reads the version from the DLL itself.
TEST_F(WebView2FakeRuntime, AFixedVersionFolderIsLoadedWithItsOwnVersion) {
    TRuntimeSources sources = SystemRuntimeSources();
    const std::u16string folder = Root() + u"\\" + Version();
    sources.Environment = [&](std::u16string_view name) -> std::optional<std::u16string> {
        return name == kBrowserFolderVariable ? std::optional(folder) : std::nullopt;
    };
    const TWebView2Loader loader(sources);
    ASSERT_EQ(loader.Status(), TRuntimeStatus::Usable) << Utf16ToUtf8(loader.ProblemText());
    EXPECT_TRUE(loader.Search().FixedVersion);
    EXPECT_EQ(Utf16ToUtf8(loader.Search().Version), "120.0.2210.91");
    EXPECT_EQ(CreateAndWait(loader, u""), S_OK);
}

// Registered for this user, as the runtime's per-user installer registers it.
TEST_F(WebView2FakeRuntime, ARegisteredRuntimeIsFoundInTheRegistry) {
    // Writes pv and location under the per-user Clients key, as a per-user registration has them;
    // TearDown removes the key again.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER,
                              L"Software\\Microsoft\\EdgeUpdate\\Clients\\"
                              L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}",
                              0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::u16string version16 = Version();
    const std::u16string location16 = Root();
    const std::wstring version(version16.begin(), version16.end());
    const std::wstring location(location16.begin(), location16.end());
    RegSetValueExW(key, L"pv", 0, REG_SZ, reinterpret_cast<const BYTE*>(version.c_str()),
                   static_cast<DWORD>((version.size() + 1) * sizeof(wchar_t)));
    RegSetValueExW(key, L"location", 0, REG_SZ, reinterpret_cast<const BYTE*>(location.c_str()),
                   static_cast<DWORD>((location.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    TRuntimeSources sources = SystemRuntimeSources();
    // All variables read as unset, so a browser-folder variable on the machine cannot turn this
    // into a fixed-version search.
    sources.Environment = [](std::u16string_view) { return std::optional<std::u16string>(); };
    const TWebView2Loader loader(sources);
    ASSERT_EQ(loader.Status(), TRuntimeStatus::Usable) << Utf16ToUtf8(loader.ProblemText());
    EXPECT_FALSE(loader.Search().FixedVersion);
    // The found folder is location joined with pv, the same rule the table-driven cases check.
    EXPECT_EQ(Utf16ToUtf8(loader.Search().Folder), Utf16ToUtf8(Root() + u"\\" + Version()));
    EXPECT_EQ(CreateAndWait(loader, u""), S_OK);
}

} // namespace

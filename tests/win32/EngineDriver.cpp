// Runs a book under Wine and waits for it to end, as a reader who confirms every message box:
// each box's caption and text is printed ("box: CAPTION | TEXT") before it is confirmed, then
// the exit code ("exit: N").
//   EngineDriver BOOK.exe [SECONDS]
// Exit status 0 when the book ended in time, 1 when it had to be stopped.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <set>
#include <string>

namespace {

std::string Utf8(const std::wstring& text) {
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(size > 0 ? size - 1 : 0, '\0');
    if (size > 1) {
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), size, nullptr, nullptr);
    }
    return out;
}

struct TFind {
    DWORD Process;
    HWND Found;
};

BOOL CALLBACK FindBox(HWND window, LPARAM data) {
    auto* find = reinterpret_cast<TFind*>(data);
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    wchar_t name[16] = {};
    GetClassNameW(window, name, 16);
    if (process == find->Process && std::wcscmp(name, L"#32770") == 0 && IsWindowVisible(window)) {
        find->Found = window;
        return FALSE;
    }
    return TRUE;
}

// The texts of a box's static controls: the message (the icon's control has none).
BOOL CALLBACK CollectText(HWND child, LPARAM data) {
    wchar_t name[16] = {};
    GetClassNameW(child, name, 16);
    if (_wcsicmp(name, L"Static") == 0) {
        wchar_t text[4096] = {};
        GetWindowTextW(child, text, 4096);
        if (text[0] != L'\0') {
            auto* all = reinterpret_cast<std::wstring*>(data);
            *all += (all->empty() ? L"" : L" ") + std::wstring(text);
        }
    }
    return TRUE;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: EngineDriver BOOK.exe [SECONDS]\n");
        return 2;
    }
    const DWORD seconds = argc > 2 ? static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)) : 60;
    std::wstring commandLine = L"\"" + std::wstring(argv[1]) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION run{};
    if (!CreateProcessW(argv[1], commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &run)) {
        std::printf("start failed: %lu\n", GetLastError());
        return 1;
    }
    std::set<HWND> seen;
    for (DWORD waited = 0; waited < seconds * 1000; waited += 50) {
        if (WaitForSingleObject(run.hProcess, 50) == WAIT_OBJECT_0) {
            DWORD code = 0;
            GetExitCodeProcess(run.hProcess, &code);
            std::printf("exit: %lu\n", code);
            std::fflush(stdout);
            return 0;
        }
        TFind find{run.dwProcessId, nullptr};
        EnumWindows(FindBox, reinterpret_cast<LPARAM>(&find));
        if (find.Found != nullptr && seen.insert(find.Found).second) {
            // The box lays out its controls as it shows.
            Sleep(200);
            wchar_t caption[512] = {};
            GetWindowTextW(find.Found, caption, 512);
            std::wstring text;
            EnumChildWindows(find.Found, CollectText, reinterpret_cast<LPARAM>(&text));
            for (auto& c : text) {
                if (c == L'\r' || c == L'\n') {
                    c = L' ';
                }
            }
            std::printf("box: %s | %s\n", Utf8(caption).c_str(), Utf8(text).c_str());
            std::fflush(stdout);
            PostMessageW(find.Found, WM_COMMAND, IDOK, 0);
        }
    }
    TerminateProcess(run.hProcess, 99);
    std::printf("stopped after %lu s\n", seconds);
    return 1;
}

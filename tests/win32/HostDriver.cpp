// Drives quillmark-runtime.exe under Wine as a reader would, through Win32 only: it starts a
// book, types into its password prompt, reads the main window's shape back and closes it.
//   HostDriver password BOOK.exe PASSWORD-WRONG-CASE PASSWORD EXIT-CODE
//       a wrong letter case keeps the book closed; closing the prompt ends with 0 and no window
//       (second run) or the right password opens the main window
//   HostDriver shape BOOK.exe WIDTH HEIGHT MIN-W MIN-H MAX-W MAX-H TOPMOST EXIT-CODE
//       the main window's outer size, the limits that resizing meets, and stay-on-top
// Exit status 0 when every check held; each failed check is printed.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

constexpr const wchar_t* kPromptClass = L"QuillmarkPasswordPrompt";
constexpr const wchar_t* kMainClass = L"QuillmarkMainWindow";
constexpr const wchar_t* kMessageBoxClass = L"#32770";
constexpr DWORD kWaitMs = 30000;

int Failures = 0;

void Check(bool held, const char* what) {
    std::printf("%s: %s\n", held ? "ok" : "FAIL", what);
    if (!held) {
        ++Failures;
    }
}

struct TFind {
    DWORD Process;
    const wchar_t* Class;
    HWND Found;
};

BOOL CALLBACK FindWindowOf(HWND window, LPARAM data) {
    auto* find = reinterpret_cast<TFind*>(data);
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    if (process == find->Process && std::wcscmp(name, find->Class) == 0) {
        find->Found = window;
        return FALSE;
    }
    return TRUE;
}

HWND WindowOf(DWORD process, const wchar_t* windowClass) {
    TFind find{process, windowClass, nullptr};
    EnumWindows(FindWindowOf, reinterpret_cast<LPARAM>(&find));
    return find.Found;
}

// Waits for a window of the class, while watching that no main window shows up when
// forbidMain is set; null when the time ran out or the process ended.
HWND WaitForWindow(const PROCESS_INFORMATION& run, const wchar_t* windowClass, DWORD ms,
                   bool* sawMain = nullptr) {
    for (DWORD waited = 0; waited < ms; waited += 50) {
        if (sawMain != nullptr && WindowOf(run.dwProcessId, kMainClass) != nullptr) {
            *sawMain = true;
        }
        if (HWND window = WindowOf(run.dwProcessId, windowClass)) {
            return window;
        }
        if (WaitForSingleObject(run.hProcess, 50) == WAIT_OBJECT_0) {
            return nullptr;
        }
    }
    return nullptr;
}

bool Start(const wchar_t* book, PROCESS_INFORMATION& run) {
    std::wstring commandLine = L"\"" + std::wstring(book) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    return CreateProcessW(book, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &run) != FALSE;
}

// The process's exit code once it has ended, watching for a main window meanwhile; -1 when it
// did not end in time.
long WaitForExit(const PROCESS_INFORMATION& run, bool* sawMain = nullptr) {
    for (DWORD waited = 0; waited < kWaitMs; waited += 50) {
        if (sawMain != nullptr && WindowOf(run.dwProcessId, kMainClass) != nullptr) {
            *sawMain = true;
        }
        if (WaitForSingleObject(run.hProcess, 50) == WAIT_OBJECT_0) {
            DWORD code = 0;
            GetExitCodeProcess(run.hProcess, &code);
            return static_cast<long>(code);
        }
    }
    TerminateProcess(run.hProcess, 99);
    return -1;
}

// The prompt's field: the window comes before its children.
HWND WaitForEdit(HWND prompt) {
    for (DWORD waited = 0; waited < kWaitMs && IsWindow(prompt); waited += 50) {
        if (HWND edit = FindWindowExW(prompt, nullptr, L"EDIT", nullptr);
            edit != nullptr && IsWindowVisible(prompt)) {
            return edit;
        }
        Sleep(50);
    }
    return nullptr;
}

void Type(HWND edit, const wchar_t* text) {
    for (const wchar_t* c = text; *c != L'\0'; ++c) {
        SendMessageW(edit, WM_CHAR, *c, 1);
    }
}

// Ends a run whose main window is there: the message box that says the engine is missing is
// confirmed, or the window, once shown, is asked to close.
long Finish(const PROCESS_INFORMATION& run, HWND main) {
    for (DWORD waited = 0; waited < kWaitMs; waited += 50) {
        if (HWND box = WindowOf(run.dwProcessId, kMessageBoxClass)) {
            SendMessageW(box, WM_COMMAND, IDOK, 0);
            break;
        }
        if (IsWindow(main) && IsWindowVisible(main)) {
            PostMessageW(main, WM_CLOSE, 0, 0);
            break;
        }
        if (WaitForSingleObject(run.hProcess, 50) == WAIT_OBJECT_0) {
            break;
        }
    }
    return WaitForExit(run);
}

void Close(PROCESS_INFORMATION& run) {
    CloseHandle(run.hThread);
    CloseHandle(run.hProcess);
}

int Password(const wchar_t* book, const wchar_t* wrongCase, const wchar_t* password,
             long exitCode) {
    // First: the wrong letter case, then the prompt closed.
    PROCESS_INFORMATION run{};
    if (!Start(book, run)) {
        Check(false, "the book starts");
        return 1;
    }
    bool sawMain = false;
    HWND prompt = WaitForWindow(run, kPromptClass, kWaitMs, &sawMain);
    Check(prompt != nullptr, "the password prompt appears");
    if (prompt == nullptr) {
        TerminateProcess(run.hProcess, 99);
        Close(run);
        return 1;
    }
    HWND edit = WaitForEdit(prompt);
    RECT client{};
    GetClientRect(prompt, &client);
    Check(client.right == 313 && client.bottom == 54, "the prompt's client area is 313 x 54");
    Check(edit != nullptr && (GetWindowLongW(edit, GWL_STYLE) & ES_PASSWORD) != 0,
          "the prompt has a masked field");
    Type(edit, wrongCase);
    Sleep(1500);
    Check(IsWindow(prompt) && WindowOf(run.dwProcessId, kMainClass) == nullptr,
          "a wrong letter case keeps the book closed");
    PostMessageW(prompt, WM_CLOSE, 0, 0);
    const long cancelled = WaitForExit(run, &sawMain);
    Check(cancelled == 0, "closing the prompt ends the program with exit code 0");
    Check(!sawMain, "closing the prompt shows no main window");
    Close(run);

    // Then: a wrong letter case corrected to the password.
    if (!Start(book, run)) {
        Check(false, "the book starts again");
        return 1;
    }
    prompt = WaitForWindow(run, kPromptClass, kWaitMs);
    edit = prompt ? WaitForEdit(prompt) : nullptr;
    if (edit == nullptr) {
        Check(false, "the password prompt appears again");
        TerminateProcess(run.hProcess, 99);
        Close(run);
        return 1;
    }
    Type(edit, wrongCase);
    Sleep(700);
    Check(WindowOf(run.dwProcessId, kMainClass) == nullptr, "the wrong case opens nothing");
    for (const wchar_t* c = wrongCase; *c != L'\0'; ++c) {
        SendMessageW(edit, WM_CHAR, VK_BACK, 1);
    }
    Type(edit, password);
    HWND main = WaitForWindow(run, kMainClass, kWaitMs);
    Check(main != nullptr, "the password opens the book's main window");
    Check(!IsWindow(prompt), "the prompt is gone");
    const long ended = Finish(run, main);
    std::printf("exit code %ld\n", ended);
    Check(ended == exitCode, "the book ends with the expected exit code");
    Close(run);
    return Failures == 0 ? 0 : 1;
}

int Shape(const wchar_t* book, int width, int height, int minWidth, int minHeight, int maxWidth,
          int maxHeight, bool topmost, long exitCode) {
    PROCESS_INFORMATION run{};
    if (!Start(book, run)) {
        Check(false, "the book starts");
        return 1;
    }
    HWND main = WaitForWindow(run, kMainClass, kWaitMs);
    Check(main != nullptr, "the main window appears");
    if (main == nullptr) {
        TerminateProcess(run.hProcess, 99);
        Close(run);
        return 1;
    }
    // Shaped by the time the engine is asked for: its message box, or the window shown.
    for (DWORD waited = 0; waited < kWaitMs && !IsWindowVisible(main) &&
                           WindowOf(run.dwProcessId, kMessageBoxClass) == nullptr;
         waited += 50) {
        Sleep(50);
    }
    const auto sizeOf = [main] {
        RECT rect{};
        GetWindowRect(main, &rect);
        return SIZE{rect.right - rect.left, rect.bottom - rect.top};
    };
    const SIZE start = sizeOf();
    std::printf("outer size %ld x %ld\n", start.cx, start.cy);
    Check(start.cx == width && start.cy == height, "the outer size is the settings' size");
    SetWindowPos(main, nullptr, 0, 0, 1, 1, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    const SIZE small = sizeOf();
    std::printf("made small: %ld x %ld\n", small.cx, small.cy);
    Check(small.cx == minWidth && small.cy == minHeight, "the window keeps its minimum size");
    SetWindowPos(main, nullptr, 0, 0, 5000, 5000, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    const SIZE large = sizeOf();
    std::printf("made large: %ld x %ld\n", large.cx, large.cy);
    Check((maxWidth == 0 || large.cx == maxWidth) && (maxHeight == 0 || large.cy == maxHeight),
          "the window keeps its maximum size");
    const bool isTopmost = (GetWindowLongW(main, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0;
    Check(isTopmost == topmost, topmost ? "the window stays on top" : "the window is not on top");
    const long ended = Finish(run, main);
    std::printf("exit code %ld\n", ended);
    Check(ended == exitCode, "the book ends with the expected exit code");
    Close(run);
    return Failures == 0 ? 0 : 1;
}

} // namespace

int main() {
    int count = 0;
    LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &count);
    if (args == nullptr) {
        return 2;
    }
    const auto number = [&](int i) { return std::wcstol(args[i], nullptr, 10); };
    if (count == 6 && std::wcscmp(args[1], L"password") == 0) {
        return Password(args[2], args[3], args[4], number(5));
    }
    if (count == 11 && std::wcscmp(args[1], L"shape") == 0) {
        return Shape(args[2], number(3), number(4), number(5), number(6), number(7), number(8),
                     number(9) != 0, number(10));
    }
    std::fprintf(stderr, "usage: HostDriver password BOOK WRONG RIGHT CODE | shape BOOK W H MINW "
                         "MINH MAXW MAXH TOPMOST CODE\n");
    return 2;
}

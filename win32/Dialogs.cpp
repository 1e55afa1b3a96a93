/*
 * Windows side of the program's dialogs and window handling: message boxes whose icon follows the
 * message kind, a save dialog whose pipe-separated filter is turned into the null-separated list
 * GetSaveFileNameW reads, minimizing and restoring the thread's top-level windows, and icons made
 * from PNG bytes. Every dialog is owned by the thread's active window, as DialogOwner returns it.
 */
#include "win32/Dialogs.h"

// The Windows headers name their resource call so; this file means the program's own.
#include <windows.h>
#undef FindResource
#include "shared/Resources.h"

#include <commdlg.h>

#include <vector>

namespace Quillmark::Win32 {

namespace {

// Copies unit by unit; wchar_t is UTF-16 on Windows, so surrogate pairs pass through unchanged.
std::wstring WideOf(std::u16string_view text) {
    return std::wstring(text.begin(), text.end());
}

} // namespace

// Each bar ends one part and NULs in the input are skipped; an odd part count means a complete
// description/pattern list. Example "Text|*.txt|All": parts is 2, "All" is erased, giving
// "Text\0*.txt\0\0". An empty filter leaves only one NUL, which SaveFile passes on as no filter.
std::wstring SaveDialogFilter(std::u16string_view filter) {
    std::wstring result;
    std::size_t parts = 0;
    for (char16_t c : filter) {
        if (c == u'|') {
            result.push_back(L'\0');
            ++parts;
        } else if (c != u'\0') {
            result.push_back(static_cast<wchar_t>(c));
        }
    }
    // A description without its pattern is dropped.
    if (parts % 2 == 0) {
        const auto last = result.rfind(L'\0');
        result.erase(last == std::wstring::npos ? 0 : last + 1);
    } else {
        result.push_back(L'\0');
    }
    result.push_back(L'\0');
    return result;
}

HWND DialogOwner() {
    return GetActiveWindow();
}

void TWin32Dialogs::ShowMessage(std::u16string_view text, std::u16string_view caption,
                                Shared::TMessageKind kind) {
    UINT icon = 0;
    switch (kind) {
    case Shared::TMessageKind::Plain:
        break;
    case Shared::TMessageKind::Information:
        icon = MB_ICONINFORMATION;
        break;
    case Shared::TMessageKind::Warning:
        icon = MB_ICONWARNING;
        break;
    case Shared::TMessageKind::Error:
        icon = MB_ICONERROR;
        break;
    }
    const std::wstring message = WideOf(text);
    const std::wstring title = WideOf(caption);
    MessageBoxW(DialogOwner(), message.c_str(), title.c_str(), MB_OK | icon);
}

std::optional<std::u16string> TWin32Dialogs::SaveFile(std::u16string_view filter,
                                                      std::u16string_view defaultExt) {
    const std::wstring filterText = SaveDialogFilter(filter);
    const std::wstring extension = WideOf(defaultExt);
    // 32768 units allow extended-length paths; the buffer starts empty, so no file name is
    // suggested.
    std::vector<wchar_t> name(32768, L'\0');
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = DialogOwner();
    dialog.lpstrFilter = filterText.size() > 1 ? filterText.c_str() : nullptr;
    dialog.lpstrFile = name.data();
    dialog.nMaxFile = static_cast<DWORD>(name.size());
    dialog.lpstrDefExt = extension.empty() ? nullptr : extension.c_str();
    dialog.Flags = OFN_EXPLORER | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_HIDEREADONLY;
    // Cancel and failure both return false and give no name.
    if (!GetSaveFileNameW(&dialog)) {
        return std::nullopt;
    }
    return std::u16string(reinterpret_cast<const char16_t*>(name.data()));
}

namespace {

BOOL CALLBACK ShowThreadWindow(HWND window, LPARAM command) {
    // Only visible windows without an owner are changed; owned windows follow their owner.
    if (IsWindowVisible(window) && GetWindow(window, GW_OWNER) == nullptr) {
        ShowWindow(window, static_cast<int>(command));
    }
    return TRUE;
}

} // namespace

void TWin32ApplicationHost::MinimizeApplication() {
    EnumThreadWindows(GetCurrentThreadId(), ShowThreadWindow, SW_MINIMIZE);
}

void TWin32ApplicationHost::RestoreApplication() {
    EnumThreadWindows(GetCurrentThreadId(), ShowThreadWindow, SW_RESTORE);
}

HICON IconFromPng(std::span<const std::uint8_t> png, int size) {
    // Fewer than 8 bytes cannot hold a PNG signature; the upper bound keeps the size within the
    // DWORD cast below.
    if (png.size() < 8 || png.size() > 0x7fffffff) {
        return nullptr;
    }
    // The function reads but does not write the bytes; it takes a non-constant pointer.
    std::vector<BYTE> copy(png.begin(), png.end());
    return CreateIconFromResourceEx(copy.data(), static_cast<DWORD>(copy.size()), TRUE, 0x00030000,
                                    size, size, LR_DEFAULTCOLOR);
}

HICON ProgramIcon(int size) {
    // A missing resource gives a null icon.
    const auto bytes = Shared::FindResource("icons/quillmark.png");
    return bytes ? IconFromPng(*bytes, size) : nullptr;
}

} // namespace Quillmark::Win32

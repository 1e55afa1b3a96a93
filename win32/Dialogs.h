#pragma once

#include "shared/Dialogs.h"
#include "shared/WindowHost.h"

#include <windows.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace Quillmark::Win32 {

// The save dialog's filter ("ZIP|*.zip") in the form GetSaveFileNameW reads: pairs of texts,
// each ended by a NUL, and one NUL more.
std::wstring SaveDialogFilter(std::u16string_view filter);

// Message boxes (MessageBoxW with the kind's icon) and the save dialog (GetSaveFileNameW), modal
// over the active window of the program.
class TWin32Dialogs final : public Shared::IDialogService {
public:
    void ShowMessage(std::u16string_view text, std::u16string_view caption,
                     Shared::TMessageKind kind) override;
    // Does not ask before replacing a file, as the GTK host's does not.
    std::optional<std::u16string> SaveFile(std::u16string_view filter,
                                           std::u16string_view defaultExt) override;
};

// appMinimize and appRestore: every visible top-level window of the program's thread.
class TWin32ApplicationHost final : public Shared::IApplicationHost {
public:
    void MinimizeApplication() override;
    void RestoreApplication() override;
};

// The window that dialogs are modal over: the active window of this thread, else null.
HWND DialogOwner();

// An icon from PNG bytes (as icon resources hold them since Windows Vista); null when they do
// not load. size 0: the picture's own size.
HICON IconFromPng(std::span<const std::uint8_t> png, int size);
// The program's own icon, compiled in; null when it cannot be read.
HICON ProgramIcon(int size);

} // namespace Quillmark::Win32

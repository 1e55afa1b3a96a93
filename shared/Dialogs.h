#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Quillmark::Shared {

enum class TMessageKind { Plain, Information, Warning, Error };

// Modal dialogs of the program. The GTK host implements it; tests use a recording double.
class IDialogService {
public:
    virtual ~IDialogService() = default;
    // A message box with one button, returning when the user has confirmed it.
    virtual void ShowMessage(std::u16string_view text, std::u16string_view caption,
                             TMessageKind kind) = 0;
    // The save dialog: filter as "ZIP|*.zip", default extension without dot. The chosen path,
    // or nullopt when the user cancelled.
    virtual std::optional<std::u16string> SaveFile(std::u16string_view filter,
                                                   std::u16string_view defaultExt) = 0;
};

} // namespace Quillmark::Shared

#pragma once

#include "shared/Shell.h"

namespace Quillmark::Platform {

// The desktop's "open" handling through GIO. Documents, folders and URLs go to the default
// handler of their type; programs (an executable ELF file or "#!" script) are started directly.
// Nothing is waited for. Relative paths are taken from the current folder.
class TGioShell final : public Shared::IShell {
public:
    bool Open(std::u16string_view path) override;
    // A program gets the parameter text split as a shell would (quotes and backslashes, no
    // expansion); other targets are opened and the parameter text is not used. False for a
    // parameter text with an unbalanced quote.
    bool Exec(std::u16string_view path, std::u16string_view arguments) override;
    // Asks the file manager (org.freedesktop.FileManager1) to show the item; without one, or
    // when it answers with an error, the folder that holds the item is opened instead.
    bool Explore(std::u16string_view path) override;
};

} // namespace Quillmark::Platform

#pragma once

#include <string_view>

namespace Quillmark::Shared {

// The desktop's "open" handling. Nothing is waited for; true when the desktop accepted it.
class IShell {
public:
    virtual ~IShell() = default;
    // A document opens in its default program, a folder in the file manager, a program starts.
    virtual bool Open(std::u16string_view path) = 0;
    // Starts a program with a parameter text that is split into arguments as a shell would.
    virtual bool Exec(std::u16string_view path, std::u16string_view arguments) = 0;
    // Shows the item in the file manager.
    virtual bool Explore(std::u16string_view path) = 0;
};

// Text quoted so that the system's own splitting of a parameter text gives it back as one
// argument: a POSIX shell's words, or the rules of CommandLineToArgvW on Windows.
std::u16string QuoteShellArgument(std::u16string_view text);

} // namespace Quillmark::Shared

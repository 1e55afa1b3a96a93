#include "runtime/RestrictedForm.h"

#include <cstdint>

namespace Quillmark::Runtime {

bool NeedsAccessPassword(std::u16string_view password) {
    return password.find_first_not_of(u" \t") != std::u16string_view::npos;
}

bool PasswordMatches(std::u16string_view typed, std::u16string_view password) {
    const std::size_t n = password.size();
    const std::uint64_t lengths = static_cast<std::uint64_t>(typed.size() ^ n);
    std::uint32_t diff = static_cast<std::uint32_t>(lengths | (lengths >> 32));
    // Walk the typed text only; past the password's end compare with its first unit, chosen by a
    // mask rather than a branch.
    for (std::size_t i = 0; i < typed.size(); ++i) {
        const std::size_t inside = 0 - static_cast<std::size_t>(i < n);
        const char16_t expected = n ? password[i & inside] : u'\0';
        diff |= static_cast<std::uint32_t>(typed[i] ^ expected);
    }
    return diff == 0;
}

TPasswordGate::TPasswordGate(std::u16string password) : FInput(std::move(password)) {}

TPasswordGate::~TPasswordGate() {
    // Leave no copy of the password in freed memory.
    volatile char16_t* p = FInput.data();
    for (std::size_t i = 0; i < FInput.size(); ++i) {
        p[i] = 0;
    }
}

bool TPasswordGate::TextChanged(std::u16string_view text) {
    if (FAccepting || !PasswordMatches(text, FInput)) {
        return false;
    }
    FAccepting = true;
    return true;
}

} // namespace Quillmark::Runtime

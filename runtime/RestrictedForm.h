#pragma once

#include <chrono>
#include <string>
#include <string_view>

// The rules of the access password prompt, apart from its window (gtk/RestrictedForm.h).
namespace Quillmark::Runtime {

// The prompt closes this long after the text has become the password.
inline constexpr std::chrono::milliseconds kAcceptDelay{500};

// Whether a publication with this AppPassword asks for it: not when it is empty or blanks only
// (the settings reader trims blanks away, so such a value never reaches here from settings).
bool NeedsAccessPassword(std::u16string_view password);

// Exact comparison, letter case and blanks included. Its running time depends on the length of
// typed alone (which the reader knows anyway), never on the password's length or content.
bool PasswordMatches(std::u16string_view typed, std::u16string_view password);

// The prompt's state. The text field's change event feeds TextChanged; once the text equals the
// password the prompt is accepting: it closes with OK after kAcceptDelay, and neither further
// changes nor a close request can turn it back. The original blocked its thread for the delay,
// so anything the reader did meanwhile came too late; this keeps that outcome without freezing.
class TPasswordGate {
public:
    explicit TPasswordGate(std::u16string password);
    ~TPasswordGate();
    TPasswordGate(const TPasswordGate&) = delete;
    TPasswordGate& operator=(const TPasswordGate&) = delete;

    // True exactly once: when text is the password; start the delay then.
    bool TextChanged(std::u16string_view text);
    bool Accepting() const { return FAccepting; }
    // A close request from the title bar or Alt+F4: true when the prompt may close with cancel.
    bool CanCancel() const { return !FAccepting; }

private:
    std::u16string FInput;
    bool FAccepting = false;
};

} // namespace Quillmark::Runtime

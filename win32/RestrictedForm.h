#pragma once

#include <string_view>

namespace Quillmark::Win32 {

// The window class of the prompt, for tests that look for it.
inline constexpr const wchar_t* kPasswordPromptClass = L"QuillmarkPasswordPrompt";

// The access password prompt, for the main window's creation: true at once, showing nothing,
// when password is empty or blanks only; otherwise a modal window built in code (a fixed
// 313 x 54 client area, the key picture at 16, 16, a masked field of 225 x 21 at 64, 16 that
// has the focus, no button, only a close button in the title bar, centred on the desktop),
// captioned with the publication title. It closes with true 500 ms after the field's whole
// text equals the password, letter case included; closing it otherwise gives false.
bool CheckAccessPassword(std::u16string_view password, std::u16string_view caption);

} // namespace Quillmark::Win32

#pragma once

#include <cstdint>

// The way back: keys and mouse buttons that step through a window's history, as the engine
// that books were written for did and the engine here does not by itself. A host asks only
// about keys the page left unhandled (not cancelled by the page, not used by a text field).
// Alt+Left and Alt+Right are not among them: the engine claims arrow keys whatever the page
// did, so the page's own script world decides those (resources/page/history.js).
namespace Quillmark::Runtime {

enum class THistoryStep { None, Back, Forward };

// BackSpace and Shift+BackSpace; the keyboard's own Back and Forward keys. virtualKey is a Windows
// virtual-key code, shift a set of Shared::TShiftFlag.
THistoryStep HistoryStepOfKey(std::uint16_t virtualKey, unsigned shift);

// The mouse's back and forward buttons: 8 and 9 as X numbers them (XBUTTON1 and XBUTTON2).
THistoryStep HistoryStepOfButton(unsigned button);

} // namespace Quillmark::Runtime

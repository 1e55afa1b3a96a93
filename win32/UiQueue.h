#pragma once

#include <functional>

namespace Quillmark::Win32 {

// Work for the user-interface thread, run from its message loop after the present message has
// been handled. The engine raises its events one at a time and must not wait inside one for a
// window (a message box, a dialog, another of its own calls): what would, is posted here.
// StartUiQueue runs once on that thread before anything is posted; PostToUi may be called from
// any thread afterwards.
void StartUiQueue();
void PostToUi(std::function<void()> work);

} // namespace Quillmark::Win32

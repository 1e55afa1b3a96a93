/*
 * Defines the shared main-window pointer, null until set, and script errors carrying UTF-8 and
 * UTF-16 text.
 */
#include "shared/GlobalMainForm.h"

#include "shared/Text.h"

namespace Quillmark::Shared {

TGlobalMainForm* ActiveMainForm = nullptr;

EScriptError::EScriptError(std::u16string message)
    : std::runtime_error(Utf16ToUtf8(message)), FMessage(std::move(message)) {}

} // namespace Quillmark::Shared

#pragma once

#include "shared/FileSystem.h"

#include <string>
#include <string_view>

// The wide-character side of the Windows file system calls.
namespace Quillmark::Platform::Win32 {

// The path as the wide calls take it: "/" turned into "\", and a long absolute path (drive
// letter or UNC) given the "\\?\" form that lifts the MAX_PATH limit.
std::wstring WidePath(std::u16string_view path);
std::u16string FromWide(std::wstring_view text);
// The system's words for an error code, without the line end that FormatMessage adds.
Shared::TOsError ErrorOf(unsigned long code);
Shared::TOsError LastError();

} // namespace Quillmark::Platform::Win32

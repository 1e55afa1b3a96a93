#pragma once

#include <string>

// What the core asks of the operating system's locale data.
namespace Quillmark::Shared {

// The decimal separator of the locale that the user's environment names, whatever the process
// has selected itself; "." when there is none.
std::u16string UserDecimalSeparator();
// The decimal separator of the process's current numeric locale; "." when there is none.
std::u16string ProcessDecimalSeparator();
// The simple upper-case form of one UTF-16 unit from the system's Unicode tables; c itself
// when it has none or the tables are missing.
char16_t UnicodeUpperUnit(char16_t c);

} // namespace Quillmark::Shared

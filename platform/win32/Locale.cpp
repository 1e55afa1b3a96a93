#include "shared/Locale.h"

#include <windows.h>

#include <clocale>

namespace Quillmark::Shared {

std::u16string UserDecimalSeparator() {
    wchar_t buffer[8] = {};
    const int length = GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_SDECIMAL, buffer, 8);
    if (length <= 1) {
        return u".";
    }
    return std::u16string(reinterpret_cast<const char16_t*>(buffer), std::size_t(length - 1));
}

std::u16string ProcessDecimalSeparator() {
    const lconv* numeric = std::localeconv();
    if (numeric == nullptr || numeric->decimal_point == nullptr ||
        *numeric->decimal_point == '\0') {
        return u".";
    }
    // The C runtime's locales name their separator in the locale's code page; a separator is
    // one character, and every locale's is ASCII or a single code-page byte.
    wchar_t wide[4] = {};
    if (MultiByteToWideChar(CP_ACP, 0, numeric->decimal_point, -1, wide, 4) <= 1) {
        return u".";
    }
    return std::u16string(reinterpret_cast<const char16_t*>(wide));
}

char16_t UnicodeUpperUnit(char16_t c) {
    wchar_t in = static_cast<wchar_t>(c);
    wchar_t out = 0;
    if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, &in, 1, &out, 1, nullptr, nullptr,
                      0) != 1) {
        return c;
    }
    return static_cast<char16_t>(out);
}

} // namespace Quillmark::Shared

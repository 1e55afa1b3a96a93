#include "shared/Locale.h"

#include "shared/Text.h"

#include <langinfo.h>
#include <locale.h>
#include <wctype.h>

namespace Quillmark::Shared {

namespace {

std::u16string Separator(const char* radix) {
    return radix != nullptr && *radix != '\0' ? Utf8ToUtf16(radix) : std::u16string(u".");
}

// The C library's Unicode tables in the built-in C.UTF-8 locale, without touching the
// process locale.
locale_t UnicodeLocale() {
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    return locale;
}

} // namespace

std::u16string UserDecimalSeparator() {
    locale_t locale = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(nullptr));
    if (locale == static_cast<locale_t>(nullptr)) {
        return u".";
    }
    std::u16string separator = Separator(nl_langinfo_l(RADIXCHAR, locale));
    freelocale(locale);
    return separator;
}

std::u16string ProcessDecimalSeparator() {
    return Separator(nl_langinfo(RADIXCHAR));
}

char16_t UnicodeUpperUnit(char16_t c) {
    const locale_t locale = UnicodeLocale();
    if (locale == locale_t{}) {
        // Latin-1 by hand should the built-in locale be missing.
        if (c >= 0xE0 && c <= 0xFE && c != 0xF7) {
            return static_cast<char16_t>(c - 0x20);
        }
        return c == 0xFF ? char16_t{0x178} : c;
    }
    const wint_t upper = towupper_l(c, locale);
    return upper <= 0xFFFF ? static_cast<char16_t>(upper) : c;
}

} // namespace Quillmark::Shared

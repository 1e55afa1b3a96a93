#include "shared/Shell.h"

#include <string>

namespace Quillmark::Shared {

// Single quotes take everything literally; a quote itself ends them, is escaped, and they
// start again.
std::u16string QuoteShellArgument(std::u16string_view text) {
    std::u16string result = u"'";
    for (const char16_t c : text) {
        if (c == u'\'') {
            result += u"'\\''";
        } else {
            result += c;
        }
    }
    result += u'\'';
    return result;
}

} // namespace Quillmark::Shared

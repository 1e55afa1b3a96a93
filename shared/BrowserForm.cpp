/*
 * Keeps one browser window's close bookkeeping, screens navigations, turns UTF-8 percent escapes
 * back into characters and builds the script error dialog text. TBrowserCloseState's answer from
 * FormClose depends on whether WindowClosing ran before it; the other functions keep no state.
 */
#include "shared/BrowserForm.h"

#include "shared/GlobalMainForm.h"
#include "shared/Text.h"

#include <exception>

namespace Quillmark::Shared {

// A main window's flags stay untouched, so its own close rules decide. A script close sets
// FClosedByScript so the following FormClose returns false; once FormClose has run, further
// requests are ignored.
TScriptCloseAction TBrowserCloseState::WindowClosing(bool isChildWindow) {
    if (!isChildWindow) {
        return TScriptCloseAction::CloseMainWindow;
    }
    if (FHasBeenClosed) {
        return TScriptCloseAction::Ignore;
    }
    FClosedByScript = true;
    return TScriptCloseAction::CloseThisWindow;
}

bool TBrowserCloseState::FormClose() {
    FHasBeenClosed = true;
    return !FClosedByScript;
}

TNavigationDecision BeforeNavigate(TGlobalMainForm* mainForm, std::u16string_view url,
                                   bool fromPublication) {
    TNavigationDecision decision;
    if (!fromPublication) {
        // Example: "QMP:/x" and "qmp:/x" are both cancelled; "qmp" alone is too short and goes on.
        decision.Cancel = url.size() >= 4 && AsciiEqualsIgnoreCase(url.substr(0, 4), u"qmp:");
        return decision;
    }
    if (!mainForm) {
        return decision;
    }
    // EScriptError is caught before std::exception so its own message is kept; when either is
    // thrown, Cancel stays false and the navigation goes on.
    try {
        decision.Cancel = mainForm->HandleDownloableFiles(url);
    } catch (const EScriptError& e) {
        decision.Error = e.Message();
    } catch (const std::exception& e) {
        decision.Error = Utf8ToUtf16(e.what());
    }
    return decision;
}

namespace {

// The byte of an escape at text[pos], or -1.
int EscapedByte(std::u16string_view text, std::size_t pos) {
    if (pos + 2 >= text.size() || text[pos] != u'%') {
        return -1;
    }
    const int high = HexDigitValue(text[pos + 1]);
    const int low = HexDigitValue(text[pos + 2]);
    return high < 0 || low < 0 ? -1 : high * 16 + low;
}

} // namespace

std::u16string DecodeUtf8Escapes(std::u16string_view text) {
    std::u16string result;
    result.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const int lead = EscapedByte(text, pos);
        int length = 0;
        // The lead byte picks the sequence length from the UTF-8 lead ranges; an ASCII or
        // continuation byte, or no escape at all, leaves length 0 and the character is copied as
        // is. Example: "%C3%A9" has lead 0xC3, length 2, continuation 0xA9 and becomes one
        // character, while "%C3x" stays as typed.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
        }
        if (length > 0) {
            std::string bytes(1, static_cast<char>(lead));
            for (int i = 1; i < length; ++i) {
                const int next = EscapedByte(text, pos + 3 * i);
                if (next < 0x80 || next > 0xBF) {
                    break;
                }
                bytes.push_back(static_cast<char>(next));
            }
            // Overlong forms and surrogates fail the validity check and stay escaped.
            if (static_cast<int>(bytes.size()) == length && IsValidUtf8(bytes)) {
                result += Utf8ToUtf16(bytes);
                pos += 3 * length;
                continue;
            }
        }
        result.push_back(text[pos]);
        ++pos;
    }
    return result;
}

std::u16string ScriptErrorText(std::u16string_view message, std::u16string_view url, int line,
                               int column) {
    std::u16string text = u"An error has occurred in the script on this page.\n\nLine: ";
    text += Utf8ToUtf16(std::to_string(line));
    text += u"\nChar: ";
    text += Utf8ToUtf16(std::to_string(column));
    text += u"\nError: ";
    text += message;
    text += u"\nURL: ";
    text += url;
    return text;
}

} // namespace Quillmark::Shared

#pragma once

#include <optional>
#include <string>
#include <string_view>

// The browser window's rules that do not depend on the toolkit: its closing states, the
// navigation hook, the size of windows that pages open, the request text handed to the content
// protocol, and the texts it shows. gtk/BrowserForm.h drives them.
namespace Quillmark::Shared {

class TGlobalMainForm;

// Modifier bits of a key event, as the form library reports them.
enum TShiftFlag : unsigned { ssShift = 1, ssAlt = 2, ssCtrl = 4 };
using TShiftState = unsigned;

// Client area of a window that a page opens when the page gives no size.
inline constexpr int kNewWindowClientWidth = 411;
inline constexpr int kNewWindowClientHeight = 302;

// What a page's request to close its window leads to.
enum class TScriptCloseAction {
    CloseMainWindow, // a window that no script opened: the main window's close rules decide
    CloseThisWindow, // a script-opened window closes, its control left to the engine
    Ignore,          // the window has been closed already
};

// FHasBeenClosed and FClosedByScript of one browser window.
class TBrowserCloseState {
public:
    // The page closes its window; isChildWindow is true for a window that a script opened.
    TScriptCloseAction WindowClosing(bool isChildWindow);
    // Any close of the window. True when the browser control must be destroyed now; a close
    // that the page's script started leaves the control to the engine.
    bool FormClose();

    bool HasBeenClosed() const { return FHasBeenClosed; }
    bool ClosedByScript() const { return FClosedByScript; }

private:
    bool FHasBeenClosed = false;
    bool FClosedByScript = false;
};

// The answer of the navigation hook for one URL.
struct TNavigationDecision {
    bool Cancel = false;
    // The message of a failure raised by the main window; the navigation then goes on and the
    // message is shown in the error message box.
    std::optional<std::u16string> Error;
};

// Offers url to HandleDownloableFiles of mainForm (none: nothing is cancelled). EScriptError
// and other exceptions are caught and returned as Error. A navigation that no document of the
// publication started (fromPublication false) reaches no download or program: to a qmp: address
// it is cancelled, elsewhere it goes on.
TNavigationDecision BeforeNavigate(TGlobalMainForm* mainForm, std::u16string_view url,
                                   bool fromPublication);

// The result of calling a page's global script function, as the main window's close table
// reads it.
enum class TScriptResultKind {
    None,   // no document loaded (no call made), or the function returned undefined or null
    Bool,   // BoolValue
    Number, // NumberValue
    Text,   // TextValue
    Failed, // no such function, or it threw; TextValue holds the engine's message
};

struct TScriptResult {
    TScriptResultKind Kind = TScriptResultKind::None;
    bool BoolValue = false;
    double NumberValue = 0;
    std::u16string TextValue;

    static TScriptResult None() { return {}; }
    static TScriptResult Bool(bool value) { return {TScriptResultKind::Bool, value}; }
    static TScriptResult Number(double value) { return {TScriptResultKind::Number, false, value}; }
    static TScriptResult Text(std::u16string value) {
        return {TScriptResultKind::Text, false, 0, std::move(value)};
    }
    static TScriptResult Failed(std::u16string message) {
        return {TScriptResultKind::Failed, false, 0, std::move(message)};
    }
    bool operator==(const TScriptResult&) const = default;
};

// The engine hands URLs with non-ASCII characters percent-encoded as UTF-8; the content
// protocol expects the characters themselves. Each run of escapes that forms a complete UTF-8
// sequence of a non-ASCII character becomes that character; ASCII escapes ("%20", "%2F") and
// escapes that are no valid UTF-8 stay as they are.
std::u16string DecodeUtf8Escapes(std::u16string_view text);

// The text of the dialog that reports a page's script error when errors are not hidden.
std::u16string ScriptErrorText(std::u16string_view message, std::u16string_view url, int line,
                               int column);

} // namespace Quillmark::Shared

/*
 * Makes the browser window's decisions without calling the engine: the script text that asks the
 * page something, how the engine's script result is read, which key is swallowed, and where
 * windows opened by pages go.
 */
#include "runtime/BrowserWindow.h"

#include "shared/Text.h"

#include <algorithm>

namespace Quillmark::Runtime {

std::optional<std::string> ScriptCallText(std::u16string_view name, int argument) {
    // Accepts only ASCII letters, digits, "_" and "$", so any non-ASCII identifier is rejected
    // too.
    const auto identifierPart = [](char16_t c) {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
               c == u'_' || c == u'$';
    };
    // "appCanClose" with 0 gives "appCanClose(0)"; "a();b" or "1x" gives nullopt, so nothing but
    // one call can be built.
    if (name.empty() || !std::all_of(name.begin(), name.end(), identifierPart) ||
        (name[0] >= u'0' && name[0] <= u'9')) {
        return std::nullopt;
    }
    return Shared::Utf16ToUtf8(name) + "(" + std::to_string(argument) + ")";
}

TPageAnswer PageAnswerOf(const Shared::TScriptResult& result) {
    using Shared::TScriptResultKind;
    switch (result.Kind) {
    case TScriptResultKind::None:
        // A script run with no result means there is no document to ask.
        return {TPageAnswer::TKind::NoDocument};
    case TScriptResultKind::Bool:
        return {TPageAnswer::TKind::Boolean, result.BoolValue};
    case TScriptResultKind::Number:
        return {TPageAnswer::TKind::Number, false, result.NumberValue};
    case TScriptResultKind::Text:
        return {TPageAnswer::TKind::Text, false, 0, result.TextValue};
    case TScriptResultKind::Failed:
        // Failed, and any kind the switch does not list, falls through to the Failed answer.
        break;
    }
    return {TPageAnswer::TKind::Failed};
}

bool IsSwallowedKey(std::uint16_t key, TShiftState shift) {
    return key == 'Y' && shift == Shared::ssCtrl;
}

TPageWindowPlacement NewWindowPlacement(const TWindowFeatures& features) {
    TPageWindowPlacement placement;
    // A size needs both sides: width 400 with height 0 leaves the window at its stored size.
    if (features.Width > 0 && features.Height > 0) {
        placement.ClientSize = TClientSize{features.Width, features.Height};
    }
    // A page asking for (0, 0) cannot be told from one that gave no place, so both leave placement
    // to the system.
    if (features.X != 0 || features.Y != 0) {
        placement.Position = TPoint{features.X, features.Y};
    }
    if (!features.Resizable) {
        placement.Resizable = false;
        placement.Kind = TWindowKind::Dialog;
    }
    return placement;
}

std::optional<TPageWindowMove> GeometryChangePlacement(const TWindowFeatures& features,
                                                       bool isPageWindow) {
    if (!isPageWindow) {
        return std::nullopt;
    }
    TPageWindowMove move;
    if (features.Width > 0 && features.Height > 0) {
        move.ClientSize = TClientSize{features.Width, features.Height};
    }
    // Unlike a new window, the position is always applied here, even (0, 0).
    move.Position = TPoint{features.X, features.Y};
    return move;
}

} // namespace Quillmark::Runtime

#pragma once

#include "runtime/MainForm.h"
#include "runtime/WindowFrame.h"
#include "runtime/WindowShape.h"
#include "shared/BrowserForm.h"

#include <optional>
#include <string>
#include <string_view>

// The browser window's rules that a host applies with its engine: asking the page whether it
// may close, the keys the page never sees, and the windows that pages open.
namespace Quillmark::Runtime {

// The script that calls the page's global function name with one integer argument
// ("appCanClose(0)"); nullopt when name is no identifier, so that it cannot turn into other
// script.
std::optional<std::string> ScriptCallText(std::u16string_view name, int argument);

// What the engine reported for such a call, as the main window's close table reads it.
TPageAnswer PageAnswerOf(const Shared::TScriptResult& result);

// Ctrl+Y is swallowed before the page or the window sees it.
bool IsSwallowedKey(std::uint16_t key, TShiftState shift);

// The features of a window that a page opened, as the engine gives them: position and size
// (0 where the page gave none) and whether the page lets the reader resize it.
struct TWindowFeatures {
    int X = 0;
    int Y = 0;
    int Width = 0;
    int Height = 0;
    bool Resizable = true;
};

struct TClientSize {
    int Width = 0;
    int Height = 0;
    bool operator==(const TClientSize&) const = default;
};

// Where a page's window goes and how it looks. Unset: the window keeps what it has (its stored
// client size kNewWindowClientWidth x kNewWindowClientHeight at first; the system's placement).
struct TPageWindowPlacement {
    std::optional<TClientSize> ClientSize;
    std::optional<TPoint> Position;
    bool Resizable = true;
    TWindowKind Kind = TWindowKind::Normal;
    bool operator==(const TPageWindowPlacement&) const = default;
};

// A page's new window is a top-level window of the program's own (no owner window: it lives
// until the program ends), titled with the main window's caption whatever the page's title, at
// its stored client size until the page sets one.
inline constexpr TClientSize kNewWindowClientSize{Shared::kNewWindowClientWidth,
                                                  Shared::kNewWindowClientHeight};

// The page's features as the window is first shown: a size when it gave both sides, a place
// when it gave one, and a window the reader may not resize as a dialog.
TPageWindowPlacement NewWindowPlacement(const TWindowFeatures& features);

// The page moves or resizes its window later (moveTo, resizeTo): a page's own window follows,
// to the place the page gives and to its size when both sides are given; the main window's
// browser stays where the main window put it (nullopt).
struct TPageWindowMove {
    std::optional<TClientSize> ClientSize;
    TPoint Position;
    bool operator==(const TPageWindowMove&) const = default;
};
std::optional<TPageWindowMove> GeometryChangePlacement(const TWindowFeatures& features,
                                                       bool isPageWindow);

} // namespace Quillmark::Runtime

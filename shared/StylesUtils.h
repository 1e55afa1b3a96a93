#pragma once

#include "shared/StyleDefinition.h"

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Visual styles: the catalogue of the system style "Windows" (the native look) and the styles
// compiled into the program, the one active style of the process, and previews.
//
// The desktop side is reached through IStyleEngine, installed once at start-up by the host
// (Quillmark::Gtk::InstallStyleEngine()). Until one is installed, styles are only
// tracked: nothing is drawn and a not-found error is not shown.
namespace Quillmark::Shared {

inline constexpr std::u16string_view kSystemStyleName = u"Windows";

// A style compiled into the program: its resource name and its stored definition.
struct TStoredStyle {
    std::string_view ResourceName;
    std::span<const std::uint8_t> Bytes;
};
// Generated at build time from resources/styles/.
std::span<const TStoredStyle> StoredStyles();

class EStyleError : public std::runtime_error {
public:
    explicit EStyleError(std::u16string message);
    const std::u16string& Message() const { return FMessage; }

private:
    std::u16string FMessage;
};

// A 32-bit premultiplied ARGB picture, one row after the other (cairo's ARGB32 layout).
struct TPreviewBitmap {
    int Width = 0;
    int Height = 0;
    std::vector<std::uint32_t> Pixels;
};

// The picture control a preview is drawn for.
class IPreviewTarget {
public:
    virtual ~IPreviewTarget() = default;
    virtual int ClientWidth() const = 0;
    virtual int ClientHeight() const = 0;
    // The target keeps its own copy.
    virtual void SetPicture(const TPreviewBitmap& bitmap) = 0;
};

class IStyleEngine {
public:
    virtual ~IStyleEngine() = default;
    // Restyles every window of the process, open or yet to come; nullptr is the native look.
    virtual void ApplyStyle(const TStyleDefinition* style) = 0;
    // The modal error message: error icon, one Close button, centred on the screen.
    virtual void ShowStyleError(std::u16string_view text) = 0;
    // A sample window in style, as large as width x height, without activating the style.
    virtual TPreviewBitmap DrawPreview(const TStyleDefinition& style, std::u16string_view caption,
                                       int width, int height) = 0;
};

// The engine's state: the catalogue, built on first use, and the active style.
class TStyleManager {
public:
    // Not owned; nullptr removes it. The active style is applied to a newly installed engine.
    static void SetEngine(IStyleEngine* engine);
    static IStyleEngine* Engine();

    // Stored styles, parsed once; a damaged definition is left out.
    static const std::vector<TStyleDefinition>& Catalogue();
    // A stored style by name, without or with regard to letter case.
    static const TStyleDefinition* FindStored(std::u16string_view name, bool ignoreCase);
    // nullptr while the system style is active.
    static const TStyleDefinition* ActiveStyle();
    // Activates name without regard to case; false, and nothing changed, when there is none.
    static bool TrySetStyle(std::u16string_view name);
};

class TStylesUtils {
public:
    TStylesUtils() = delete;

    // Activates the style named themeName (letter case ignored) for the whole process. When
    // there is none, the active style stays and, with showError, "Style '%s' not found" is shown.
    static void TrySetStyle(std::u16string_view themeName, bool showError);
    // "Windows" while no stored style is active.
    static std::u16string GetActiveTheme();
    // "Windows" and every stored style: sorted without regard to case, or "Windows" first.
    static void GetAvailables(std::vector<std::u16string>& list, bool sorted);
    // Draws a sample window in the stored style named exactly themeName into target.
    // Throws EStyleError for "Windows" and for a name that is not stored.
    static void DrawThemePreview(std::u16string_view themeName, IPreviewTarget& target);
};

} // namespace Quillmark::Shared

#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Quillmark::Platform {
class IArchive;
class TMemIniFile;
} // namespace Quillmark::Platform

// The main window as the settings describe it, apart from any toolkit: each host turns this
// into its own window calls.
namespace Quillmark::Runtime {

// Window border of the settings' AppBorderStyle.
enum class TFormBorderStyle {
    None = 0,
    Single = 1,
    Sizeable = 2,
    Dialog = 3,
    ToolWindow = 4,
    SizeToolWin = 5
};

// Outer-size limits in pixels; a maximum of 0 means none.
struct TSizeConstraints {
    int MinWidth = 0;
    int MaxWidth = 0;
    int MinHeight = 0;
    int MaxHeight = 0;
    bool operator==(const TSizeConstraints&) const = default;
};

// size within a minimum and a maximum, each not read when 0 or less; the minimum wins.
int ConstrainedSize(int size, int minimum, int maximum);

// The form's own limits, in force before the settings' limits are read.
inline constexpr TSizeConstraints kStoredConstraints{300, 0, 200, 0};

// What kind of top-level window a border asks the window manager for.
enum class TWindowKind {
    Normal,
    Dialog, // a dialog frame
    Tool,   // a small tool window frame, kept off the task bar where the system can
};

// What a border style means for the window.
struct TBorderTraits {
    bool Decorated = true; // a frame with a title bar
    bool Resizable = true; // the reader may change the size
    TWindowKind Kind = TWindowKind::Normal;
    bool operator==(const TBorderTraits&) const = default;
};
TBorderTraits BorderTraits(TFormBorderStyle style);

struct TWindowShape {
    std::u16string Title;
    // Outer size, frame included, within Limits.
    int Width = 0;
    int Height = 0;
    TSizeConstraints Limits = kStoredConstraints;
    // AppWindowStyle 1: maximised without a frame; Border, KeepAbove and the settings' limits
    // are not read then.
    bool Maximized = false;
    TFormBorderStyle Border = TFormBorderStyle::Sizeable;
    bool KeepAbove = false;
    bool TrayIcon = false;
    std::u16string TrayHint;
    // A window that is not maximised is first shown centred on the primary screen, frame
    // included (CentredOrigin in runtime/WindowFrame.h).
    bool Centred() const { return !Maximized; }
    bool operator==(const TWindowShape&) const = default;
};

// The shape that the settings ask for. Size and limits follow the form's rules: the size is
// kept within the limits whenever either changes, limits of 0 or less are not read, a minimum
// above the maximum raises the maximum and a maximum below the minimum lowers the minimum, in
// the order MinWidth, MaxWidth, MinHeight, MaxHeight.
TWindowShape ReadWindowShape(const Platform::TMemIniFile& settings);

// The bytes of the publication's own icon (its archive entry kIconEntry, a picture file);
// empty when it has none, and the host shows the program's icon.
std::vector<std::uint8_t> PublicationIconBytes(const Platform::IArchive& archive);

} // namespace Quillmark::Runtime

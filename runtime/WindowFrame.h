#pragma once

#include "runtime/MainForm.h"

// The settings give the main window's outer size and limits, frame included; the toolkit sizes
// only what lies inside the window manager's frame. These turn the one into the other.
namespace Quillmark::Runtime {

// What the window manager's frame adds on each side, in pixels; all 0 where it draws none.
struct TFrameExtents {
    int Left = 0;
    int Right = 0;
    int Top = 0;
    int Bottom = 0;
    bool operator==(const TFrameExtents&) const = default;
};

// The window's size and limits inside the frame. A maximum of 0 means none, as in the limits.
struct TClientGeometry {
    int Width = 0;
    int Height = 0;
    TSizeConstraints Limits;
    bool operator==(const TClientGeometry&) const = default;
};

// The window manager's report of its frame; a side it gives as negative or beyond any screen
// counts as 0, so that a bad report cannot shrink the window to nothing.
TFrameExtents SaneFrameExtents(long left, long right, long top, long bottom);

// Outer size and limits less the frame. Each size stays at least 1 pixel; a minimum of 0
// becomes 1 and a maximum of 0 stays "none".
TClientGeometry ClientGeometry(int outerWidth, int outerHeight, const TSizeConstraints& limits,
                               const TFrameExtents& frame);

// Where the frame's top-left corner goes for a window of this outer size to be centred on the
// area; a window larger than the area starts at the area's edge.
struct TPoint {
    int X = 0;
    int Y = 0;
    bool operator==(const TPoint&) const = default;
};
TPoint CentredOrigin(int areaX, int areaY, int areaWidth, int areaHeight, int outerWidth,
                     int outerHeight);

} // namespace Quillmark::Runtime

/*
 * Turns the window manager's frame report and the settings' outer sizes into the sizes inside the
 * frame, and places a window centred on an area.
 */
#include "runtime/WindowFrame.h"

#include <algorithm>

namespace Quillmark::Runtime {

namespace {

// No frame side is wider than this; anything beyond is a bad report.
constexpr long kMaxFrameSide = 1000;

// A side of -5 or 4000 becomes 0, while 8 stays 8.
int SaneSide(long value) {
    return value >= 0 && value <= kMaxFrameSide ? static_cast<int>(value) : 0;
}

// Never below 1: outer 800 less frame 10 gives 790, and outer 5 less frame 10 gives 1.
int Less(int outer, int frame) {
    return std::max(outer - frame, 1);
}

// A limit of 0 means none and stays 0 instead of becoming 1.
int LessLimit(int outer, int frame) {
    return outer > 0 ? Less(outer, frame) : 0;
}

} // namespace

TFrameExtents SaneFrameExtents(long left, long right, long top, long bottom) {
    return {SaneSide(left), SaneSide(right), SaneSide(top), SaneSide(bottom)};
}

TClientGeometry ClientGeometry(int outerWidth, int outerHeight, const TSizeConstraints& limits,
                               const TFrameExtents& frame) {
    const int across = frame.Left + frame.Right;
    const int down = frame.Top + frame.Bottom;
    TClientGeometry client;
    client.Width = Less(outerWidth, across);
    client.Height = Less(outerHeight, down);
    client.Limits.MinWidth = Less(limits.MinWidth, across);
    client.Limits.MinHeight = Less(limits.MinHeight, down);
    client.Limits.MaxWidth = LessLimit(limits.MaxWidth, across);
    client.Limits.MaxHeight = LessLimit(limits.MaxHeight, down);
    return client;
}

TPoint CentredOrigin(int areaX, int areaY, int areaWidth, int areaHeight, int outerWidth,
                     int outerHeight) {
    // An area 1920 wide at x 0 and a window 800 wide give x 560. A window wider than the area gets
    // 0 added.
    return {areaX + std::max((areaWidth - outerWidth) / 2, 0),
            areaY + std::max((areaHeight - outerHeight) / 2, 0)};
}

} // namespace Quillmark::Runtime

/*
 * Table-driven checks of the window-frame arithmetic: turning an outer size and its limits into
 * client geometry by taking off the frame sides, cleaning up reported frame extents, and centring
 * an outer frame in an area. Each table row is labelled with a scoped trace or a streamed message,
 * so a failing row is named.
 */
#include "runtime/WindowFrame.h"

#include <gtest/gtest.h>

using namespace Quillmark::Runtime;

namespace {

// openbox's default theme: one pixel at the sides and the bottom, a 25-pixel title bar.
constexpr TFrameExtents kOpenbox{1, 1, 25, 1};

// Worked case: with the openbox frame, 640x480 loses 1+1 across and 25+1 down, giving 638x454, and
// the limits 300 and 200 shrink the same way to 298 and 174. A limit of 0 stays 0 as a maximum but
// becomes 1 as a minimum, and no size drops below 1.
TEST(WindowFrame, ClientGeometryTakesTheFrameOffSizeAndLimits) {
    struct TCase {
        const char* Name;
        int Width, Height;
        TSizeConstraints Outer;
        TFrameExtents Frame;
        TClientGeometry Expected;
    };
    const TCase cases[] = {
        {"no frame: the toolkit's own size",
         640,
         480,
         {300, 0, 200, 0},
         {},
         {640, 480, {300, 0, 200, 0}}},
        {"openbox frame", 640, 480, {300, 0, 200, 0}, kOpenbox, {638, 454, {298, 0, 174, 0}}},
        {"maximums shrink too, none stays none",
         800,
         600,
         {300, 250, 200, 0},
         kOpenbox,
         {798, 574, {298, 248, 174, 0}}},
        {"a minimum of 0 becomes 1",
         800,
         600,
         {0, 0, 0, 500},
         kOpenbox,
         {798, 574, {1, 0, 1, 474}}},
        {"a frame larger than the window leaves 1 pixel",
         10,
         20,
         {5, 8, 5, 24},
         {6, 6, 20, 20},
         {1, 1, {1, 1, 1, 1}}},
        {"uneven sides", 500, 300, {300, 0, 200, 0}, {4, 10, 30, 2}, {486, 268, {286, 0, 168, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(ClientGeometry(c.Width, c.Height, c.Outer, c.Frame), c.Expected);
    }
}

// A negative side, or one that reads as huge or as -1 depending on the width of long, is reset to
// 0 while the other sides are kept; 1000 is accepted and 1001 is not.
TEST(WindowFrame, BadFrameReportsCountAsNoFrame) {
    EXPECT_EQ(SaneFrameExtents(1, 1, 25, 1), kOpenbox);
    EXPECT_EQ(SaneFrameExtents(-5, 1, 25, 1), (TFrameExtents{0, 1, 25, 1}));
    // An all-ones 32-bit cardinal: huge in a 64-bit long, -1 where long has 32 bits.
    EXPECT_EQ(SaneFrameExtents(1, static_cast<long>(0xFFFFFFFFLL), 25, 1),
              (TFrameExtents{1, 0, 25, 1}));
    EXPECT_EQ(SaneFrameExtents(1000, 1001, 0, 0), (TFrameExtents{1000, 0, 0, 0}));
}

// The origin is the area's corner plus half the spare room, rounded down: (1280-641)/2 gives 319.
// An outer frame larger than the area is pinned to the area's corner.
TEST(WindowFrame, CentredOriginPlacesTheOuterFrameInTheMiddle) {
    struct TCase {
        int X, Y, Width, Height, OuterWidth, OuterHeight;
        TPoint Expected;
    };
    const TCase cases[] = {
        {0, 0, 1280, 1024, 640, 480, {320, 272}},
        {0, 0, 1280, 1024, 641, 481, {319, 271}},
        {1920, 100, 1280, 1024, 640, 480, {2240, 372}},
        {0, 0, 1280, 1024, 2000, 1024, {0, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CentredOrigin(c.X, c.Y, c.Width, c.Height, c.OuterWidth, c.OuterHeight),
                  c.Expected)
            << c.OuterWidth << "x" << c.OuterHeight << " in " << c.Width << "x" << c.Height;
    }
}

} // namespace

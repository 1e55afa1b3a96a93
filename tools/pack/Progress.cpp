/*
 * Draws a one-line bar on standard error and rewrites it in place with a carriage return. Nothing
 * appears for the first 400 ms. After that, calls redraw at most every 100 ms. The destructor
 * erases the line if anything was drawn.
 */
#include "tools/pack/Progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace Quillmark::Tools {

namespace {
constexpr auto kDelay = std::chrono::milliseconds(400);
constexpr auto kInterval = std::chrono::milliseconds(100);
constexpr int kWidth = 30;
} // namespace

TProgressBar::TProgressBar(std::string label, std::uint64_t totalBytes, std::size_t totalItems)
    : FLabel(std::move(label)), FTotalBytes(totalBytes), FTotalItems(totalItems),
      FEnabled(::isatty(STDERR_FILENO) == 1), FStart(std::chrono::steady_clock::now()),
      FLastDraw(FStart) {}

TProgressBar::~TProgressBar() {
    if (FShown) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
    }
}

void TProgressBar::Update(std::size_t itemsDone, std::uint64_t bytesDone) {
    if (!FEnabled) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    // Before the first draw only the delay counts; after it, only the time since the last draw
    // does.
    if (now - FStart < kDelay || (FShown && now - FLastDraw < kInterval)) {
        return;
    }
    FShown = true;
    FLastDraw = now;
    // Input bytes decide the share, as big files dominate the time; the item count is a
    // fallback for folders of empty files.
    double share =
        FTotalBytes > 0   ? static_cast<double>(bytesDone) / static_cast<double>(FTotalBytes)
        : FTotalItems > 0 ? static_cast<double>(itemsDone) / static_cast<double>(FTotalItems)
                          : 1.0;
    share = std::clamp(share, 0.0, 1.0);
    // With share 0.5, filled is 15 of 30, so the bar shows 15 '#' then 15 '-' and 50%; the casts
    // truncate, so 0.999 still shows 29 and 99%.
    const int filled = static_cast<int>(share * kWidth);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(kWidth - filled), '-');
    std::fprintf(stderr, "\r%s [%s] %3d%%  %zu/%zu files", FLabel.c_str(), bar.c_str(),
                 static_cast<int>(share * 100), itemsDone, FTotalItems);
    std::fflush(stderr);
}

} // namespace Quillmark::Tools

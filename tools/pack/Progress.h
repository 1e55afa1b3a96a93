#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace Quillmark::Tools {

// A one-line progress bar on standard error, drawn only when that is a terminal and only once
// the work has taken more than a moment, so that quick runs and logs stay clean.
class TProgressBar {
public:
    TProgressBar(std::string label, std::uint64_t totalBytes, std::size_t totalItems);
    ~TProgressBar();
    TProgressBar(const TProgressBar&) = delete;
    TProgressBar& operator=(const TProgressBar&) = delete;

    void Update(std::size_t itemsDone, std::uint64_t bytesDone);

private:
    std::string FLabel;
    std::uint64_t FTotalBytes;
    std::size_t FTotalItems;
    bool FEnabled;
    bool FShown = false;
    std::chrono::steady_clock::time_point FStart;
    std::chrono::steady_clock::time_point FLastDraw;
};

} // namespace Quillmark::Tools

#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace Quillmark::Shared {

// The temporary copies made while the program runs; they are deleted when the list is destroyed
// at program end.
class TTemporalFiles {
public:
    TTemporalFiles() = default;
    // A file that cannot be deleted is retried every retryInterval; after giveUpAfter in total the
    // files still left are left behind, so that the program always ends.
    TTemporalFiles(std::chrono::milliseconds retryInterval, std::chrono::milliseconds giveUpAfter)
        : FRetryInterval(retryInterval), FGiveUpAfter(giveUpAfter) {}
    TTemporalFiles(const TTemporalFiles&) = delete;
    TTemporalFiles& operator=(const TTemporalFiles&) = delete;
    ~TTemporalFiles();

    // Appends path unless the list holds it already, ASCII letter case ignored.
    void Add(std::u16string_view path);
    bool Contains(std::u16string_view path) const;
    const std::vector<std::u16string>& Files() const { return FFileList; }

private:
    std::vector<std::u16string> FFileList;
    std::chrono::milliseconds FRetryInterval{100};
    std::chrono::milliseconds FGiveUpAfter{3000};
};

// The one list of the process, created before any window and destroyed at program end.
extern TTemporalFiles* AppTemporalFiles;

} // namespace Quillmark::Shared

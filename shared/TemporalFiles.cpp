#include "shared/TemporalFiles.h"

#include "shared/Text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

namespace Quillmark::Shared {

TTemporalFiles* AppTemporalFiles = nullptr;

namespace {

// The copy itself, not what a link put in its place would point to.
bool EntryExists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

} // namespace

TTemporalFiles::~TTemporalFiles() {
    const auto deadline = std::chrono::steady_clock::now() + FGiveUpAfter;
    for (const std::u16string& file : FFileList) {
        const std::string path = Utf16ToUtf8(file);
        while (EntryExists(path)) {
            ::unlink(path.c_str());
            if (!EntryExists(path) || std::chrono::steady_clock::now() >= deadline) {
                break;
            }
            std::this_thread::sleep_for(FRetryInterval);
        }
    }
}

void TTemporalFiles::Add(std::u16string_view path) {
    if (!Contains(path)) {
        FFileList.emplace_back(path);
    }
}

bool TTemporalFiles::Contains(std::u16string_view path) const {
    for (const std::u16string& file : FFileList) {
        if (AsciiEqualsIgnoreCase(file, path)) {
            return true;
        }
    }
    return false;
}

} // namespace Quillmark::Shared

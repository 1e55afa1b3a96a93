/*
 * Keeps the list of temporary copies made while the program runs and deletes them when the list is
 * destroyed. Add skips a path that is already listed, comparing ASCII letters without regard to
 * case, so a path is deleted only once.
 */
#include "shared/TemporalFiles.h"

#include "shared/FileSystem.h"
#include "shared/Text.h"

#include <thread>

namespace Quillmark::Shared {

TTemporalFiles* AppTemporalFiles = nullptr;

namespace {

// The copy itself, not what a link put in its place would point to.
bool EntryExists(std::u16string_view path) {
    return QueryEntry(path, false).Kind != TEntryKind::Missing;
}

} // namespace

TTemporalFiles::~TTemporalFiles() {
    // One deadline serves the whole list. Once it has passed, each file still present gets one
    // more RemoveFile attempt. With the defaults, a stubborn file is retried about every 100 ms
    // until 3000 ms after destruction began.
    const auto deadline = std::chrono::steady_clock::now() + FGiveUpAfter;
    for (const std::u16string& file : FFileList) {
        while (EntryExists(file)) {
            RemoveFile(file);
            if (!EntryExists(file) || std::chrono::steady_clock::now() >= deadline) {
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

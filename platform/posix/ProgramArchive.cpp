#include "shared/ProgramArchive.h"

#include "shared/Attachment.h"

namespace Quillmark::Shared {

// Finds the running program, maps its file and searches its bytes for an attached archive. A
// failure leaves only Error set.
TOwnArchive OpenOwnArchive() {
    TOwnArchive own;
    own.ProgramPath = Platform::SelfExecutablePath();
    if (own.ProgramPath.empty()) {
        own.Error = "Cannot find the running program file.";
        return own;
    }
    std::string error;
    auto image = Platform::TMappedFile::Open(own.ProgramPath, error);
    if (!image) {
        own.Error = "Cannot read " + own.ProgramPath + ": " + error + ".";
        return own;
    }
    own.Archive = Platform::FindAttachedArchive(image->Bytes());
    // The mapping is moved into own after the search, so it outlives this call together with the
    // result.
    own.Image = std::move(image);
    return own;
}

} // namespace Quillmark::Shared

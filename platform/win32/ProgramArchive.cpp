#include "shared/ProgramArchive.h"

#include "shared/Attachment.h"

#include <windows.h>

namespace Quillmark::Shared {

TOwnArchive OpenOwnArchive() {
    TOwnArchive own;
    own.ProgramPath = Platform::SelfExecutablePath();
    // The loader keeps the resource mapped as long as the program runs: nothing to hold.
    HRSRC resource = FindResourceW(nullptr, L"QMKDATA", MAKEINTRESOURCEW(10));
    if (resource == nullptr) {
        return own;
    }
    const DWORD size = SizeofResource(nullptr, resource);
    HGLOBAL loaded = size > 0 ? LoadResource(nullptr, resource) : nullptr;
    const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
    if (size > 0 && bytes == nullptr) {
        own.Error = "Cannot load the publication resource of " + own.ProgramPath + ".";
        return own;
    }
    own.Archive = std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(bytes), size);
    return own;
}

} // namespace Quillmark::Shared

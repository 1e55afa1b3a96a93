// The footer that finds the archive attached to a program image.
#include "shared/Attachment.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace Quillmark::Platform;
    const std::span<const std::uint8_t> image(data, size);
    const auto archive = FindAttachedArchive(image);
    const auto runtime = StripAttachment(image);
    // Both are parts of the image, and together no more than it.
    if (archive && (archive->data() < data || archive->data() + archive->size() > data + size ||
                    runtime.size() + archive->size() + kFooterSize != size)) {
        std::abort();
    }
    if (runtime.data() != data || runtime.size() > size) {
        std::abort();
    }
    return 0;
}

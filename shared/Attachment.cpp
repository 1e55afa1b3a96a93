/*
 * Builds and reads the 16-byte trailer that marks an archive appended to an executable image. It
 * also splits an image into its plain runtime part and the archive.
 */
#include "shared/Attachment.h"

#include <algorithm>

namespace Quillmark::Platform {

std::array<std::uint8_t, kFooterSize> MakeFooter(std::uint64_t archiveLength) {
    std::array<std::uint8_t, kFooterSize> footer{};
    // Little-endian: a length of 0x0102 gives the bytes 02 01 00 00 00 00 00 00.
    for (int i = 0; i < 8; ++i) {
        footer[i] = static_cast<std::uint8_t>(archiveLength >> (8 * i));
    }
    std::copy(kFooterMark.begin(), kFooterMark.end(), footer.begin() + 8);
    return footer;
}

std::optional<std::span<const std::uint8_t>>
FindAttachedArchive(std::span<const std::uint8_t> image) {
    if (image.size() < kFooterSize) {
        return std::nullopt;
    }
    const auto footer = image.last(kFooterSize);
    if (!std::equal(kFooterMark.begin(), kFooterMark.end(), footer.begin() + 8)) {
        return std::nullopt;
    }
    std::uint64_t length = 0;
    for (int i = 0; i < 8; ++i) {
        length |= static_cast<std::uint64_t>(footer[i]) << (8 * i);
    }
    // The length is compared with the room before the footer, and the subtraction cannot overflow
    // because the size check above already passed. For a 1000-byte image and a length of 100, the
    // archive occupies bytes 884 to 983.
    if (length > image.size() - kFooterSize) {
        return std::nullopt;
    }
    return image.subspan(image.size() - kFooterSize - length, length);
}

std::span<const std::uint8_t> StripAttachment(std::span<const std::uint8_t> image) {
    const auto archive = FindAttachedArchive(image);
    if (!archive) {
        return image;
    }
    // What remains is everything before the archive and its footer.
    return image.first(image.size() - kFooterSize - archive->size());
}

} // namespace Quillmark::Platform

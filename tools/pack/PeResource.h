#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// A Windows program carries its publication as the resource "QMKDATA" of type RCDATA, which
// the runtime finds with FindResourceW. The packer writes it into the program's image itself:
// the resource tree is written anew in a section of its own at the end, holding the archive
// and pointing at the program's other resources where they already are.
namespace Quillmark::Tools {

class EPeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// True for an image that starts like a Windows program (an MZ header that leads to "PE\0\0").
bool IsPortableExecutable(std::span<const std::uint8_t> image);

inline constexpr std::uint32_t kRcDataType = 10;
inline constexpr std::u16string_view kArchiveResourceName = u"QMKDATA";

// The bytes of a named resource of the given type inside a Windows program image (names
// compare without regard to ASCII case); nullopt when it has none. Throws EPeError for an
// image whose headers or resource tree are damaged.
std::optional<std::span<const std::uint8_t>>
FindResourceData(std::span<const std::uint8_t> image, std::uint32_t type, std::u16string_view name);

// A copy of the image that carries data as the named resource of the given type, in place of
// one that it may already carry; every other resource stays. Throws EPeError for an image that
// cannot take it (damaged, signed, or without room for one more section header).
std::vector<std::uint8_t> AttachResourceData(std::span<const std::uint8_t> image,
                                             std::uint32_t type, std::u16string_view name,
                                             std::span<const std::uint8_t> data);

// The publication archive as the RCDATA resource "QMKDATA".
inline std::optional<std::span<const std::uint8_t>>
FindResourceArchive(std::span<const std::uint8_t> image) {
    return FindResourceData(image, kRcDataType, kArchiveResourceName);
}
inline std::vector<std::uint8_t> AttachResourceArchive(std::span<const std::uint8_t> image,
                                                       std::span<const std::uint8_t> archive) {
    return AttachResourceData(image, kRcDataType, kArchiveResourceName, archive);
}

} // namespace Quillmark::Tools

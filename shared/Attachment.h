#pragma once

#include "shared/ProgramArchive.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

// A publication travels as a ZIP archive appended to the runtime executable, followed by a
// 16-byte footer: the archive's length (64-bit little-endian) and the mark "QMKDATA\x1A".
namespace Quillmark::Platform {

inline constexpr std::size_t kFooterSize = 16;
inline constexpr std::array<std::uint8_t, 8> kFooterMark = {'Q', 'M', 'K', 'D',
                                                            'A', 'T', 'A', 0x1A};

std::array<std::uint8_t, kFooterSize> MakeFooter(std::uint64_t archiveLength);

// The archive inside an executable image: nullopt when there is no footer or its length does
// not fit; an empty span for an attached archive of length 0.
std::optional<std::span<const std::uint8_t>>
FindAttachedArchive(std::span<const std::uint8_t> image);

// The image without its attachment (the plain runtime), or the whole image when it has none.
std::span<const std::uint8_t> StripAttachment(std::span<const std::uint8_t> image);

// A file mapped read-only for the life of the object.
class TMappedFile final : public Shared::TProgramImage {
public:
    // nullptr and a reason in error when the file cannot be opened or mapped.
    static std::unique_ptr<TMappedFile> Open(const std::string& path, std::string& error);
    ~TMappedFile() override;
    TMappedFile(const TMappedFile&) = delete;
    TMappedFile& operator=(const TMappedFile&) = delete;

    std::span<const std::uint8_t> Bytes() const override { return {FData, FSize}; }

    // The pages read through stay in the file's cache but stop counting against this
    // process; a later read maps them again. Partial pages at the end are kept.
    void Release(const std::uint8_t* begin, std::size_t size) const override;

private:
    TMappedFile(const std::uint8_t* data, std::size_t size) : FData(data), FSize(size) {}
    const std::uint8_t* FData;
    std::size_t FSize;
};

// The full path of the running program file ("/proc/self/exe" resolved).
std::string SelfExecutablePath();

} // namespace Quillmark::Platform

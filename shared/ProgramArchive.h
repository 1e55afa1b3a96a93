#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace Quillmark::Shared {

// Whatever keeps a program's bytes readable: a mapped program file, or the loaded program's
// own resource.
class TProgramImage {
public:
    virtual ~TProgramImage() = default;
    // Lets the system take back the memory behind bytes of the image that were read through,
    // so that reading a long film does not leave all of it counted against the program; they
    // read the same when read again. Ranges outside the image are ignored.
    virtual void Release(const std::uint8_t* /*begin*/, std::size_t /*size*/) const {}
    // The whole program file, where the image is one (what precedes the archive is the
    // runtime part that a seal covers); empty where it is not.
    virtual std::span<const std::uint8_t> Bytes() const { return {}; }
};

struct TOwnArchive {
    // Keeps Archive readable.
    std::unique_ptr<TProgramImage> Image;
    // nullopt: the program carries no archive; an empty span: one of length 0.
    std::optional<std::span<const std::uint8_t>> Archive;
    // The program file, for messages.
    std::string ProgramPath;
    // Set when the program's own image could not be read at all.
    std::string Error;
};

// The publication archive of the running program: on Windows its RCDATA resource "QMKDATA",
// elsewhere the attachment at the end of its file.
TOwnArchive OpenOwnArchive();

} // namespace Quillmark::Shared

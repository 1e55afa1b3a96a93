#pragma once

#include <cstdint>
#include <span>
#include <vector>

// Whole reads and writes on POSIX file descriptors, retrying interrupted and short transfers.
namespace Quillmark::Platform {

// A file descriptor that is closed on every way out.
class TFileDescriptor {
public:
    explicit TFileDescriptor(int fd) : FFd(fd) {}
    TFileDescriptor(const TFileDescriptor&) = delete;
    TFileDescriptor& operator=(const TFileDescriptor&) = delete;
    ~TFileDescriptor();
    int Get() const { return FFd; }
    // 0 or the errno of close; the descriptor is gone either way.
    int Close();

private:
    int FFd;
};

// 0, or the errno of the write that failed (EIO for one that wrote nothing).
int WriteAll(int fd, std::span<const std::uint8_t> bytes);
// Appends everything from the current position to the end of the file: 0 or the read's errno.
int ReadAll(int fd, std::vector<std::uint8_t>& bytes);

} // namespace Quillmark::Platform

/*
 * Moves whole files through POSIX descriptors: the write and read loops retry interrupted and
 * short transfers and report an errno, and TFileDescriptor closes what it holds when it goes out
 * of scope.
 */
#include "platform/posix/FileIo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace Quillmark::Platform {

TFileDescriptor::~TFileDescriptor() {
    if (FFd >= 0) {
        ::close(FFd);
    }
}

int TFileDescriptor::Close() {
    // Marked closed before close is called, so the destructor never closes it a second time, even
    // when close fails.
    const int fd = FFd;
    FFd = -1;
    return ::close(fd) == 0 ? 0 : errno;
}

int WriteAll(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            // A write returning 0 made no progress and would loop forever, so it ends the call
            // with EIO.
            return written < 0 ? errno : EIO;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return 0;
}

int ReadAll(int fd, std::vector<std::uint8_t>& bytes) {
    struct stat info {};
    // The size only reserves room in advance; the loop reads until end of file whatever fstat
    // said.
    if (::fstat(fd, &info) == 0 && info.st_size > 0) {
        bytes.reserve(bytes.size() + static_cast<std::size_t>(info.st_size));
    }
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return errno;
        }
        if (count == 0) {
            return 0;
        }
        bytes.insert(bytes.end(), buffer, buffer + count);
    }
}

} // namespace Quillmark::Platform

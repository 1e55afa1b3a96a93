/*
 * Maps a whole regular file read-only into memory and owns that mapping until the object is
 * destroyed. Release lets the kernel drop the pages of a span the caller has finished with.
 * SelfExecutablePath reads the running program's path from /proc.
 */
#include "shared/Attachment.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace Quillmark::Platform {

// Reports each failure as a null result with error set from errno, or with a fixed text when the
// path is not a regular file; the descriptor is closed on every path.
std::unique_ptr<TMappedFile> TMappedFile::Open(const std::string& path, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "not a regular file";
        ::close(fd);
        return nullptr;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    const std::uint8_t* data = nullptr;
    // An empty file gets no mapping, because mmap rejects a zero length; the object then holds a
    // null pointer and size 0.
    if (size > 0) {
        void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
            error = std::strerror(errno);
            ::close(fd);
            return nullptr;
        }
        data = static_cast<const std::uint8_t*>(p);
    }
    ::close(fd);
    return std::unique_ptr<TMappedFile>(new TMappedFile(data, size));
}

void TMappedFile::Release(const std::uint8_t* begin, std::size_t size) const {
    const auto start = reinterpret_cast<std::uintptr_t>(FData);
    const auto first = reinterpret_cast<std::uintptr_t>(begin);
    // The order of the tests keeps the unsigned arithmetic from wrapping: a begin past the end or
    // a span running beyond FSize is ignored.
    if (FData == nullptr || size == 0 || first < start || first - start > FSize ||
        size > FSize - (first - start)) {
        return;
    }
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // Only whole pages inside the span are dropped at the end, and the page holding begin is
    // included. With FData at 0x10000, begin 5000 bytes in and size 10000 on 4096-byte pages, from
    // is 0x10000 + 4096 and to is 0x10000 + 12288, so two pages are dropped.
    const std::uintptr_t from = first & ~(page - 1);
    const std::uintptr_t to = (first + size) & ~(page - 1);
    if (to > from) {
        // The mapping is private and read-only, so no page holds a change of ours: dropped
        // pages come back from the file as they were.
        ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
    }
}

TMappedFile::~TMappedFile() {
    if (FData != nullptr) {
        ::munmap(const_cast<std::uint8_t*>(FData), FSize);
    }
}

std::string SelfExecutablePath() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Any failure, such as a system without /proc, gives an empty string, which callers treat as
    // not found.
    return ec ? std::string() : p.string();
}

} // namespace Quillmark::Platform

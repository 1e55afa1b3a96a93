/*
 * An in-memory TStream kept as a byte vector and a cursor. Reads stop at the end. Writes overwrite
 * bytes and grow the vector as needed. Seek clamps only below zero, so the position may lie past
 * the end. SetSize truncates or extends the vector and pulls the position back inside it.
 */
#include "shared/Streams.h"

#include <algorithm>
#include <cstring>

namespace Quillmark::Shared {

std::size_t TMemoryStream::Read(void* buffer, std::size_t count) {
    if (FPosition >= FBytes.size()) {
        return 0;
    }
    const std::size_t n = std::min(count, FBytes.size() - FPosition);
    std::memcpy(buffer, FBytes.data() + FPosition, n);
    FPosition += n;
    return n;
}

std::size_t TMemoryStream::Write(const void* buffer, std::size_t count) {
    if (count == 0) {
        return 0;
    }
    // Writing past the end value-initialises the gap. With 4 bytes and a position of 10, a 2-byte
    // write leaves a size of 12, and bytes 4 to 9 are zero.
    if (FPosition + count > FBytes.size()) {
        FBytes.resize(FPosition + count);
    }
    std::memcpy(FBytes.data() + FPosition, buffer, count);
    FPosition += count;
    return count;
}

std::int64_t TMemoryStream::Seek(std::int64_t offset, TSeekOrigin origin) {
    std::int64_t base = 0;
    if (origin == TSeekOrigin::Current) {
        base = static_cast<std::int64_t>(FPosition);
    } else if (origin == TSeekOrigin::End) {
        base = static_cast<std::int64_t>(FBytes.size());
    }
    FPosition = static_cast<std::size_t>(std::max<std::int64_t>(0, base + offset));
    return static_cast<std::int64_t>(FPosition);
}

void TMemoryStream::SetSize(std::int64_t size) {
    FBytes.resize(static_cast<std::size_t>(std::max<std::int64_t>(0, size)));
    // After shrinking below the cursor, the position moves to the new end. A later Read then
    // returns 0.
    FPosition = std::min(FPosition, FBytes.size());
}

} // namespace Quillmark::Shared

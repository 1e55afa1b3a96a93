#pragma once

#include <cstddef>
#include <cstdint>

namespace Quillmark::Shared {

// Asks for huge pages behind a large fresh buffer (begin and length aligned to 2 MiB) where the
// system grants them only on request; elsewhere it does nothing.
void AdviseHugePages(void* begin, std::size_t length);

// The same for the whole huge pages inside a fresh, untouched buffer of many megabytes (texts of
// the script bridge): in a virtual machine a fault for every 4 KiB page of it costs more than
// filling it. Smaller buffers are left alone.
inline void AdviseHugePagesInside(void* data, std::size_t length) {
    constexpr std::uintptr_t kHugePage = 2 << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (start + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t end = (start + length) & ~(kHugePage - 1);
    if (end > begin && end - begin >= 4 * kHugePage) {
        AdviseHugePages(reinterpret_cast<void*>(begin), end - begin);
    }
}

} // namespace Quillmark::Shared

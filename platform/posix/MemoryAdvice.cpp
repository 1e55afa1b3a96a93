/*
 * Asks the kernel to back a range with huge pages; the result is ignored.
 */
#include "shared/MemoryAdvice.h"

#include <sys/mman.h>

namespace Quillmark::Shared {

void AdviseHugePages(void* begin, std::size_t length) {
    ::madvise(begin, length, MADV_HUGEPAGE);
}

} // namespace Quillmark::Shared

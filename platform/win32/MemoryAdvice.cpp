#include "shared/MemoryAdvice.h"

namespace Quillmark::Shared {

void AdviseHugePages(void* /*begin*/, std::size_t /*length*/) {
    // Large pages on Windows need a privilege that programs of ordinary users do not hold.
}

} // namespace Quillmark::Shared

#pragma once

#include <cstddef>

namespace Quillmark::Shared {

// Asks for huge pages behind a large fresh buffer (begin and length aligned to 2 MiB) where the
// system grants them only on request; elsewhere it does nothing.
void AdviseHugePages(void* begin, std::size_t length);

} // namespace Quillmark::Shared

#pragma once

#include <string_view>

namespace Quillmark::Platform {

// The build-time pass phrase of the publication archive. Never print or log it.
std::string_view ArchivePassphrase();

} // namespace Quillmark::Platform

#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace Quillmark::Shared {

// Files of resources/ compiled into the program, by their path below resources/
// ("styles/night.qms"). The bytes are followed by a NUL that is not part of the span.
std::optional<std::span<const std::uint8_t>> FindResource(std::string_view name);
std::vector<std::string_view> ResourceNames();

} // namespace Quillmark::Shared

/*
 * Keeps the values of one registry key in memory, finding names by a linear search that ignores
 * ASCII case, and stores DWORD values as four little-endian bytes.
 */
#include "shared/Registry.h"

#include "shared/Text.h"

#include <algorithm>

namespace Quillmark::Shared {

// Example: 0x12345678 is stored as the bytes 78 56 34 12.
TRegistryValue TRegistryValue::Dword(std::uint32_t value) {
    TRegistryValue result;
    result.Type = kRegDword;
    for (int i = 0; i < 4; ++i) {
        result.Data.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
    return result;
}

// Reads the four bytes back in the same order, so Dword(v).AsDword() yields v.
std::optional<std::uint32_t> TRegistryValue::AsDword() const {
    if (Type != kRegDword || Data.size() != 4) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        value |= static_cast<std::uint32_t>(Data[i]) << (8 * i);
    }
    return value;
}

const TRegistryValue* TRegistryKey::FindValue(std::u16string_view name) const {
    const auto it = std::find_if(FValues.begin(), FValues.end(), [&](const auto& entry) {
        return AsciiEqualsIgnoreCase(entry.first, name);
    });
    return it == FValues.end() ? nullptr : &it->second;
}

// An existing name keeps its spelling and its place in the order; only a new name is appended, so
// names stay unique apart from case.
void TRegistryKey::WriteValue(std::u16string_view name, TRegistryValue value) {
    for (auto& entry : FValues) {
        if (AsciiEqualsIgnoreCase(entry.first, name)) {
            entry.second = std::move(value);
            return;
        }
    }
    FValues.emplace_back(std::u16string(name), std::move(value));
}

// Because WriteValue keeps names unique apart from case, removing the first match removes the
// value entirely.
bool TRegistryKey::DeleteValue(std::u16string_view name) {
    const auto it = std::find_if(FValues.begin(), FValues.end(), [&](const auto& entry) {
        return AsciiEqualsIgnoreCase(entry.first, name);
    });
    if (it == FValues.end()) {
        return false;
    }
    FValues.erase(it);
    return true;
}

} // namespace Quillmark::Shared

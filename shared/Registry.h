#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The registry of the current user, as the browser engine's feature values need it: keys below
// HKEY_CURRENT_USER written as "Software\Vendor\Key", named values with a type and raw data.
namespace Quillmark::Shared {

inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;

struct TRegistryValue {
    std::uint32_t Type = kRegBinary;
    std::vector<std::uint8_t> Data;

    static TRegistryValue Dword(std::uint32_t value);
    // Little-endian, as the registry stores it; nullopt for another type or size.
    std::optional<std::uint32_t> AsDword() const;
    bool operator==(const TRegistryValue&) const = default;
};

// The values of one key, in the order written; names compare without regard to ASCII case.
class TRegistryKey {
public:
    const TRegistryValue* FindValue(std::u16string_view name) const;
    bool ValueExists(std::u16string_view name) const { return FindValue(name) != nullptr; }
    // Replaces a value of the same name, keeping the name as first written.
    void WriteValue(std::u16string_view name, TRegistryValue value);
    // False when there was no such value.
    bool DeleteValue(std::u16string_view name);
    const std::vector<std::pair<std::u16string, TRegistryValue>>& Values() const { return FValues; }

private:
    std::vector<std::pair<std::u16string, TRegistryValue>> FValues;
};

class IRegistry {
public:
    virtual ~IRegistry() = default;
    // Opens the key (creating it and every missing key above it when create is true) and runs
    // edit on it; what edit leaves is stored before the call returns. False when the key is
    // missing and create is false, or when the store cannot be reached; edit then never runs.
    virtual bool EditKey(std::u16string_view path, bool create,
                         const std::function<void(TRegistryKey&)>& edit) = 0;
    virtual std::optional<TRegistryValue> ReadValue(std::u16string_view path,
                                                    std::u16string_view name) = 0;
};

// The registry of the user the program runs as, shared by the process.
IRegistry& UserRegistry();

} // namespace Quillmark::Shared

/*
 * Reads and edits the current user's registry values, with each key path placed under an optional
 * root. EditKey opens or creates the key and reads all its values into a TRegistryKey. The
 * callback then changes a copy of it, and only the difference is written back: removed values are
 * deleted first, then new or changed ones are set. ReadValue fetches one value in two queries, the
 * first only for its size. TKey closes the handle on every return path, and UserRegistry hands out
 * one shared instance that has no root.
 */
#include "platform/win32/Registry.h"

#include <windows.h>

namespace Quillmark::Platform::Win32 {

namespace {

using Shared::TRegistryKey;
using Shared::TRegistryValue;

// Owns the handle that an open or create call writes through Out() and closes it when the scope
// ends, so early returns leave no key open; copying is deleted so the handle is closed only once.
class TKey {
public:
    TKey() = default;
    TKey(const TKey&) = delete;
    TKey& operator=(const TKey&) = delete;
    ~TKey() {
        if (FKey != nullptr) {
            RegCloseKey(FKey);
        }
    }
    HKEY* Out() { return &FKey; }
    HKEY Get() const { return FKey; }

private:
    HKEY FKey = nullptr;
};

// Copies each UTF-16 unit into a wchar_t unchanged, since wchar_t on Windows is the same 16-bit
// unit.
std::wstring Wide(std::u16string_view text) {
    return std::wstring(text.begin(), text.end());
}

// Every value of the key, in the order the registry keeps them.
bool ReadValues(HKEY key, TRegistryKey& values) {
    DWORD count = 0;
    DWORD maxName = 0;
    DWORD maxData = 0;
    if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count,
                         &maxName, &maxData, nullptr, nullptr) != ERROR_SUCCESS) {
        return false;
    }
    // maxName is counted without the terminating null, hence the extra unit; both buffers are
    // sized once for the longest name and data and reused for every value.
    std::wstring name(maxName + 1, L'\0');
    std::vector<std::uint8_t> data(maxData);
    for (DWORD i = 0; i < count; ++i) {
        // RegEnumValueW overwrites both lengths with what it wrote, so they are reset to the full
        // buffer sizes before each call.
        DWORD nameLength = DWORD(name.size());
        DWORD dataLength = DWORD(data.size());
        DWORD type = 0;
        if (RegEnumValueW(key, i, name.data(), &nameLength, nullptr, &type, data.data(),
                          &dataLength) != ERROR_SUCCESS) {
            return false;
        }
        TRegistryValue value;
        value.Type = type;
        // Only dataLength bytes belong to this value; the rest of the buffer may still hold bytes
        // of a longer value read before.
        value.Data.assign(data.begin(), data.begin() + dataLength);
        values.WriteValue(std::u16string(name.begin(), name.begin() + nameLength),
                          std::move(value));
    }
    return true;
}

} // namespace

// With root "Software\Test" and path "Books" the result is "Software\Test\Books"; an empty root
// gives the path alone, and an empty path gives the root alone.
std::wstring TWin32Registry::KeyPath(std::u16string_view path) const {
    std::wstring result = Wide(FRoot);
    if (!result.empty() && !path.empty()) {
        result += L'\\';
    }
    return result + Wide(path);
}

bool TWin32Registry::EditKey(std::u16string_view path, bool create,
                             const std::function<void(TRegistryKey&)>& edit) {
    const std::wstring keyPath = KeyPath(path);
    TKey key;
    const REGSAM access = KEY_QUERY_VALUE | KEY_SET_VALUE;
    // RegCreateKeyExW also opens a key that already exists, so create only decides whether a
    // missing key is an error.
    const LSTATUS opened =
        create ? RegCreateKeyExW(HKEY_CURRENT_USER, keyPath.c_str(), 0, nullptr,
                                 REG_OPTION_NON_VOLATILE, access, nullptr, key.Out(), nullptr)
               : RegOpenKeyExW(HKEY_CURRENT_USER, keyPath.c_str(), 0, access, key.Out());
    TRegistryKey before;
    // A key that cannot be fully read is left untouched, so an incomplete snapshot can never lead
    // to values being deleted.
    if (opened != ERROR_SUCCESS || !ReadValues(key.Get(), before)) {
        return false;
    }
    TRegistryKey after = before;
    if (edit) {
        edit(after);
    }
    // Each value is its own write to the registry, which other programs see at once; only what
    // edit changed is written.
    bool written = true;
    // With before {A=1, B=2} and after {A=1, C=3}, B is deleted, A is skipped as unchanged and C
    // is set; &= keeps going after a failure but makes the result false.
    for (const auto& [name, value] : before.Values()) {
        if (after.FindValue(name) == nullptr) {
            written &= RegDeleteValueW(key.Get(), Wide(name).c_str()) == ERROR_SUCCESS;
        }
    }
    for (const auto& [name, value] : after.Values()) {
        const TRegistryValue* old = before.FindValue(name);
        if (old != nullptr && *old == value) {
            continue;
        }
        written &= RegSetValueExW(key.Get(), Wide(name).c_str(), 0, value.Type, value.Data.data(),
                                  DWORD(value.Data.size())) == ERROR_SUCCESS;
    }
    return written;
}

std::optional<TRegistryValue> TWin32Registry::ReadValue(std::u16string_view path,
                                                        std::u16string_view name) {
    TKey key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, KeyPath(path).c_str(), 0, KEY_QUERY_VALUE, key.Out()) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    const std::wstring valueName = Wide(name);
    DWORD type = 0;
    DWORD size = 0;
    // The first query passes no buffer and only learns the size; the second fills the data and
    // reports the bytes it wrote, which the data is trimmed to.
    if (RegQueryValueExW(key.Get(), valueName.c_str(), nullptr, &type, nullptr, &size) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    TRegistryValue value;
    value.Type = type;
    value.Data.resize(size);
    if (RegQueryValueExW(key.Get(), valueName.c_str(), nullptr, &type, value.Data.data(), &size) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    value.Data.resize(size);
    return value;
}

} // namespace Quillmark::Platform::Win32

namespace Quillmark::Shared {

IRegistry& UserRegistry() {
    // A function-local static, built once on the first call; it has no root, so paths sit directly
    // under HKEY_CURRENT_USER.
    static Platform::Win32::TWin32Registry registry;
    return registry;
}

} // namespace Quillmark::Shared

#pragma once

#include "shared/Registry.h"

#include <string>

namespace Quillmark::Platform::Win32 {

// The registry of the current user itself: keys below HKEY_CURRENT_USER, or below root when a
// test gives one of its own.
class TWin32Registry final : public Shared::IRegistry {
public:
    TWin32Registry() = default;
    explicit TWin32Registry(std::u16string root) : FRoot(std::move(root)) {}

    bool EditKey(std::u16string_view path, bool create,
                 const std::function<void(Shared::TRegistryKey&)>& edit) override;
    std::optional<Shared::TRegistryValue> ReadValue(std::u16string_view path,
                                                    std::u16string_view name) override;

private:
    std::wstring KeyPath(std::u16string_view path) const;
    std::u16string FRoot;
};

} // namespace Quillmark::Platform::Win32

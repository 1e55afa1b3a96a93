#include "shared/IEBrowserFix.h"

#include "platform/gio/RegistryStore.h"
#include "shared/Attachment.h"
#include "shared/Text.h"

namespace Quillmark::Shared {

namespace {

struct TFeature {
    std::u16string_view Key;
    std::uint32_t Data;
};

constexpr TFeature kFeatures[] = {
    {kFeatureBrowserEmulationKey, kBrowserEmulationEdge},
    {kFeatureGpuRenderingKey, kGpuRenderingOn},
};

} // namespace

void TIEBrowserFix::Initialize(IRegistry& registry, std::u16string_view programFileName) {
    for (const auto& feature : kFeatures) {
        // A key that cannot be created is passed over; the next one is still written.
        registry.EditKey(feature.Key, true, [&](TRegistryKey& key) {
            if (!key.ValueExists(programFileName)) {
                key.WriteValue(programFileName, TRegistryValue::Dword(feature.Data));
            }
        });
    }
}

void TIEBrowserFix::Uninitialize(IRegistry& registry, std::u16string_view programFileName) {
    for (const auto& feature : kFeatures) {
        registry.EditKey(feature.Key, false,
                         [&](TRegistryKey& key) { key.DeleteValue(programFileName); });
    }
}

std::optional<std::uint32_t> TIEBrowserFix::GpuRendering(IRegistry& registry,
                                                         std::u16string_view programFileName) {
    const auto value = registry.ReadValue(kFeatureGpuRenderingKey, programFileName);
    return value ? value->AsDword() : std::nullopt;
}

std::u16string TIEBrowserFix::ProgramFileName() {
    const std::string path = Platform::SelfExecutablePath();
    return Utf8ToUtf16(path.substr(path.find_last_of('/') + 1));
}

void TIEBrowserFix::Initialize() {
    Initialize(Platform::UserRegistry(), ProgramFileName());
}

void TIEBrowserFix::Uninitialize() {
    Uninitialize(Platform::UserRegistry(), ProgramFileName());
}

std::optional<std::uint32_t> TIEBrowserFix::GpuRendering() {
    return GpuRendering(Platform::UserRegistry(), ProgramFileName());
}

} // namespace Quillmark::Shared

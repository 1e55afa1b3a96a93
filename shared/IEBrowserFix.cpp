/*
 * Writes, removes and reads the browser engine's per-program feature values in the registry, each
 * under the running program's file name. The parameterless methods take the user's registry and
 * ProgramFileName and pass them to the overloads, which do the work by looping over one table of
 * keys and values.
 */
#include "shared/IEBrowserFix.h"

#include "shared/Attachment.h"
#include "shared/FileSystem.h"
#include "shared/Text.h"

namespace Quillmark::Shared {

namespace {

struct TFeature {
    std::u16string_view Key;
    std::uint32_t Data;
};

// Initialize and Uninitialize both walk this table, so a feature added here is written and removed
// alike.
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
    // A missing value gives nullopt; for a value that is present, AsDword decides the answer.
    return value ? value->AsDword() : std::nullopt;
}

std::u16string TIEBrowserFix::ProgramFileName() {
    const std::u16string path = Utf8ToUtf16(Platform::SelfExecutablePath());
    std::size_t start = path.size();
    // Walks back to the last delimiter: "C:\Apps\Reader.exe" gives "Reader.exe", and a path with
    // no delimiter comes back whole.
    while (start > 0 && !IsPathDelimiter(path[start - 1])) {
        --start;
    }
    return path.substr(start);
}

void TIEBrowserFix::Initialize() {
    Initialize(UserRegistry(), ProgramFileName());
}

void TIEBrowserFix::Uninitialize() {
    Uninitialize(UserRegistry(), ProgramFileName());
}

std::optional<std::uint32_t> TIEBrowserFix::GpuRendering() {
    return GpuRendering(UserRegistry(), ProgramFileName());
}

} // namespace Quillmark::Shared

#pragma once

#include "shared/Registry.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Quillmark::Shared {

inline constexpr std::u16string_view kFeatureBrowserEmulationKey =
    u"Software\\Microsoft\\Internet Explorer\\Main\\FeatureControl\\FEATURE_BROWSER_EMULATION";
inline constexpr std::u16string_view kFeatureGpuRenderingKey =
    u"Software\\Microsoft\\Internet Explorer\\Main\\FeatureControl\\FEATURE_GPU_RENDERING";
inline constexpr std::uint32_t kBrowserEmulationEdge = 11001;
inline constexpr std::uint32_t kGpuRenderingOn = 1;

// The browser engine's per-program feature values, present while the program runs.
class TIEBrowserFix {
public:
    TIEBrowserFix() = delete;

    // Writes both values into the user's registry, named after the running program's file name;
    // a value that exists already is left as it is.
    static void Initialize();
    // Deletes both values, whoever wrote them.
    static void Uninitialize();

    static void Initialize(IRegistry& registry, std::u16string_view programFileName);
    static void Uninitialize(IRegistry& registry, std::u16string_view programFileName);

    // The GPU value of the program, whatever wrote it; nullopt when absent or not a number.
    static std::optional<std::uint32_t> GpuRendering(IRegistry& registry,
                                                     std::u16string_view programFileName);
    static std::optional<std::uint32_t> GpuRendering();

    // The file-name part of the running program's full path.
    static std::u16string ProgramFileName();
};

} // namespace Quillmark::Shared

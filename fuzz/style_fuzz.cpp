// The stored style definition reader; what it reads must write back to the same definition.
#include "shared/StyleDefinition.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace Quillmark::Shared;
    std::string error;
    const auto style = DecodeStyleDefinition({data, size}, &error);
    if (!style) {
        return 0;
    }
    const auto again = DecodeStyleDefinition(EncodeStyleDefinition(*style));
    if (!again || again->Name != style->Name || again->Palette != style->Palette ||
        again->Css != style->Css || again->Url != style->Url) {
        std::abort();
    }
    for (const auto& [key, value] : style->Palette) {
        if (const auto color = ParseColor(value)) {
            ContrastRatio(*color, TRgb{});
        }
    }
    return 0;
}

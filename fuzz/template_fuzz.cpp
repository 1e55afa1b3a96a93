// Template expansion of any page against the fuzz publication's templates, within a work bound
// per input; the work reported must stay near that bound.
#include "FuzzPublication.h"

#include "runtime/ContentRetrieval.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace Quillmark;
    Runtime::TTemplateLimits limits;
    limits.MaxWork = 16 << 20;
    limits.MaxPageSize = 1 << 20;
    Shared::TMemoryStream page(std::vector<std::uint8_t>(data, data + size));
    try {
        const Runtime::TExpansionReport report =
            Runtime::ExpandTemplates(Fuzz::PublicationZip(), u"site", page, limits);
        // A step is charged once done, so the count may pass the bound by one step: no more
        // than a few times the largest page the expansion can hold.
        if (report.Work > limits.MaxWork + 16 * (limits.MaxPageSize + size)) {
            std::abort();
        }
        if (page.Size() > static_cast<std::int64_t>(std::max(limits.MaxPageSize, size))) {
            std::abort();
        }
    } catch (const std::exception&) {
        // Failures (the match limit) are answered by the handler's message box.
    }
    return 0;
}

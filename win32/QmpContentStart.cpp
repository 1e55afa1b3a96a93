// Apart from the Windows headers: the content protocol's names are those of the platform
// interfaces it stands in for, which the Windows headers define as macros.
#include "runtime/QmpRequest.h"
#include "shared/UrlMoniker.h"

namespace Quillmark::Win32 {

Runtime::TQmpAnswer StartProcessQmpContent(const Runtime::TQmpRouting& routing) {
    return Runtime::StartQmpContent(routing, Shared::ProcessInternetSession());
}

} // namespace Quillmark::Win32

// Apart from the Windows headers: the content protocol's names are those of the platform
// interfaces it stands in for, which the Windows headers define as macros.
#include "shared/ProtocolClient.h"
#include "shared/UrlMoniker.h"

#include <memory>
#include <string_view>

namespace Quillmark::Win32 {

std::unique_ptr<Shared::TProtocolReader> StartProcessQmpContent(std::u16string_view url) {
    return Shared::TProtocolReader::Start(Shared::ProcessInternetSession(), url);
}

} // namespace Quillmark::Win32

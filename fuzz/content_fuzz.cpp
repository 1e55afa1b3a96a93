// The content road from a qmp: URL, as the engine adapter drives it: the scheme's factory, a
// per-request object, the hand-over to the content handler (path decoding, extraction,
// template expansion), reading the answer.
#include "FuzzPublication.h"

#include "runtime/ContentRetrieval.h"
#include "shared/AsyncPlugProto.h"
#include "shared/Dialogs.h"
#include "shared/ProtocolClient.h"
#include "shared/Text.h"
#include "shared/UrlMoniker.h"

#include <optional>

namespace {

class TSilentDialogs final : public Quillmark::Shared::IDialogService {
public:
    void ShowMessage(std::u16string_view, std::u16string_view,
                     Quillmark::Shared::TMessageKind) override {}
    std::optional<std::u16string> SaveFile(std::u16string_view, std::u16string_view) override {
        return std::nullopt;
    }
};

struct TRoad {
    TRoad() {
        using namespace Quillmark;
        Shared::AsyncPlugProtoStart();
        Component.SetProtocol(u"qmp");
        Component.SetOnRequestStream([this](Shared::TInternetProtocol&, std::u16string_view request,
                                            std::unique_ptr<Shared::TStream>& stream) {
            Runtime::TTemplateLimits limits;
            limits.MaxWork = 16 << 20; // a fraction of a second per input
            Runtime::ContentRequestStream(Fuzz::PublicationZip(), u"site", u"Fuzz", Dialogs,
                                          request, stream, limits);
        });
        Component.SetActive(true);
    }
    TSilentDialogs Dialogs;
    Quillmark::Shared::TInternetProtocol Component;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace Quillmark;
    static TRoad road;
    const std::u16string url =
        Shared::Utf8ToUtf16(Fuzz::AsText(data, size)); // as the engine hands URLs over
    Shared::ReadProtocolContent(Shared::ProcessInternetSession(), url);
    return 0;
}

#include "shared/ProtocolClient.h"

#include "shared/UrlMoniker.h"

namespace Quillmark::Shared {

namespace {

// Records what the per-request object reports.
class TContentSink final : public TInterfacedObject<IInternetProtocolSink> {
public:
    HRESULT QueryInterface(const TGUID& iid, void** obj) override {
        return QueryOwnInterface(IID_IInternetProtocolSink, iid, obj);
    }
    HRESULT ReportData(std::uint32_t, std::uint32_t, std::uint32_t progressMax) override {
        Size = progressMax;
        return S_OK;
    }
    HRESULT ReportResult(HRESULT hrResult, std::uint32_t, const char16_t*) override {
        Result = hrResult;
        return S_OK;
    }

    std::uint32_t Size = 0;
    HRESULT Result = S_OK;
};

} // namespace

std::optional<std::string> ReadProtocolContent(TInternetSession& session, std::u16string_view url) {
    const auto colon = url.find(u':');
    const std::u16string_view scheme =
        colon == std::u16string_view::npos ? std::u16string_view() : url.substr(0, colon);
    const TComPtr<IClassFactory> factory = session.FindNameSpace(scheme);
    if (!factory) {
        return std::nullopt;
    }
    TComPtr<IInternetProtocol> protocol;
    if (factory->CreateInstance(nullptr, IID_IInternetProtocol,
                                reinterpret_cast<void**>(protocol.Put())) != S_OK ||
        !protocol) {
        return std::nullopt;
    }
    const TComPtr<TContentSink> sink(new TContentSink);
    const std::u16string text(url);
    if (protocol->Start(text.c_str(), sink.Get(), nullptr, 0, 0) != S_OK) {
        protocol->Terminate(0);
        return std::nullopt;
    }
    std::string content;
    content.reserve(sink->Size);
    char buffer[65536];
    for (;;) {
        std::uint32_t count = 0;
        const HRESULT hr = protocol->Read(buffer, sizeof buffer, &count);
        content.append(buffer, count);
        // E_PENDING with nothing read would repeat forever on a stream shorter than reported.
        if (count == 0 || (hr != E_PENDING && hr != S_OK)) {
            break;
        }
    }
    protocol->Terminate(0);
    if (!Succeeded(sink->Result)) {
        return std::nullopt;
    }
    return content;
}

} // namespace Quillmark::Shared

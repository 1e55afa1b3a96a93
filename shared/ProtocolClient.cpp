/*
 * Drives the per-request object of a registered scheme the way the engine would. Start looks up
 * the scheme's factory, creates the object and hands it a sink of its own; the reader then pulls
 * bytes through the object's Read until nothing more comes. The sink keeps the last size and
 * result that the object reports, and Size and Failed read them back. The whole-content function
 * runs the same sequence in one call, and the reader's destructor terminates the object it
 * started.
 */
#include "shared/ProtocolClient.h"

#include "shared/UrlMoniker.h"

#include <algorithm>
#include <limits>

namespace Quillmark::Shared {

namespace {

// Records what the per-request object reports.
class TContentSink final : public TInterfacedObject<IInternetProtocolSink> {
public:
    HRESULT QueryInterface(const TGUID& iid, void** obj) override {
        return QueryOwnInterface(IID_IInternetProtocolSink, iid, obj);
    }
    // Keeps only the reported maximum and overwrites earlier reports; progress and flags are
    // ignored.
    HRESULT ReportData(std::uint32_t, std::uint32_t, std::uint32_t progressMax) override {
        Size = progressMax;
        return S_OK;
    }
    // Keeps the last reported result; it starts as S_OK, so a request counts as good until a
    // failure is reported.
    HRESULT ReportResult(HRESULT hrResult, std::uint32_t, const char16_t*) override {
        Result = hrResult;
        return S_OK;
    }

    std::uint32_t Size = 0;
    HRESULT Result = S_OK;
};

} // namespace

struct TProtocolReader::TState {
    TComPtr<IInternetProtocol> Protocol;
    TComPtr<TContentSink> Sink;
    bool Ended = false;
};

std::unique_ptr<TProtocolReader> TProtocolReader::Start(TInternetSession& session,
                                                        std::u16string_view url) {
    // Without a colon the scheme is empty, and the session's lookup of that empty name decides
    // whether anything serves it.
    const auto colon = url.find(u':');
    const std::u16string_view scheme =
        colon == std::u16string_view::npos ? std::u16string_view() : url.substr(0, colon);
    const TComPtr<IClassFactory> factory = session.FindNameSpace(scheme);
    if (!factory) {
        return nullptr;
    }
    auto state = std::make_unique<TState>();
    // Both the result and the pointer are checked, so a factory that reports success without
    // producing an object is refused as well.
    if (factory->CreateInstance(nullptr, IID_IInternetProtocol,
                                reinterpret_cast<void**>(state->Protocol.Put())) != S_OK ||
        !state->Protocol) {
        return nullptr;
    }
    state->Sink = TComPtr<TContentSink>(new TContentSink);
    const std::u16string text(url);
    // The object gets a NUL-terminated copy of url. On refusal it is terminated here, because no
    // reader exists whose destructor would do it.
    if (state->Protocol->Start(text.c_str(), state->Sink.Get(), nullptr, 0, 0) != S_OK) {
        state->Protocol->Terminate(0);
        return nullptr;
    }
    return std::unique_ptr<TProtocolReader>(new TProtocolReader(std::move(state)));
}

TProtocolReader::TProtocolReader(std::unique_ptr<TState> state) : FState(std::move(state)) {}

// Readers come only from a successful Start, so the object exists here and is terminated exactly
// once.
TProtocolReader::~TProtocolReader() {
    FState->Protocol->Terminate(0);
}

std::uint32_t TProtocolReader::Size() const {
    return FState->Sink->Size;
}

bool TProtocolReader::Failed() const {
    return !Succeeded(FState->Sink->Result);
}

std::size_t TProtocolReader::Read(void* buffer, std::size_t count) {
    if (FState->Ended || Failed()) {
        return 0;
    }
    std::uint32_t copied = 0;
    // The object's Read takes a 32-bit count, so a larger request is capped at that maximum;
    // callers loop anyway.
    const auto want = static_cast<std::uint32_t>(
        std::min<std::size_t>(count, std::numeric_limits<std::uint32_t>::max()));
    const HRESULT hr = FState->Protocol->Read(buffer, want, &copied);
    // E_PENDING with nothing read would repeat forever on a stream shorter than reported.
    if (copied == 0 || (hr != E_PENDING && hr != S_OK)) {
        FState->Ended = true;
    }
    return copied;
}

std::optional<std::string> ReadProtocolContent(TInternetSession& session, std::u16string_view url) {
    const auto reader = TProtocolReader::Start(session, url);
    if (!reader) {
        return std::nullopt;
    }
    std::string content;
    // The reported size only sizes the reservation; the loop below reads until Read returns 0,
    // however much arrives.
    content.reserve(reader->Size());
    char buffer[65536];
    while (const std::size_t count = reader->Read(buffer, sizeof buffer)) {
        content.append(buffer, count);
    }
    // Tested after the loop, so content read before a reported failure is discarded rather than
    // returned in part.
    if (reader->Failed()) {
        return std::nullopt;
    }
    return content;
}

} // namespace Quillmark::Shared

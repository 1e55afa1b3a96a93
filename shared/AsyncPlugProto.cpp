/*
 * Keeps a process-wide list of scheme-to-component entries under a recursive lock and connects the
 * URL-moniker engine to those components. RegisterProtocol and UnregisterProtocol change both the
 * list and the session's namespace registrations; the first entry creates the session and the
 * shared factory, and removing the last entry drops them. The factory makes a per-request handler.
 * Its Start finds the entry for the URL's scheme and passes the request to the component's thread
 * through HandOver. It then serves the returned stream through Read until its lock count falls to
 * zero. AsyncPlugProtoStart must run before any registration; AsyncPlugProtoEnd makes every
 * remaining component inactive and frees the module state.
 */
#include "shared/AsyncPlugProto.h"

#include "shared/IniFile.h"
#include "shared/Text.h"

// Selects the 8-bit PCRE2 interface, so names are matched as UTF-8 converted from their UTF-16
// form.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <limits>

namespace Quillmark::Shared {

std::vector<TProtocolEntry>* ProtocolList = nullptr;
std::recursive_mutex* ProtocolLock = nullptr;
TComPtr<IInternetSession> InternetSession;
TComPtr<IClassFactory> ProtocolFactory;

namespace {

// The whole content is announced in one notification: it is at once the first data, the last data
// and fully available.
constexpr std::uint32_t kReportDataFlags =
    BSCF_FIRSTDATANOTIFICATION | BSCF_LASTDATANOTIFICATION | BSCF_DATAFULLYAVAILABLE;

// Letters and digits in the Unicode sense; PCRE2 carries the character tables.
bool IsValidIdent(std::u16string_view name) {
    struct TCodeDeleter {
        void operator()(pcre2_code* code) const { pcre2_code_free(code); }
    };
    // Compiled once, on the first call; if the compile fails the pattern stays null and every name
    // is rejected.
    static const std::unique_ptr<pcre2_code, TCodeDeleter> pattern = [] {
        // \A and \z anchor the whole subject, so "qmp" and "_x1" match while "1x", "a-b" and "a b"
        // do not.
        static constexpr char kPattern[] = R"(\A[\p{L}_][\p{L}\p{Nd}_]*\z)";
        int error = 0;
        PCRE2_SIZE offset = 0;
        return std::unique_ptr<pcre2_code, TCodeDeleter>(
            pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED, PCRE2_UTF,
                          &error, &offset, nullptr));
    }();
    if (name.empty() || !pattern) {
        return false;
    }
    const std::string subject = Utf16ToUtf8(name);
    // Match data sized from the pattern; a failed allocation counts as no match.
    pcre2_match_data* match = pcre2_match_data_create_from_pattern(pattern.get(), nullptr);
    if (match == nullptr) {
        return false;
    }
    const int rc = pcre2_match(pattern.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                               subject.size(), 0, 0, match, nullptr);
    pcre2_match_data_free(match);
    // A positive count is a match; no match and errors come back as negative values.
    return rc > 0;
}

// Case-insensitive: both sides are upper-cased, so "QMP" and "qmp" name the same entry. The caller
// must hold ProtocolLock while the list exists.
std::vector<TProtocolEntry>::iterator FindEntry(std::u16string_view scheme) {
    const std::u16string key = Platform::UnicodeUpper(scheme);
    return std::find_if(ProtocolList->begin(), ProtocolList->end(), [&](const auto& entry) {
        return Platform::UnicodeUpper(entry.Scheme) == key;
    });
}

[[noreturn]] void ThrowNotRegistered(std::u16string_view scheme, std::string_view reason) {
    throw EInternetException("The Internet Protocol \"" + Utf16ToUtf8(scheme) +
                             "\" could not be registered: " + std::string(reason));
}

// The session and the factory go with the last entry.
void ReleaseSessionIfUnused() {
    if (ProtocolList->empty()) {
        InternetSession.Reset();
        ProtocolFactory.Reset();
    }
}

} // namespace

// --- module -------------------------------------------------------------------------------

void AsyncPlugProtoStart() {
    // A second call keeps the existing list and lock.
    if (ProtocolList == nullptr) {
        ProtocolLock = new std::recursive_mutex;
        ProtocolList = new std::vector<TProtocolEntry>;
    }
}

void AsyncPlugProtoEnd() {
    if (ProtocolList == nullptr) {
        return;
    }
    // SetActive(false) normally removes the front entry through UnregisterProtocol; the check
    // below erases it only if it is still there, so each pass shrinks the list.
    while (!ProtocolList->empty()) {
        TInternetProtocol* component = ProtocolList->front().Component;
        component->SetActive(false);
        if (!ProtocolList->empty() && ProtocolList->front().Component == component) {
            ProtocolList->erase(ProtocolList->begin()); // never loop on a broken entry
        }
    }
    // After this, UnregisterProtocol returns at once because ProtocolLock is null, so later
    // component destructors touch no freed state.
    delete ProtocolList;
    ProtocolList = nullptr;
    delete ProtocolLock;
    ProtocolLock = nullptr;
    InternetSession.Reset();
    ProtocolFactory.Reset();
}

void RegisterProtocol(std::u16string_view scheme, TInternetProtocol& component) {
    // Before AsyncPlugProtoStart there is neither a lock nor a list.
    if (ProtocolLock == nullptr) {
        ThrowNotRegistered(scheme, "the protocol module has not started");
    }
    std::lock_guard lock(*ProtocolLock);
    if (auto it = FindEntry(scheme); it != ProtocolList->end()) {
        // The newest component takes over; this unregisters through UnregisterProtocol.
        it->Component->SetActive(false);
    }
    // The first entry brings the factory and the session. If getting the session fails, the list
    // is still empty, so ReleaseSessionIfUnused drops both again.
    if (ProtocolList->empty()) {
        ProtocolFactory = TComPtr<IClassFactory>(new TInternetProtocolHandlerFactory);
        IInternetSession* session = nullptr;
        // Attach takes the returned reference without adding one.
        const HRESULT hr = CoInternetGetSession(0, &session, 0);
        InternetSession = TComPtr<IInternetSession>::Attach(session);
        if (!Succeeded(hr) || !InternetSession) {
            ReleaseSessionIfUnused();
            ThrowNotRegistered(scheme, "no URL moniker session");
        }
    }
    const std::u16string name(scheme);
    // The entry is added before the session call; on refusal it is removed again below.
    ProtocolList->push_back({name, &component});
    HRESULT hr = E_FAIL;
    try {
        hr = InternetSession->RegisterNameSpace(ProtocolFactory.Get(), IID_IInternetProtocol,
                                                name.c_str(), 0, nullptr, 0);
    } catch (...) {
        hr = E_FAIL;
    }
    if (!Succeeded(hr)) {
        // The scheme alone is not enough: the entry is removed only if it still belongs to this
        // component.
        if (auto it = FindEntry(name); it != ProtocolList->end() && it->Component == &component) {
            ProtocolList->erase(it);
        }
        ReleaseSessionIfUnused();
        ThrowNotRegistered(scheme, "the session refused it");
    }
}

void UnregisterProtocol(std::u16string_view scheme) {
    if (ProtocolLock == nullptr) {
        return;
    }
    std::lock_guard lock(*ProtocolLock);
    auto it = FindEntry(scheme);
    if (it == ProtocolList->end()) {
        return;
    }
    // Copied because erasing the entry destroys its Scheme string, which the session call and the
    // second lookup still need.
    const std::u16string name = it->Scheme;
    if (InternetSession) {
        // With no session there is no namespace registration to remove; the list entry is dropped
        // all the same.
        InternetSession->UnregisterNameSpace(ProtocolFactory.Get(), name.c_str());
    }
    ProtocolList->erase(FindEntry(name));
    ReleaseSessionIfUnused();
}

// --- component ----------------------------------------------------------------------------

TInternetProtocol::TInternetProtocol() : TInternetProtocol(CreateThreadChannel()) {}

// A null channel falls back to a channel for the calling thread.
TInternetProtocol::TInternetProtocol(std::unique_ptr<IThreadChannel> channel)
    : FHandle(channel ? std::move(channel) : CreateThreadChannel()) {}

TInternetProtocol::~TInternetProtocol() {
    try {
        SetActive(false);
    } catch (...) {
        // Unregistering throws nothing of its own; a destructor must not let anything out.
    }
}

// Setting the current value does nothing. Setting false removes the list entry for FProtocol and
// the session registration.
void TInternetProtocol::SetActive(bool value) {
    if (value == FActive) {
        return;
    }
    if (!value) {
        UnregisterProtocol(FProtocol);
        FActive = false;
        return;
    }
    // While loading, only the flag is recorded; Loaded does the registration.
    if (!FLoading) {
        RegisterProtocol(FProtocol, *this);
    }
    // Set only after RegisterProtocol returns, so a throw leaves the component inactive.
    FActive = true;
}

void TInternetProtocol::SetProtocol(std::u16string_view value) {
    // Checked before anything is touched, so a bad name leaves the scheme and the registration as
    // they were.
    if (!IsValidIdent(value)) {
        throw EInternetException(Utf16ToUtf8(kInvalidProtocolMessage));
    }
    // The component is unregistered under the old scheme, renamed, then registered again under the
    // new one; if the assignment throws, the old state is restored.
    const bool wasActive = FActive;
    SetActive(false);
    try {
        FProtocol.assign(value);
    } catch (...) {
        SetActive(wasActive);
        throw;
    }
    SetActive(wasActive);
}

void TInternetProtocol::Loaded() {
    FLoading = false;
    if (FActive) {
        FActive = false; // so that the write below registers
        SetActive(true);
    }
}

void TInternetProtocol::HandOver(std::u16string_view request, std::unique_ptr<TStream>& stream) {
    // The view must outlive the wait; the sender's frame keeps it.
    FHandle->Send([&] { WindowProc(request, stream); });
}

void TInternetProtocol::WindowProc(std::u16string_view request, std::unique_ptr<TStream>& stream) {
    // With no handler the stream stays empty, which Start treats as a refusal.
    if (FRequest) {
        FRequest(*this, request, stream);
    }
}

// --- per-request object -------------------------------------------------------------------

HRESULT TInternetProtocolHandler::QueryInterface(const TGUID& iid, void** obj) {
    return QueryOwnInterface(IID_IInternetProtocol, iid, obj);
}

HRESULT TInternetProtocolHandler::Start(const char16_t* szUrl, IInternetProtocolSink* protSink,
                                        IInternetBindInfo* /*bindInfo*/, std::uint32_t /*grfPI*/,
                                        std::uintptr_t /*dwReserved*/) {
    // Drops any content left from an earlier Start of this object.
    FStream.reset();
    const std::u16string_view url = szUrl != nullptr ? std::u16string_view(szUrl) : u"";
    std::u16string_view scheme;
    std::u16string_view request = url;
    // Splits at the first colon: "qmp:page/index.html?x" gives the scheme "qmp" and the request
    // "page/index.html?x". A URL without a colon gives an empty scheme and the whole URL as the
    // request.
    if (const auto colon = url.find(u':'); colon != std::u16string_view::npos) {
        scheme = url.substr(0, colon);
        request = url.substr(colon + 1);
    }

    // Before the module starts, every request falls through to the default handler.
    if (ProtocolLock != nullptr) {
        try {
            std::lock_guard lock(*ProtocolLock);
            if (auto it = FindEntry(scheme); it != ProtocolList->end()) {
                it->Component->HandOver(request, FStream);
            }
        } catch (...) {
            // Nothing may cross the engine's boundary; a failing handler refuses.
            FStream.reset();
        }
    }

    if (!FStream) {
        // An empty stream passes the URL back to the engine's own handling.
        return INET_E_USE_DEFAULT_PROTOCOLHANDLER;
    }
    const std::int64_t size = FStream->Size();
    if (size < 0 || size > std::numeric_limits<std::int32_t>::max()) {
        // Sizes and positions are 32-bit here: refuse rather than hand out a wrapped size.
        FStream.reset();
        return INET_E_USE_DEFAULT_PROTOCOLHANDLER;
    }
    FStreamSize = static_cast<std::int32_t>(size);
    // The stream is rewound so that Read serves it from its first byte.
    FStream->SetPosition(0);
    FStreamPosition = 0;
    // This count stands for Start's own hold, which Terminate releases. LockRequest adds to it and
    // UnlockRequest takes away; at zero the content and the sink are released.
    FLockCount = 1;
    FProtSink = TComPtr<IInternetProtocolSink>(protSink);
    if (FProtSink) {
        const auto size32 = static_cast<std::uint32_t>(FStreamSize);
        // The full size is given as both progress and total, and the result follows at once, so
        // every byte is available before the first Read.
        FProtSink->ReportData(kReportDataFlags, size32, size32);
        FProtSink->ReportResult(S_OK, 0, nullptr);
    }
    return S_OK;
}

HRESULT TInternetProtocolHandler::Continue(const TProtocolData* /*protocolData*/) {
    // Nothing to continue: Start never asks the engine to call back.
    return S_OK;
}

HRESULT TInternetProtocolHandler::Abort(HRESULT /*hrReason*/, std::uint32_t /*dwOptions*/) {
    return E_NOTIMPL;
}

HRESULT TInternetProtocolHandler::Terminate(std::uint32_t /*dwOptions*/) {
    Unlock();
    return S_OK;
}

HRESULT TInternetProtocolHandler::Suspend() {
    return E_NOTIMPL;
}

HRESULT TInternetProtocolHandler::Resume() {
    return E_NOTIMPL;
}

HRESULT TInternetProtocolHandler::Read(void* pv, std::uint32_t cb, std::uint32_t* cbRead) {
    std::uint32_t copied = 0;
    // A null buffer, or no content, copies nothing.
    if (FStream && pv != nullptr) {
        copied = static_cast<std::uint32_t>(FStream->Read(pv, cb));
    }
    if (cbRead != nullptr) {
        *cbRead = copied;
    }
    FStreamPosition += static_cast<std::int32_t>(copied);
    // With 10 bytes read as 6 then 4, the first Read returns E_PENDING and the second S_FALSE.
    // Empty content returns S_FALSE on the first Read.
    return FStreamPosition == FStreamSize ? S_FALSE : E_PENDING;
}

HRESULT TInternetProtocolHandler::Seek(std::int64_t /*dlibMove*/, std::uint32_t /*dwOrigin*/,
                                       std::uint64_t* /*libNewPosition*/) {
    return E_NOTIMPL;
}

HRESULT TInternetProtocolHandler::LockRequest(std::uint32_t /*dwOptions*/) {
    ++FLockCount;
    return S_OK;
}

HRESULT TInternetProtocolHandler::UnlockRequest() {
    Unlock();
    return S_OK;
}

void TInternetProtocolHandler::Unlock() {
    --FLockCount;
    if (FLockCount == 0) {
        // Dropping the stream here ends HoldsContent, and releasing the sink stops any further
        // reports.
        FStream.reset();
        FProtSink.Reset();
    }
}

// --- factory ------------------------------------------------------------------------------

HRESULT TInternetProtocolHandlerFactory::QueryInterface(const TGUID& iid, void** obj) {
    return QueryOwnInterface(IID_IClassFactory, iid, obj);
}

HRESULT TInternetProtocolHandlerFactory::CreateInstance(IUnknown* /*unkOuter*/, const TGUID& iid,
                                                        void** obj) {
    // The out pointer is cleared before the interface check, so it is null on every failure.
    if (obj == nullptr) {
        return E_POINTER;
    }
    *obj = nullptr;
    if (!(iid == IID_IInternetProtocol || iid == IID_IUnknown)) {
        return E_NOINTERFACE;
    }
    auto* handler = new TInternetProtocolHandler;
    // The caller receives this reference.
    handler->AddRef();
    *obj = static_cast<IInternetProtocol*>(handler);
    return S_OK;
}

HRESULT TInternetProtocolHandlerFactory::LockServer(bool fLock) {
    // Server locks are counted as ordinary references to the factory.
    if (fLock) {
        AddRef();
    } else {
        Release();
    }
    return S_OK;
}

} // namespace Quillmark::Shared

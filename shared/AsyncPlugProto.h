#pragma once

#include "shared/Streams.h"
#include "shared/ThreadChannel.h"
#include "shared/UrlMoniker.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The program's own URL schemes: a component registers a scheme for the running process, and
// the engine's per-request objects hand each request over to the component's thread, where its
// handler answers with the complete content.
namespace Quillmark::Shared {

class TInternetProtocol;

// Sender: the component; Request: the URL text behind the first colon, undecoded; Stream: empty
// on entry, on return either empty (refused) or the complete content, whose ownership passes to
// the per-request object. A handler lets no exception escape and registers no scheme.
using TProtocolRequest = std::function<void(TInternetProtocol& Sender, std::u16string_view Request,
                                            std::unique_ptr<TStream>& Stream)>;

inline constexpr std::u16string_view kInvalidProtocolMessage =
    u"The Internet Protocol selected is not a valid protocol identifier";

class EInternetException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TInternetProtocol {
public:
    // Inactive, scheme "private", no handler; bound to the calling thread.
    TInternetProtocol();
    // The same with a given hand-over channel (it must belong to the calling thread).
    explicit TInternetProtocol(std::unique_ptr<IThreadChannel> channel);
    // Unregisters an active scheme.
    ~TInternetProtocol();
    TInternetProtocol(const TInternetProtocol&) = delete;
    TInternetProtocol& operator=(const TInternetProtocol&) = delete;

    bool Active() const { return FActive; }
    // true registers the scheme (taking it over from another component that holds it). When no
    // session can be had or the session refuses the scheme, the component stays inactive and
    // EInternetException says so.
    void SetActive(bool value);

    const std::u16string& Protocol() const { return FProtocol; }
    // A letter or "_" first, then letters, digits and "_". Otherwise EInternetException with
    // kInvalidProtocolMessage and nothing changes. Re-registers an active component.
    void SetProtocol(std::u16string_view value);

    const TProtocolRequest& OnRequestStream() const { return FRequest; }
    void SetOnRequestStream(TProtocolRequest handler) { FRequest = std::move(handler); }

    // While restoring from a stored description, Active only records the value; Loaded then
    // registers when it is true.
    void BeginLoading() { FLoading = true; }
    void Loaded();

    // Runs the request handler on the component's thread and returns when it has finished.
    void HandOver(std::u16string_view request, std::unique_ptr<TStream>& stream);

private:
    void WindowProc(std::u16string_view request, std::unique_ptr<TStream>& stream);

    std::unique_ptr<IThreadChannel> FHandle;
    bool FActive = false;
    bool FLoading = false;
    std::u16string FProtocol = u"private";
    TProtocolRequest FRequest;
};

// Per-request object. Its operations of one request must not overlap; they may come from any
// thread.
class TInternetProtocolHandler final : public TInterfacedObject<IInternetProtocol> {
public:
    HRESULT QueryInterface(const TGUID& iid, void** obj) override;

    HRESULT Start(const char16_t* szUrl, IInternetProtocolSink* protSink,
                  IInternetBindInfo* bindInfo, std::uint32_t grfPI,
                  std::uintptr_t dwReserved) override;
    HRESULT Continue(const TProtocolData* protocolData) override;
    HRESULT Abort(HRESULT hrReason, std::uint32_t dwOptions) override;
    HRESULT Terminate(std::uint32_t dwOptions) override;
    HRESULT Suspend() override;
    HRESULT Resume() override;
    HRESULT Read(void* pv, std::uint32_t cb, std::uint32_t* cbRead) override;
    HRESULT Seek(std::int64_t dlibMove, std::uint32_t dwOrigin,
                 std::uint64_t* libNewPosition) override;
    HRESULT LockRequest(std::uint32_t dwOptions) override;
    HRESULT UnlockRequest() override;

    std::int32_t LockCount() const { return FLockCount; }
    std::int32_t StreamSize() const { return FStreamSize; }
    std::int32_t StreamPosition() const { return FStreamPosition; }
    bool HoldsContent() const { return FStream != nullptr; }

private:
    void Unlock();

    TComPtr<IInternetProtocolSink> FProtSink;
    std::unique_ptr<TStream> FStream;
    std::int32_t FStreamPosition = 0;
    std::int32_t FStreamSize = 0;
    std::int32_t FLockCount = 0;
};

class TInternetProtocolHandlerFactory final : public TInterfacedObject<IClassFactory> {
public:
    HRESULT QueryInterface(const TGUID& iid, void** obj) override;
    // A new per-request object for IID_IInternetProtocol or IID_IUnknown; E_NOINTERFACE and
    // nothing created for any other interface. Never aggregated.
    HRESULT CreateInstance(IUnknown* unkOuter, const TGUID& iid, void** obj) override;
    HRESULT LockServer(bool fLock) override;
};

// Module state. Every member is guarded by ProtocolLock; the lock is held across the hand-over
// of a request, so schemes must not change while another thread may be inside Start.
struct TProtocolEntry {
    std::u16string Scheme;
    TInternetProtocol* Component; // not owned
};
extern std::vector<TProtocolEntry>* ProtocolList;
extern std::recursive_mutex* ProtocolLock;
// Held exactly while ProtocolList has entries.
extern TComPtr<IInternetSession> InternetSession;
extern TComPtr<IClassFactory> ProtocolFactory;

// Program start-up creates the list and the lock before any component; program end makes every
// component still registered inactive and frees them.
void AsyncPlugProtoStart();
void AsyncPlugProtoEnd();

// Registers scheme for component, displacing a component that holds it. EInternetException
// when the module has not started, no session can be had or the session refuses the scheme;
// then no entry is left for component.
void RegisterProtocol(std::u16string_view scheme, TInternetProtocol& component);
void UnregisterProtocol(std::u16string_view scheme);

} // namespace Quillmark::Shared

#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The engine-facing side of a URL moniker library: reference-counted interfaces with HRESULT
// results, as a browser engine drives a pluggable protocol. There is no system library behind
// them here; the program's own in-process session stands in for it.
namespace Quillmark::Shared {

using HRESULT = std::int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_PENDING = static_cast<HRESULT>(0x8000000Au);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT INET_E_USE_DEFAULT_PROTOCOLHANDLER = static_cast<HRESULT>(0x800C0011u);

constexpr bool Succeeded(HRESULT hr) {
    return hr >= 0;
}

// ReportData flags.
inline constexpr std::uint32_t BSCF_FIRSTDATANOTIFICATION = 0x01;
inline constexpr std::uint32_t BSCF_LASTDATANOTIFICATION = 0x04;
inline constexpr std::uint32_t BSCF_DATAFULLYAVAILABLE = 0x08;

struct TGUID {
    std::uint32_t Data1 = 0;
    std::uint16_t Data2 = 0;
    std::uint16_t Data3 = 0;
    std::uint8_t Data4[8] = {};

    friend constexpr bool operator==(const TGUID& a, const TGUID& b) {
        if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) {
            return false;
        }
        for (int i = 0; i < 8; ++i) {
            if (a.Data4[i] != b.Data4[i]) {
                return false;
            }
        }
        return true;
    }
};

inline constexpr TGUID IID_IUnknown{
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr TGUID IID_IClassFactory{
    0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr TGUID IID_IInternetProtocolRoot{
    0x79EAC9E3, 0xBAF9, 0x11CE, {0x8C, 0x82, 0x00, 0xAA, 0x00, 0x4B, 0xA9, 0x0B}};
inline constexpr TGUID IID_IInternetProtocol{
    0x79EAC9E4, 0xBAF9, 0x11CE, {0x8C, 0x82, 0x00, 0xAA, 0x00, 0x4B, 0xA9, 0x0B}};
inline constexpr TGUID IID_IInternetProtocolSink{
    0x79EAC9E5, 0xBAF9, 0x11CE, {0x8C, 0x82, 0x00, 0xAA, 0x00, 0x4B, 0xA9, 0x0B}};
inline constexpr TGUID IID_IInternetSession{
    0x79EAC9E7, 0xBAF9, 0x11CE, {0x8C, 0x82, 0x00, 0xAA, 0x00, 0x4B, 0xA9, 0x0B}};
inline constexpr TGUID IID_IInternetProtocolInfo{
    0x79EAC9EC, 0xBAF9, 0x11CE, {0x8C, 0x82, 0x00, 0xAA, 0x00, 0x4B, 0xA9, 0x0B}};

// Objects die with their last reference; the destructor is never called from outside.
class IUnknown {
public:
    virtual HRESULT QueryInterface(const TGUID& iid, void** obj) = 0;
    virtual std::uint32_t AddRef() = 0;
    virtual std::uint32_t Release() = 0;

protected:
    virtual ~IUnknown() = default;
};

// An owning interface reference: one reference held, released when the holder goes.
template <class T> class TComPtr {
public:
    TComPtr() = default;
    TComPtr(std::nullptr_t) {}
    // Adds a reference of its own.
    explicit TComPtr(T* ptr) : FPtr(ptr) {
        if (FPtr != nullptr) {
            FPtr->AddRef();
        }
    }
    TComPtr(const TComPtr& other) : TComPtr(other.FPtr) {}
    TComPtr(TComPtr&& other) noexcept : FPtr(std::exchange(other.FPtr, nullptr)) {}
    ~TComPtr() { Reset(); }
    TComPtr& operator=(TComPtr other) noexcept {
        std::swap(FPtr, other.FPtr);
        return *this;
    }

    // Takes over a reference that the caller already holds.
    static TComPtr Attach(T* ptr) {
        TComPtr result;
        result.FPtr = ptr;
        return result;
    }
    T* Detach() { return std::exchange(FPtr, nullptr); }
    void Reset() {
        if (T* ptr = std::exchange(FPtr, nullptr)) {
            ptr->Release();
        }
    }
    // For out parameters: releases the current reference first.
    T** Put() {
        Reset();
        return &FPtr;
    }
    T* Get() const { return FPtr; }
    T* operator->() const { return FPtr; }
    explicit operator bool() const { return FPtr != nullptr; }

private:
    T* FPtr = nullptr;
};

// The atomic reference count of the objects that implement these interfaces; created with no
// reference, deleted at the last Release.
template <class I> class TInterfacedObject : public I {
public:
    std::uint32_t AddRef() override { return ++FRefCount; }
    std::uint32_t Release() override {
        const std::uint32_t count = --FRefCount;
        if (count == 0) {
            delete this;
        }
        return count;
    }

protected:
    // QueryInterface of an object whose one interface besides IUnknown is I, known as own.
    HRESULT QueryOwnInterface(const TGUID& own, const TGUID& iid, void** obj) {
        if (obj == nullptr) {
            return E_POINTER;
        }
        if (iid == IID_IUnknown || iid == own) {
            *obj = static_cast<I*>(this);
            AddRef();
            return S_OK;
        }
        *obj = nullptr;
        return E_NOINTERFACE;
    }

private:
    std::atomic<std::uint32_t> FRefCount{0};
};

// What the engine hands to Continue; opaque to a protocol that never posts it.
struct TProtocolData {
    std::uint32_t grfFlags = 0;
    std::uint32_t dwState = 0;
    void* pData = nullptr;
    std::uint32_t cbData = 0;
};

// The engine's side of one request.
class IInternetProtocolSink : public IUnknown {
public:
    virtual HRESULT ReportData(std::uint32_t grfBSCF, std::uint32_t ulProgress,
                               std::uint32_t ulProgressMax) = 0;
    virtual HRESULT ReportResult(HRESULT hrResult, std::uint32_t dwError,
                                 const char16_t* szResult) = 0;
};

// Verb, posted data and headers of a request; this protocol never asks for them.
class IInternetBindInfo : public IUnknown {};

// One request, driven by the engine.
class IInternetProtocol : public IUnknown {
public:
    virtual HRESULT Start(const char16_t* szUrl, IInternetProtocolSink* protSink,
                          IInternetBindInfo* bindInfo, std::uint32_t grfPI,
                          std::uintptr_t dwReserved) = 0;
    virtual HRESULT Continue(const TProtocolData* protocolData) = 0;
    virtual HRESULT Abort(HRESULT hrReason, std::uint32_t dwOptions) = 0;
    virtual HRESULT Terminate(std::uint32_t dwOptions) = 0;
    virtual HRESULT Suspend() = 0;
    virtual HRESULT Resume() = 0;
    virtual HRESULT Read(void* pv, std::uint32_t cb, std::uint32_t* cbRead) = 0;
    virtual HRESULT Seek(std::int64_t dlibMove, std::uint32_t dwOrigin,
                         std::uint64_t* libNewPosition) = 0;
    virtual HRESULT LockRequest(std::uint32_t dwOptions) = 0;
    virtual HRESULT UnlockRequest() = 0;
};

class IClassFactory : public IUnknown {
public:
    virtual HRESULT CreateInstance(IUnknown* unkOuter, const TGUID& iid, void** obj) = 0;
    virtual HRESULT LockServer(bool fLock) = 0;
};

// Namespace registrations of the running process.
class IInternetSession : public IUnknown {
public:
    virtual HRESULT RegisterNameSpace(IClassFactory* factory, const TGUID& clsid,
                                      const char16_t* pwzProtocol, std::uint32_t cPatterns,
                                      const char16_t* const* ppwzPatterns,
                                      std::uint32_t dwReserved) = 0;
    virtual HRESULT UnregisterNameSpace(IClassFactory* factory, const char16_t* pszProtocol) = 0;
};

// The program's session: it records namespace registrations, and an engine adapter asks it
// which factory serves a scheme. Thread-safe.
class TInternetSession final : public TInterfacedObject<IInternetSession> {
public:
    HRESULT QueryInterface(const TGUID& iid, void** obj) override;
    HRESULT RegisterNameSpace(IClassFactory* factory, const TGUID& clsid,
                              const char16_t* pwzProtocol, std::uint32_t cPatterns,
                              const char16_t* const* ppwzPatterns,
                              std::uint32_t dwReserved) override;
    // Removes the newest registration of that factory for that scheme.
    HRESULT UnregisterNameSpace(IClassFactory* factory, const char16_t* pszProtocol) override;

    // The factory of the newest registration of scheme (letter case ignored), or none.
    TComPtr<IClassFactory> FindNameSpace(std::u16string_view scheme) const;
    // The registered schemes, oldest first, each once.
    std::vector<std::u16string> NameSpaces() const;

private:
    struct TNameSpace {
        std::u16string Scheme;
        std::u16string Key; // upper-cased for lookup
        TComPtr<IClassFactory> Factory;
    };
    mutable std::mutex FMutex;
    std::vector<TNameSpace> FNameSpaces;
};

// The one session of the process, created at first use.
TInternetSession& ProcessInternetSession();

// Stores a new reference to the session in *session. Mode and reserved are ignored.
HRESULT CoInternetGetSession(std::uint32_t dwSessionMode, IInternetSession** session,
                             std::uint32_t dwReserved);

// Where CoInternetGetSession takes its session from; tests put in a recording or failing one.
// An empty function restores ProcessInternetSession.
using TSessionSource = std::function<HRESULT(IInternetSession** session)>;
void SetInternetSessionSource(TSessionSource source);

} // namespace Quillmark::Shared

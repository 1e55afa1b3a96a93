#pragma once

#include <WebView2.h>

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

// Plain COM helpers for the WebView2 host: mingw-w64 has no WRL, and __uuidof does not link,
// so interfaces are named by the header's IID_ constants.
namespace Quillmark::Win32 {

// A reference to a COM object, released when it goes.
template <class T> class TComPtr {
public:
    TComPtr() = default;
    TComPtr(T* object) : FObject(object) {
        if (FObject) {
            FObject->AddRef();
        }
    }
    TComPtr(const TComPtr& other) : TComPtr(other.FObject) {}
    TComPtr(TComPtr&& other) noexcept : FObject(std::exchange(other.FObject, nullptr)) {}
    TComPtr& operator=(TComPtr other) {
        std::swap(FObject, other.FObject);
        return *this;
    }
    ~TComPtr() { Reset(); }

    void Reset() {
        if (FObject) {
            std::exchange(FObject, nullptr)->Release();
        }
    }
    // For an out parameter: the reference given back is taken over.
    T** Put() {
        Reset();
        return &FObject;
    }
    T* Get() const { return FObject; }
    T* operator->() const { return FObject; }
    explicit operator bool() const { return FObject != nullptr; }

    // Another interface of the same object; null when it has none.
    template <class U> TComPtr<U> As(const IID& iid) const {
        TComPtr<U> other;
        if (FObject) {
            FObject->QueryInterface(iid, reinterpret_cast<void**>(other.Put()));
        }
        return other;
    }

private:
    T* FObject = nullptr;
};

// The reference counting and QueryInterface of an object with one interface besides IUnknown.
template <class I> class TUnknown : public I {
public:
    explicit TUnknown(const IID& iid) : FIid(iid) {}
    virtual ~TUnknown() = default;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, FIid)) {
            *object = static_cast<I*>(this);
            this->AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++FReferences; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --FReferences;
        if (left == 0) {
            delete this;
        }
        return left;
    }

private:
    const IID& FIid;
    std::atomic<ULONG> FReferences{1};
};

template <class I, class M> class THandlerOf;
template <class I, class C, class... A>
class THandlerOf<I, HRESULT (STDMETHODCALLTYPE C::*)(A...)> final : public TUnknown<I> {
public:
    THandlerOf(const IID& iid, std::function<HRESULT(A...)> call)
        : TUnknown<I>(iid), FCall(std::move(call)) {}
    HRESULT STDMETHODCALLTYPE Invoke(A... args) override { return FCall(args...); }

private:
    std::function<HRESULT(A...)> FCall;
};

// An event or completion handler of interface I that runs call; the caller holds the one
// reference it starts with.
template <class I, class F> TComPtr<I> MakeHandler(const IID& iid, F&& call) {
    TComPtr<I> handler;
    *handler.Put() = new THandlerOf<I, decltype(&I::Invoke)>(iid, std::forward<F>(call));
    return handler;
}

// A text that the engine gave back in CoTaskMem, taken over and freed.
std::u16string TakeCoString(LPWSTR text);
// A copy in CoTaskMem, as the engine frees it; null when out of memory.
LPWSTR CoString(std::u16string_view text);

inline const wchar_t* Wide(const std::u16string& text) {
    return reinterpret_cast<const wchar_t*>(text.c_str());
}

} // namespace Quillmark::Win32

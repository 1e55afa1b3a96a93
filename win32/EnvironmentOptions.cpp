/*
 * Implements WebView2's environment-options and custom-scheme-registration interfaces as plain
 * reference-counted COM objects. TakeCoString and CoString move strings across the COM
 * task-allocator boundary. TakeCoString copies and frees what the engine hands over. CoString
 * allocates what the receiver must free. NewSchemeRegistration builds a registration marked secure
 * and with an authority, and NewEnvironmentOptions wraps browser arguments and such registrations
 * into one options object. Every string getter hands out a fresh task-allocated copy, and every
 * setter replaces the stored value as a whole.
 */
#include "win32/EnvironmentOptions.h"

#include "platform/win32/WidePath.h"

#include "win32/WebView2Loader.h"

#include <objbase.h>

#include <cstring>

namespace Quillmark::Win32 {

// Takes ownership of a task-allocated string: it copies the text, then frees the original with
// CoTaskMemFree. Null gives an empty string and frees nothing.
std::u16string TakeCoString(LPWSTR text) {
    if (text == nullptr) {
        return {};
    }
    // The cast works because wchar_t and char16_t are both 16-bit units on Windows.
    std::u16string copy(reinterpret_cast<const char16_t*>(text));
    CoTaskMemFree(text);
    return copy;
}

// The copy is allocated with CoTaskMemAlloc so that the receiver can free it with CoTaskMemFree.
// It returns null if allocation fails. For example, "qmp" takes 3 + 1 units, which is 8 bytes, the
// last unit being the terminator.
LPWSTR CoString(std::u16string_view text) {
    auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (copy != nullptr) {
        std::memcpy(copy, text.data(), text.size() * sizeof(wchar_t));
        copy[text.size()] = L'\0';
    }
    return copy;
}

namespace {

// Shared body of the string getters: E_POINTER for a null out pointer, E_OUTOFMEMORY when the copy
// could not be allocated, otherwise S_OK with a copy the caller frees.
HRESULT GiveString(std::u16string_view text, LPWSTR* value) {
    if (value == nullptr) {
        return E_POINTER;
    }
    *value = CoString(text);
    return *value ? S_OK : E_OUTOFMEMORY;
}

// A null LPCWSTR becomes an empty string, so Platform::Win32::FromWide is only ever given a real
// string.
std::u16string FromWide(LPCWSTR value) {
    return value ? Platform::Win32::FromWide(value) : std::u16string();
}

// Keeps the scheme name, the two flags and the allowed origins as plain fields. Getters copy them
// out and setters overwrite them, with no checks beyond null out pointers.
class TSchemeRegistration final : public TUnknown<ICoreWebView2CustomSchemeRegistration> {
public:
    explicit TSchemeRegistration(std::u16string_view scheme)
        : TUnknown(IID_ICoreWebView2CustomSchemeRegistration), FScheme(scheme) {}

    HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* name) override {
        return GiveString(FScheme, name);
    }
    HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* value) override {
        return Give(FSecure, value);
    }
    HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL value) override {
        FSecure = value;
        return S_OK;
    }
    // The array and each string in it are task-allocated, and the caller frees both. With no
    // origins it answers S_OK with a count of 0 and a null array.
    HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) override {
        if (count == nullptr || origins == nullptr) {
            return E_POINTER;
        }
        *count = 0;
        *origins = nullptr;
        if (FOrigins.empty()) {
            return S_OK;
        }
        auto* list = static_cast<LPWSTR*>(CoTaskMemAlloc(FOrigins.size() * sizeof(LPWSTR)));
        if (list == nullptr) {
            return E_OUTOFMEMORY;
        }
        for (std::size_t i = 0; i < FOrigins.size(); ++i) {
            list[i] = CoString(FOrigins[i]);
        }
        *count = static_cast<UINT32>(FOrigins.size());
        *origins = list;
        return S_OK;
    }
    // Replaces the whole list. A null array gives an empty list whatever the count, and null
    // entries become empty strings through FromWide.
    HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32 count, LPCWSTR* origins) override {
        FOrigins.clear();
        for (UINT32 i = 0; origins != nullptr && i < count; ++i) {
            FOrigins.push_back(FromWide(origins[i]));
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* value) override {
        return Give(FAuthority, value);
    }
    HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL value) override {
        FAuthority = value;
        return S_OK;
    }

private:
    // Shared by the two BOOL getters: E_POINTER on a null out pointer, otherwise it copies the
    // flag out.
    static HRESULT Give(BOOL value, BOOL* out) {
        if (out == nullptr) {
            return E_POINTER;
        }
        *out = value;
        return S_OK;
    }

    std::u16string FScheme;
    BOOL FSecure = FALSE;
    BOOL FAuthority = FALSE;
    std::vector<std::u16string> FOrigins;
};

// The runtime asks for the newer option interfaces it knows; this one answers the first and the
// scheme list, and leaves the others at the engine's defaults.
class TEnvironmentOptions final : public ICoreWebView2EnvironmentOptions,
                                  public ICoreWebView2EnvironmentOptions4 {
public:
    // The reference count starts at 1, and that first reference belongs to the pointer that
    // NewEnvironmentOptions fills through Put().
    TEnvironmentOptions(std::u16string_view arguments,
                        std::vector<TComPtr<ICoreWebView2CustomSchemeRegistration>> schemes)
        : FArguments(arguments), FSchemes(std::move(schemes)) {}
    virtual ~TEnvironmentOptions() = default;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        // Queries for IUnknown answer with the first base's pointer, the same one as the options
        // interface, so every IUnknown query returns one identity.
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_ICoreWebView2EnvironmentOptions)) {
            *object = static_cast<ICoreWebView2EnvironmentOptions*>(this);
        } else if (IsEqualIID(iid, IID_ICoreWebView2EnvironmentOptions4)) {
            *object = static_cast<ICoreWebView2EnvironmentOptions4*>(this);
        } else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++FReferences; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The decrement is atomic, so releases from different threads each see their own remaining
        // count, and only the one that reaches zero deletes.
        const ULONG left = --FReferences;
        if (left == 0) {
            delete this;
        }
        return left;
    }

    HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
        return GiveString(FArguments, value);
    }
    HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override {
        FArguments = FromWide(value);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override {
        return GiveString(FLanguage, value);
    }
    HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override {
        FLanguage = FromWide(value);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
        return GiveString(FTargetVersion, value);
    }
    HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override {
        FTargetVersion = FromWide(value);
        return S_OK;
    }
    // Single sign-on is always reported as off, and the setter below ignores what it is given.
    HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
        if (allow == nullptr) {
            return E_POINTER;
        }
        *allow = FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override {
        return S_OK;
    }

    // Each pointer in the returned array gets its own AddRef, because the caller receives
    // references it will release, and it frees the task-allocated array separately.
    HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(
        UINT32* count, ICoreWebView2CustomSchemeRegistration*** registrations) override {
        if (count == nullptr || registrations == nullptr) {
            return E_POINTER;
        }
        *count = 0;
        *registrations = nullptr;
        if (FSchemes.empty()) {
            return S_OK;
        }
        auto* list = static_cast<ICoreWebView2CustomSchemeRegistration**>(
            CoTaskMemAlloc(FSchemes.size() * sizeof(ICoreWebView2CustomSchemeRegistration*)));
        if (list == nullptr) {
            return E_OUTOFMEMORY;
        }
        for (std::size_t i = 0; i < FSchemes.size(); ++i) {
            list[i] = FSchemes[i].Get();
            list[i]->AddRef();
        }
        *count = static_cast<UINT32>(FSchemes.size());
        *registrations = list;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetCustomSchemeRegistrations(
        UINT32 count, ICoreWebView2CustomSchemeRegistration** registrations) override {
        // Replaces the whole list with the given registrations. A null array leaves the list
        // empty.
        FSchemes.clear();
        for (UINT32 i = 0; registrations != nullptr && i < count; ++i) {
            FSchemes.emplace_back(registrations[i]);
        }
        return S_OK;
    }

private:
    std::atomic<ULONG> FReferences{1};
    std::u16string FArguments;
    std::u16string FLanguage;
    // Starts at kMinimumRuntimeVersion, so the engine is asked for at least that runtime unless
    // put_TargetCompatibleBrowserVersion changes it.
    std::u16string FTargetVersion{kMinimumRuntimeVersion};
    std::vector<TComPtr<ICoreWebView2CustomSchemeRegistration>> FSchemes;
};

} // namespace

TComPtr<ICoreWebView2CustomSchemeRegistration> NewSchemeRegistration(std::u16string_view scheme) {
    TComPtr<ICoreWebView2CustomSchemeRegistration> registration;
    *registration.Put() = new TSchemeRegistration(scheme);
    // Both flags are set on every registration this function makes: secure, and with an authority
    // component.
    registration->put_TreatAsSecure(TRUE);
    registration->put_HasAuthorityComponent(TRUE);
    return registration;
}

TComPtr<ICoreWebView2EnvironmentOptions>
NewEnvironmentOptions(std::u16string_view browserArguments,
                      std::vector<TComPtr<ICoreWebView2CustomSchemeRegistration>> schemes) {
    TComPtr<ICoreWebView2EnvironmentOptions> options;
    *options.Put() = new TEnvironmentOptions(browserArguments, std::move(schemes));
    return options;
}

} // namespace Quillmark::Win32

/*
 * Implements the process's namespace registry and the CoInternetGetSession entry point.
 * Registrations sit in one vector in registration order, under a mutex. Lookups and unregistration
 * search from the newest end, so a later registration of a scheme shadows earlier ones until it is
 * removed. CoInternetGetSession hands out a session from the replaceable source function, or else
 * the process session with a reference added for the caller.
 */
#include "shared/UrlMoniker.h"

#include "shared/IniFile.h"

#include <algorithm>

namespace Quillmark::Shared {

namespace {

// Guards SessionSource, which SetInternetSessionSource may replace from any thread.
std::mutex SourceMutex;
TSessionSource SessionSource;

} // namespace

HRESULT TInternetSession::QueryInterface(const TGUID& iid, void** obj) {
    return QueryOwnInterface(IID_IInternetSession, iid, obj);
}

HRESULT TInternetSession::RegisterNameSpace(IClassFactory* factory, const TGUID& /*clsid*/,
                                            const char16_t* pwzProtocol,
                                            std::uint32_t /*cPatterns*/,
                                            const char16_t* const* /*ppwzPatterns*/,
                                            std::uint32_t /*dwReserved*/) {
    if (factory == nullptr || pwzProtocol == nullptr || *pwzProtocol == u'\0') {
        return E_INVALIDARG;
    }
    std::u16string scheme(pwzProtocol);
    // Duplicates are accepted. The upper-cased key makes "qm" and "QM" the same scheme for lookup,
    // while Scheme keeps the spelling as given.
    std::u16string key = Platform::UnicodeUpper(scheme);
    std::lock_guard lock(FMutex);
    FNameSpaces.push_back({std::move(scheme), std::move(key), TComPtr<IClassFactory>(factory)});
    return S_OK;
}

HRESULT TInternetSession::UnregisterNameSpace(IClassFactory* factory, const char16_t* pszProtocol) {
    if (factory == nullptr || pszProtocol == nullptr) {
        return E_INVALIDARG;
    }
    const std::u16string key = Platform::UnicodeUpper(pszProtocol);
    TComPtr<IClassFactory> released;
    {
        std::lock_guard lock(FMutex);
        // Matches both factory and key from the newest end. With A then B registered for "qm",
        // unregistering A leaves B in force.
        auto it = std::find_if(FNameSpaces.rbegin(), FNameSpaces.rend(), [&](const auto& ns) {
            return ns.Factory.Get() == factory && ns.Key == key;
        });
        if (it == FNameSpaces.rend()) {
            return E_INVALIDARG;
        }
        // The factory may die with this reference; let it go outside the lock.
        released = std::move(it->Factory);
        // std::next(it).base() is the forward iterator to the element that reverse iterator it
        // names.
        FNameSpaces.erase(std::next(it).base());
    }
    return S_OK;
}

TComPtr<IClassFactory> TInternetSession::FindNameSpace(std::u16string_view scheme) const {
    const std::u16string key = Platform::UnicodeUpper(scheme);
    std::lock_guard lock(FMutex);
    for (auto it = FNameSpaces.rbegin(); it != FNameSpaces.rend(); ++it) {
        if (it->Key == key) {
            return it->Factory;
        }
    }
    return nullptr;
}

std::vector<std::u16string> TInternetSession::NameSpaces() const {
    std::vector<std::u16string> result;
    std::vector<std::u16string> keys;
    std::lock_guard lock(FMutex);
    for (const auto& ns : FNameSpaces) {
        // Keeps the first, oldest, spelling of each key: "qm" then "QM" lists only "qm".
        if (std::find(keys.begin(), keys.end(), ns.Key) == keys.end()) {
            keys.push_back(ns.Key);
            result.push_back(ns.Scheme);
        }
    }
    return result;
}

TInternetSession& ProcessInternetSession() {
    // Never released: engines may still ask it while static objects are torn down.
    static TInternetSession* const session = [] {
        auto* created = new TInternetSession;
        // Objects start with no reference. This reference is never given back, so callers' Release
        // calls can never bring the count to zero.
        created->AddRef();
        return created;
    }();
    return *session;
}

HRESULT CoInternetGetSession(std::uint32_t /*dwSessionMode*/, IInternetSession** session,
                             std::uint32_t /*dwReserved*/) {
    if (session == nullptr) {
        return E_POINTER;
    }
    *session = nullptr;
    // The source is copied under the lock and called outside it. A source may then call
    // SetInternetSessionSource itself, and a concurrent replacement cannot destroy the function
    // mid-call.
    TSessionSource source;
    {
        std::lock_guard lock(SourceMutex);
        source = SessionSource;
    }
    if (source) {
        return source(session);
    }
    IInternetSession* process = &ProcessInternetSession();
    // The caller gets a reference of its own to release.
    process->AddRef();
    *session = process;
    return S_OK;
}

void SetInternetSessionSource(TSessionSource source) {
    std::lock_guard lock(SourceMutex);
    SessionSource = std::move(source);
}

} // namespace Quillmark::Shared

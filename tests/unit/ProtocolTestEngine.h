#pragma once

// A browser engine's side of the content protocol, for tests: a session that records namespace
// registrations, a sink that records reports, and an engine that fetches a URL the way the
// engine does (factory, Start, Read until S_FALSE, Terminate, Release).

#include "shared/Streams.h"
#include "shared/UrlMoniker.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace Quillmark::Tests {

class TRecordingSink final : public Shared::TInterfacedObject<Shared::IInternetProtocolSink> {
public:
    struct TReport {
        std::string Kind; // "data" or "result"
        std::uint32_t A = 0;
        std::uint32_t B = 0;
        std::uint32_t C = 0;
        bool TextGiven = false;
        bool operator==(const TReport&) const = default;
    };
    std::vector<TReport> Reports;

    Shared::HRESULT QueryInterface(const Shared::TGUID& iid, void** obj) override {
        if (iid == Shared::IID_IUnknown || iid == Shared::IID_IInternetProtocolSink) {
            *obj = static_cast<Shared::IInternetProtocolSink*>(this);
            AddRef();
            return Shared::S_OK;
        }
        *obj = nullptr;
        return Shared::E_NOINTERFACE;
    }
    Shared::HRESULT ReportData(std::uint32_t flags, std::uint32_t progress,
                               std::uint32_t progressMax) override {
        Reports.push_back({"data", flags, progress, progressMax, false});
        return Shared::S_OK;
    }
    Shared::HRESULT ReportResult(Shared::HRESULT result, std::uint32_t error,
                                 const char16_t* text) override {
        Reports.push_back(
            {"result", static_cast<std::uint32_t>(result), error, 0, text != nullptr});
        return Shared::S_OK;
    }

    // References held by others than the test's own.
    std::uint32_t RefCountNow() {
        AddRef();
        return Release();
    }
};

// Forwards to a real in-process session and records each call. Counts living instances so that
// tests see when the module lets go of its session.
class TRecordingSession final : public Shared::TInterfacedObject<Shared::IInternetSession> {
public:
    struct TCall {
        std::string Kind; // "register" or "unregister"
        std::u16string Scheme;
        Shared::IClassFactory* Factory;
        bool operator==(const TCall&) const = default;
    };

    // registerAnswer, when given, is read at each RegisterNameSpace: a failure code is returned
    // without registering.
    explicit TRecordingSession(std::vector<TCall>& log,
                               const Shared::HRESULT* registerAnswer = nullptr)
        : FLog(log), FRegisterAnswer(registerAnswer), FInner(new Shared::TInternetSession) {
        ++Living;
    }
    ~TRecordingSession() override { --Living; }

    static inline std::atomic<int> Living{0};

    Shared::TInternetSession& Inner() { return *FInner.Get(); }

    Shared::HRESULT QueryInterface(const Shared::TGUID& iid, void** obj) override {
        if (iid == Shared::IID_IUnknown || iid == Shared::IID_IInternetSession) {
            *obj = static_cast<Shared::IInternetSession*>(this);
            AddRef();
            return Shared::S_OK;
        }
        *obj = nullptr;
        return Shared::E_NOINTERFACE;
    }
    Shared::HRESULT RegisterNameSpace(Shared::IClassFactory* factory, const Shared::TGUID& clsid,
                                      const char16_t* protocol, std::uint32_t patterns,
                                      const char16_t* const* patternList,
                                      std::uint32_t reserved) override {
        FLog.push_back({"register", protocol, factory});
        if (FRegisterAnswer != nullptr && !Shared::Succeeded(*FRegisterAnswer)) {
            return *FRegisterAnswer;
        }
        return FInner->RegisterNameSpace(factory, clsid, protocol, patterns, patternList, reserved);
    }
    Shared::HRESULT UnregisterNameSpace(Shared::IClassFactory* factory,
                                        const char16_t* protocol) override {
        FLog.push_back({"unregister", protocol, factory});
        return FInner->UnregisterNameSpace(factory, protocol);
    }

private:
    std::vector<TCall>& FLog;
    const Shared::HRESULT* FRegisterAnswer;
    Shared::TComPtr<Shared::TInternetSession> FInner;
};

// What one fetch saw.
struct TFetch {
    Shared::HRESULT StartResult = 0;
    std::vector<std::uint8_t> Bytes;
    std::vector<Shared::HRESULT> ReadResults;
    std::vector<std::uint32_t> ReadCounts;
    std::vector<TRecordingSink::TReport> Reports;
};

// Drives one request on a factory as the engine does. readSize is the cb of each Read.
inline TFetch FetchWith(Shared::IClassFactory& factory, std::u16string_view url,
                        std::uint32_t readSize = 4096) {
    TFetch fetch;
    void* obj = nullptr;
    if (factory.CreateInstance(nullptr, Shared::IID_IInternetProtocol, &obj) != Shared::S_OK) {
        fetch.StartResult = Shared::E_FAIL;
        return fetch;
    }
    auto protocol = Shared::TComPtr<Shared::IInternetProtocol>::Attach(
        static_cast<Shared::IInternetProtocol*>(obj));
    Shared::TComPtr<TRecordingSink> sink(new TRecordingSink);
    const std::u16string text(url);
    fetch.StartResult = protocol->Start(text.c_str(), sink.Get(), nullptr, 0, 0);
    if (fetch.StartResult == Shared::S_OK) {
        std::vector<std::uint8_t> buffer(readSize);
        for (;;) {
            std::uint32_t count = 0;
            const Shared::HRESULT hr = protocol->Read(buffer.data(), readSize, &count);
            fetch.ReadResults.push_back(hr);
            fetch.ReadCounts.push_back(count);
            fetch.Bytes.insert(fetch.Bytes.end(), buffer.begin(), buffer.begin() + count);
            if (hr != Shared::E_PENDING || fetch.ReadResults.size() > 1'000'000) {
                break;
            }
        }
        protocol->Terminate(0);
    }
    fetch.Reports = sink->Reports;
    return fetch;
}

// The same through the session, as an engine adapter finds the factory of the URL's scheme.
inline TFetch Fetch(Shared::TInternetSession& session, std::u16string_view url,
                    std::uint32_t readSize = 4096) {
    const auto colon = url.find(u':');
    auto factory = session.FindNameSpace(colon == std::u16string_view::npos ? std::u16string_view{}
                                                                            : url.substr(0, colon));
    if (!factory) {
        TFetch refused;
        refused.StartResult = Shared::INET_E_USE_DEFAULT_PROTOCOLHANDLER;
        return refused;
    }
    return FetchWith(*factory.Get(), url, readSize);
}

} // namespace Quillmark::Tests

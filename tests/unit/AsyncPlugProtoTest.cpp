/*
 * Tests the pluggable protocol module. It covers components that register a URL scheme, the shared
 * internet session and class factory that serve them, and the per-request objects that call a
 * component's handler and hand its stream to a sink. The fixture starts the module and installs a
 * session source that creates recording sessions, so every register and unregister call lands in
 * Log and can be made to fail. Requests are driven either through FetchWith, which runs Start and
 * then Reads to the end, or by calling the request object's methods directly to check locks,
 * reference counts and the end of the content.
 */
#include "ProtocolTestEngine.h"

#include "shared/AsyncPlugProto.h"
#include "shared/Text.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace Quillmark::Shared;
using Quillmark::Tests::FetchWith;
using Quillmark::Tests::TFetch;
using Quillmark::Tests::TRecordingSession;
using Quillmark::Tests::TRecordingSink;

namespace {

using TCall = TRecordingSession::TCall;
using TReport = TRecordingSink::TReport;

// Copies the characters as bytes, with no terminator, for comparison with fetched content.
std::vector<std::uint8_t> Bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

// Tells the test when the content is freed.
class TTrackedStream final : public TStream {
public:
    // destroyed is held by reference and must outlive the stream; the text is written into the
    // inner memory stream up front.
    TTrackedStream(std::string_view text, bool& destroyed) : FDestroyed(destroyed) {
        FInner.WriteBytes(Bytes(text));
    }
    // Sets the flag on destruction so a test can see exactly when the request object let go of the
    // content.
    ~TTrackedStream() override { FDestroyed = true; }
    // Every stream operation is passed unchanged to the inner memory stream.
    std::size_t Read(void* buffer, std::size_t count) override {
        return FInner.Read(buffer, count);
    }
    std::size_t Write(const void* buffer, std::size_t count) override {
        return FInner.Write(buffer, count);
    }
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override {
        return FInner.Seek(offset, origin);
    }
    std::int64_t Size() const override { return FInner.Size(); }
    void SetSize(std::int64_t size) override { FInner.SetSize(size); }

private:
    TMemoryStream FInner;
    bool& FDestroyed;
};

// Claims a size beyond what the 32-bit positions can count, without holding it.
class THugeStream final : public TStream {
public:
    // Holds nothing: reads and writes move no bytes, seeks report position 0, and only Size makes
    // a claim.
    std::size_t Read(void*, std::size_t) override { return 0; }
    std::size_t Write(const void*, std::size_t) override { return 0; }
    std::int64_t Seek(std::int64_t, TSeekOrigin) override { return 0; }
    std::int64_t Size() const override {
        // INT32_MAX + 1 is 2147483648, one past the largest signed 32-bit position.
        return std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    }
    void SetSize(std::int64_t) override {}
};

class AsyncPlugProto : public ::testing::Test {
protected:
    // The module is started before the session source is set, so the source applies to the running
    // module.
    void SetUp() override {
        AsyncPlugProtoStart();
        // Called whenever the module needs a session. It counts each call and either fails with
        // E_FAIL or hands out a new recording session that logs into Log and answers registrations
        // with RegisterAnswer.
        SetInternetSessionSource([this](IInternetSession** session) -> HRESULT {
            ++SessionsObtained;
            if (FailSession) {
                return E_FAIL;
            }
            auto* created = new TRecordingSession(Log, &RegisterAnswer);
            // The out-parameter receives its own reference, as COM expects from a function that
            // returns an interface.
            created->AddRef();
            *session = created;
            return S_OK;
        });
    }
    void TearDown() override {
        // Ending the module releases its session first, so the count of living sessions can be
        // checked as zero afterwards.
        AsyncPlugProtoEnd();
        SetInternetSessionSource({});
        EXPECT_EQ(TRecordingSession::Living, 0);
    }

    // A component for scheme that answers every request with content (nullopt: refuses).
    std::unique_ptr<TInternetProtocol> Component(std::u16string_view scheme,
                                                 std::optional<std::string> content,
                                                 bool activate = true) {
        auto component = std::make_unique<TInternetProtocol>();
        component->SetProtocol(scheme);
        // content is captured by value, so the handler stays valid after this function returns.
        component->SetOnRequestStream([this, content](TInternetProtocol&,
                                                      std::u16string_view request,
                                                      std::unique_ptr<TStream>& stream) {
            Requests.emplace_back(request);
            // Each request hands the handler an empty stream to fill.
            EXPECT_EQ(stream, nullptr);
            if (content) {
                auto answer = std::make_unique<TMemoryStream>();
                answer->WriteBytes(Bytes(*content)); // left at its end: the receiver rewinds
                stream = std::move(answer);
            }
        });
        if (activate) {
            component->SetActive(true);
        }
        return component;
    }

    // Fetches url through the currently registered factory, reading readSize bytes at a time; with
    // no factory it fails the test and returns an empty fetch.
    TFetch Get(std::u16string_view url, std::uint32_t readSize = 4096) {
        if (!ProtocolFactory) {
            ADD_FAILURE() << "no factory registered";
            return {};
        }
        return FetchWith(*ProtocolFactory.Get(), url, readSize);
    }

    // The per-request object, driven by the test itself.
    TComPtr<IInternetProtocol> NewRequest() {
        void* obj = nullptr;
        EXPECT_EQ(ProtocolFactory->CreateInstance(nullptr, IID_IInternetProtocol, &obj), S_OK);
        // Attach takes over the reference CreateInstance returned without adding another.
        return TComPtr<IInternetProtocol>::Attach(static_cast<IInternetProtocol*>(obj));
    }

    // Calls the recording sessions made, in order.
    std::vector<TCall> Log;
    std::vector<std::u16string> Requests;
    // Result the recording session gives for each registration.
    HRESULT RegisterAnswer = S_OK;
    bool FailSession = false;
    int SessionsObtained = 0;
};

// The final report every successful fetch ends with.
const TReport kResultOk{"result", 0, 0, 0, false};

} // namespace

TEST_F(AsyncPlugProto, RequestTextIsEverythingBehindTheFirstColon) {
    auto qmp = Component(u"qmp", "<html>ok</html>");
    struct TCase {
        std::u16string url;
        std::u16string request;
    };
    // The request text keeps what follows the first colon, so "qmp:x:y" gives "x:y" and "Qmp:"
    // gives an empty request. The scheme matches regardless of case, and the rest is passed on
    // without decoding.
    const TCase cases[] = {
        {u"qmp://site/index.html", u"//site/index.html"},
        {u"QMP://site/index.html", u"//site/index.html"}, // scheme in capitals
        {u"Qmp:", u""},
        {u"qmp://site/a%20b.html?x=1#top", u"//site/a%20b.html?x=1#top"},
        {u"qmp:x:y", u"x:y"},
    };
    for (const auto& c : cases) {
        Requests.clear();
        const TFetch fetch = Get(c.url);
        EXPECT_EQ(fetch.StartResult, S_OK) << Utf16ToUtf8(c.url);
        EXPECT_EQ(fetch.Bytes, Bytes("<html>ok</html>"));
        ASSERT_EQ(Requests.size(), 1u);
        EXPECT_EQ(Requests[0], c.request);
        // A data report carrying the content length 15 in its last two size fields, then the final
        // result report.
        const std::vector<TReport> reports{{"data", 13, 15, 15, false}, kResultOk};
        EXPECT_EQ(fetch.Reports, reports);
    }
}

TEST_F(AsyncPlugProto, RefusedRequestsReportNothing) {
    auto qmp = Component(u"qmp", "content");
    auto empty = Component(u"refusing", std::nullopt);
    auto unhandled = Component(u"nohandler", std::nullopt);
    // Clearing the handler leaves a registered scheme with nobody to answer it.
    unhandled->SetOnRequestStream({});
    const std::u16string urls[] = {
        u"site/index.html",       // no colon: the empty scheme is never registered
        u"//qmp/site/index.html", // still no colon
        u"http://example.org/",   // not registered here
        u"refusing://x",          // the handler leaves the stream empty
        u"nohandler://x",         // no handler assigned
        u"",
    };
    for (const auto& url : urls) {
        const TFetch fetch = Get(url);
        // Every refusal hands the URL back to the default handler and produces no reports or
        // reads.
        EXPECT_EQ(fetch.StartResult, INET_E_USE_DEFAULT_PROTOCOLHANDLER) << Utf16ToUtf8(url);
        EXPECT_TRUE(fetch.Reports.empty());
        EXPECT_TRUE(fetch.ReadResults.empty());
    }
    EXPECT_EQ(Requests, std::vector<std::u16string>{u"//x"});
}

TEST_F(AsyncPlugProto, RefusedStartKeepsNoSink) {
    auto refusing = Component(u"qmp", std::nullopt);
    auto request = NewRequest();
    TComPtr<TRecordingSink> sink(new TRecordingSink);
    // The sink's reference count before Start, to show that a refused Start keeps no reference.
    const auto before = sink->RefCountNow();
    EXPECT_EQ(request->Start(u"qmp://x", sink.Get(), nullptr, 0, 0),
              INET_E_USE_DEFAULT_PROTOCOLHANDLER);
    EXPECT_EQ(sink->RefCountNow(), before);
    EXPECT_TRUE(sink->Reports.empty());
}

TEST_F(AsyncPlugProto, EmptyContentIsReportedAndReadAsFinished) {
    auto qmp = Component(u"qmp", "");
    const TFetch fetch = Get(u"qmp://empty.html", 4);
    EXPECT_EQ(fetch.StartResult, S_OK);
    // Empty content still gets a data report and a result, both with zero sizes.
    const std::vector<TReport> reports{{"data", 13, 0, 0, false}, kResultOk};
    EXPECT_EQ(fetch.Reports, reports);
    // The single Read finds the end at once: S_FALSE with a count of 0.
    EXPECT_EQ(fetch.ReadResults, std::vector<HRESULT>{S_FALSE});
    EXPECT_EQ(fetch.ReadCounts, std::vector<std::uint32_t>{0});
}

TEST_F(AsyncPlugProto, ReadsHandOutTheContentInPieces) {
    auto qmp = Component(u"qmp", "0123456789");
    struct TCase {
        std::uint32_t readSize;
        std::vector<std::uint32_t> counts;
        std::vector<HRESULT> results;
    };
    // Each case gives the Read size and the expected counts and results. Reads of 4 over ten bytes
    // copy 4, 4 and 2, answering E_PENDING while bytes remain and S_FALSE on the Read that reaches
    // the end.
    const TCase cases[] = {
        {4, {4, 4, 2}, {E_PENDING, E_PENDING, S_FALSE}},
        {10, {10}, {S_FALSE}},
        {64, {10}, {S_FALSE}},
        {1,
         {1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
         {E_PENDING, E_PENDING, E_PENDING, E_PENDING, E_PENDING, E_PENDING, E_PENDING, E_PENDING,
          E_PENDING, S_FALSE}},
    };
    for (const auto& c : cases) {
        const TFetch fetch = Get(u"qmp://ten", c.readSize);
        EXPECT_EQ(fetch.ReadCounts, c.counts) << c.readSize;
        EXPECT_EQ(fetch.ReadResults, c.results) << c.readSize;
        EXPECT_EQ(fetch.Bytes, Bytes("0123456789"));
    }

    // A further Read after the end copies nothing and still says finished.
    auto request = NewRequest();
    TComPtr<TRecordingSink> sink(new TRecordingSink);
    ASSERT_EQ(request->Start(u"qmp://ten", sink.Get(), nullptr, 0, 0), S_OK);
    char buffer[16];
    // 99 is overwritten by each Read, with 10 the first time and 0 the second.
    std::uint32_t count = 99;
    EXPECT_EQ(request->Read(buffer, 16, &count), S_FALSE);
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(request->Read(buffer, 16, &count), S_FALSE);
    EXPECT_EQ(count, 0u);
    // Terminate after a finished read gives back what Start took.
    request->Terminate(0);
}

TEST_F(AsyncPlugProto, LocksKeepTheContentUntilTheLastUnlock) {
    bool destroyed = false;
    TInternetProtocol component;
    component.SetProtocol(u"qmp");
    component.SetOnRequestStream(
        [&](TInternetProtocol&, std::u16string_view, std::unique_ptr<TStream>& stream) {
            stream = std::make_unique<TTrackedStream>("0123456789", destroyed);
        });
    component.SetActive(true);

    void* obj = nullptr;
    // Asked for IUnknown; the casts go back through IInternetProtocol to the concrete handler to
    // reach LockCount and StreamPosition.
    ASSERT_EQ(ProtocolFactory->CreateInstance(nullptr, IID_IUnknown, &obj), S_OK);
    TComPtr<TInternetProtocolHandler> request =
        TComPtr<TInternetProtocolHandler>::Attach(static_cast<TInternetProtocolHandler*>(
            static_cast<IInternetProtocol*>(static_cast<IUnknown*>(obj))));
    TComPtr<TRecordingSink> sink(new TRecordingSink);
    // The base count, before Start adds the request's own reference to the sink.
    const auto sinkRefs = sink->RefCountNow();

    ASSERT_EQ(request->Start(u"qmp://x", sink.Get(), nullptr, 0, 0), S_OK);
    // A successful Start holds one lock and one sink reference.
    EXPECT_EQ(request->LockCount(), 1);
    EXPECT_EQ(sink->RefCountNow(), sinkRefs + 1);
    EXPECT_EQ(request->LockRequest(0), S_OK);
    // LockRequest raises the count to 2 and Terminate lowers it back to 1, so the content and the
    // sink are kept.
    EXPECT_EQ(request->Terminate(0), S_OK);
    EXPECT_EQ(request->LockCount(), 1);
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(sink->RefCountNow(), sinkRefs + 1);

    char buffer[4];
    std::uint32_t count = 0;
    // Four of the ten bytes are copied and more remain, hence E_PENDING.
    EXPECT_EQ(request->Read(buffer, 4, &count), E_PENDING);
    EXPECT_EQ(count, 4u);

    // The last unlock brings the count to 0, destroys the content and releases the sink.
    EXPECT_EQ(request->UnlockRequest(), S_OK);
    EXPECT_EQ(request->LockCount(), 0);
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(sink->RefCountNow(), sinkRefs);
    // After release nothing is copied; the position still falls short of the size.
    EXPECT_EQ(request->Read(buffer, 4, &count), E_PENDING);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(request->StreamPosition(), 4);
}

TEST_F(AsyncPlugProto, TerminateAfterRefusedStartReleasesNothing) {
    auto refusing = Component(u"qmp", std::nullopt);
    void* obj = nullptr;
    ASSERT_EQ(ProtocolFactory->CreateInstance(nullptr, IID_IInternetProtocol, &obj), S_OK);
    auto request = TComPtr<TInternetProtocolHandler>::Attach(
        static_cast<TInternetProtocolHandler*>(static_cast<IInternetProtocol*>(obj)));
    TComPtr<TRecordingSink> sink(new TRecordingSink);
    // A refused Start takes no lock, so the count stays 0.
    ASSERT_EQ(request->Start(u"qmp://x", sink.Get(), nullptr, 0, 0),
              INET_E_USE_DEFAULT_PROTOCOLHANDLER);
    EXPECT_EQ(request->LockCount(), 0);
    // Terminate and UnlockRequest each still lower the count, first to -1 and then to -2.
    EXPECT_EQ(request->Terminate(0), S_OK);
    EXPECT_EQ(request->LockCount(), -1);
    EXPECT_EQ(request->UnlockRequest(), S_OK);
    EXPECT_EQ(request->LockCount(), -2);
    std::uint32_t count = 7;
    char buffer[4];
    // With no content, a Read copies nothing and reports the end.
    EXPECT_EQ(request->Read(buffer, 4, &count), S_FALSE);
    EXPECT_EQ(count, 0u);
}

TEST_F(AsyncPlugProto, OtherOperationsOfTheRequestObject) {
    auto qmp = Component(u"qmp", "abc");
    auto request = NewRequest();
    // Continue is accepted, while Abort, Suspend, Resume and Seek are not implemented; Seek leaves
    // its out-value as it was.
    EXPECT_EQ(request->Continue(nullptr), S_OK);
    EXPECT_EQ(request->Abort(E_FAIL, 0), E_NOTIMPL);
    EXPECT_EQ(request->Suspend(), E_NOTIMPL);
    EXPECT_EQ(request->Resume(), E_NOTIMPL);
    std::uint64_t position = 12345;
    EXPECT_EQ(request->Seek(1, 0, &position), E_NOTIMPL);
    EXPECT_EQ(position, 12345u);

    // A non-null starting value shows that a refused QueryInterface clears the out-pointer.
    void* obj = reinterpret_cast<void*>(1);
    EXPECT_EQ(request->QueryInterface(IID_IInternetProtocolRoot, &obj), E_NOINTERFACE);
    EXPECT_EQ(obj, nullptr);
    ASSERT_EQ(request->QueryInterface(IID_IUnknown, &obj), S_OK);
    // Gives back the reference QueryInterface added.
    static_cast<IUnknown*>(obj)->Release();
}

TEST_F(AsyncPlugProto, FactoryMakesOnlyProtocolObjects) {
    auto qmp = Component(u"qmp", "abc");
    struct TCase {
        TGUID iid;
        HRESULT result;
    };
    // The factory creates request objects only for IInternetProtocol and IUnknown; any other
    // interface gets E_NOINTERFACE and a cleared pointer.
    const TCase cases[] = {
        {IID_IInternetProtocol, S_OK},
        {IID_IUnknown, S_OK},
        {IID_IInternetProtocolInfo, E_NOINTERFACE},
        {IID_IClassFactory, E_NOINTERFACE},
    };
    for (const auto& c : cases) {
        void* obj = reinterpret_cast<void*>(1);
        EXPECT_EQ(ProtocolFactory->CreateInstance(nullptr, c.iid, &obj), c.result);
        if (c.result == S_OK) {
            ASSERT_NE(obj, nullptr);
            static_cast<IUnknown*>(obj)->Release();
        } else {
            EXPECT_EQ(obj, nullptr);
        }
    }
    // LockServer keeps the factory beyond the module's own reference.
    TComPtr<IClassFactory> factory = ProtocolFactory;
    EXPECT_EQ(factory->LockServer(true), S_OK);
    // Deactivating the only component clears the module's factory pointer, while the separately
    // held, locked factory can still be unlocked.
    qmp->SetActive(false);
    EXPECT_FALSE(ProtocolFactory);
    EXPECT_EQ(factory->LockServer(false), S_OK);
}

TEST_F(AsyncPlugProto, InvalidNamesAreRefusedAndChangeNothing) {
    auto qmp = Component(u"qmp", "x");
    const auto logBefore = Log;
    // Rejected names are: empty, starting with a digit, containing "-", ".", ":", "+", a blank or
    // a NUL character, or ending in a colon.
    const std::u16string invalid[] = {u"",     u"1qmp", u"q-mp", u"q.mp", u"q:mp",
                                      u"q+mp", u"q mp", u"qmp:", u"-",    std::u16string(1, 0)};
    for (const auto& name : invalid) {
        try {
            // Each rejection throws EInternetException with kInvalidProtocolMessage and leaves the
            // component's name and activity as they were.
            qmp->SetProtocol(name);
            ADD_FAILURE() << "accepted " << Utf16ToUtf8(name);
        } catch (const EInternetException& e) {
            EXPECT_EQ(e.what(), Utf16ToUtf8(kInvalidProtocolMessage));
        }
        EXPECT_EQ(qmp->Protocol(), u"qmp");
        EXPECT_TRUE(qmp->Active());
    }
    // No rejected name caused a register or unregister call.
    EXPECT_EQ(Log, logBefore);
    EXPECT_EQ(Get(u"qmp://a").StartResult, S_OK);

    // Accepted names start with an underscore or a letter, including letters beyond ASCII; later
    // characters may be digits, including non-ASCII digits.
    const std::u16string valid[] = {u"_abc123", u"x", u"_", u"\u00E9t\u00E9", u"q\u0661"};
    TInternetProtocol inactive;
    for (const auto& name : valid) {
        EXPECT_NO_THROW(inactive.SetProtocol(name)) << Utf16ToUtf8(name);
        EXPECT_EQ(inactive.Protocol(), name);
    }
    EXPECT_EQ(Log, logBefore); // an inactive component registers nothing
}

TEST_F(AsyncPlugProto, ChangingTheNameReRegistersAnActiveComponent) {
    auto component = Component(u"qmp", "x");
    ASSERT_EQ(Log.size(), 1u);
    // The factory from the first registration, which is expected again in the unregister call.
    IClassFactory* firstFactory = Log[0].Factory;
    component->SetProtocol(u"docs");
    // Renaming an active component unregisters the old scheme with its factory and then registers
    // the new one.
    ASSERT_EQ(Log.size(), 3u);
    EXPECT_EQ(Log[1], (TCall{"unregister", u"qmp", firstFactory}));
    EXPECT_EQ(Log[2].Kind, "register");
    EXPECT_EQ(Log[2].Scheme, u"docs");
    EXPECT_TRUE(component->Active());
    EXPECT_EQ(Get(u"docs://y").StartResult, S_OK);
    EXPECT_EQ(Get(u"qmp://y").StartResult, INET_E_USE_DEFAULT_PROTOCOLHANDLER);

    // The same name again also goes round once.
    component->SetProtocol(u"docs");
    ASSERT_EQ(Log.size(), 5u);
    EXPECT_EQ(Log[3].Kind, "unregister");
    EXPECT_EQ(Log[4].Kind, "register");
}

TEST_F(AsyncPlugProto, SecondComponentTakesOverTheScheme) {
    auto first = Component(u"qmp", "first");
    IClassFactory* firstFactory = ProtocolFactory.Get();
    // Schemes match without regard to case, so "QMP" takes over "qmp" and the first component is
    // deactivated.
    auto second = Component(u"QMP", "second");
    EXPECT_FALSE(first->Active());
    EXPECT_TRUE(second->Active());
    ASSERT_EQ(Log.size(), 3u);
    EXPECT_EQ(Log[1], (TCall{"unregister", u"qmp", firstFactory}));
    EXPECT_EQ(Log[2].Kind, "register");
    EXPECT_EQ(Log[2].Scheme, u"QMP");
    EXPECT_EQ(Log[2].Factory, ProtocolFactory.Get());
    // The unregister emptied the list and released the session, so the new registration obtained a
    // second one.
    EXPECT_EQ(SessionsObtained, 2); // the list ran empty in between
    ASSERT_EQ(ProtocolList->size(), 1u);
    EXPECT_EQ(ProtocolList->front().Component, second.get());
    EXPECT_EQ(Get(u"qmp://a").Bytes, Bytes("second"));

    // The displaced component leaving changes nothing.
    first.reset();
    // The first component was already inactive, so its destruction unregisters nothing.
    EXPECT_EQ(Get(u"qmp://a").Bytes, Bytes("second"));
}

TEST_F(AsyncPlugProto, SessionAndFactoryLiveWhileSchemesAreRegistered) {
    auto qmp = Component(u"qmp", "x");
    auto docs = Component(u"docs", "y");
    // A single session is obtained and serves both schemes.
    EXPECT_EQ(SessionsObtained, 1); // one session serves all schemes
    EXPECT_EQ(TRecordingSession::Living, 1);
    qmp->SetActive(false);
    // The session is kept while any scheme stays registered.
    EXPECT_TRUE(InternetSession);
    docs.reset(); // destroying an active component unregisters it
    // Removing the last registration releases the session and the factory and empties the list.
    EXPECT_FALSE(InternetSession);
    EXPECT_FALSE(ProtocolFactory);
    EXPECT_EQ(TRecordingSession::Living, 0);
    EXPECT_TRUE(ProtocolList->empty());

    // Registering again obtains a new session.
    qmp->SetActive(true);
    EXPECT_EQ(SessionsObtained, 2);
    EXPECT_EQ(Get(u"qmp://a").StartResult, S_OK);
}

TEST_F(AsyncPlugProto, ModuleEndDeactivatesEveryComponent) {
    auto qmp = Component(u"qmp", "x");
    auto docs = Component(u"docs", "y");
    // Ending the module unregisters both schemes, deactivates their components and discards the
    // list.
    AsyncPlugProtoEnd();
    EXPECT_FALSE(qmp->Active());
    EXPECT_FALSE(docs->Active());
    EXPECT_FALSE(InternetSession);
    EXPECT_FALSE(ProtocolFactory);
    EXPECT_EQ(ProtocolList, nullptr);
    EXPECT_EQ(TRecordingSession::Living, 0);
    ASSERT_EQ(Log.size(), 4u);
    EXPECT_EQ(Log[2].Kind, "unregister");
    EXPECT_EQ(Log[3].Kind, "unregister");

    // After the end nothing can be registered, and that is said.
    EXPECT_THROW(qmp->SetActive(true), EInternetException);
    // The failed activation leaves the component inactive.
    EXPECT_FALSE(qmp->Active());
}

TEST_F(AsyncPlugProto, FailedSessionOrRegistrationLeavesTheComponentInactive) {
    FailSession = true;
    // Created inactive, so that SetActive is the call that meets the failing session source.
    auto qmp = Component(u"qmp", "x", false);
    // A failed session leaves no list entry, session or factory behind.
    EXPECT_THROW(qmp->SetActive(true), EInternetException);
    EXPECT_FALSE(qmp->Active());
    EXPECT_TRUE(ProtocolList->empty());
    EXPECT_FALSE(InternetSession);
    EXPECT_FALSE(ProtocolFactory);

    FailSession = false;
    RegisterAnswer = E_FAIL;
    // A refused registration also releases the session obtained for it.
    EXPECT_THROW(qmp->SetActive(true), EInternetException);
    EXPECT_FALSE(qmp->Active());
    EXPECT_TRUE(ProtocolList->empty());
    EXPECT_FALSE(InternetSession);
    EXPECT_EQ(TRecordingSession::Living, 0);

    // A refused scheme leaves the schemes already registered alone.
    RegisterAnswer = S_OK;
    auto docs = Component(u"docs", "y");
    RegisterAnswer = E_FAIL;
    // This time the session already serves docs. The refusal for qmp leaves that registration, its
    // list entry and its fetches working.
    EXPECT_THROW(qmp->SetActive(true), EInternetException);
    EXPECT_FALSE(qmp->Active());
    ASSERT_EQ(ProtocolList->size(), 1u);
    EXPECT_EQ(ProtocolList->front().Component, docs.get());
    EXPECT_EQ(Get(u"docs://a").StartResult, S_OK);
    EXPECT_EQ(Get(u"qmp://a").StartResult, INET_E_USE_DEFAULT_PROTOCOLHANDLER);
}

TEST_F(AsyncPlugProto, RestoredComponentRegistersWhenLoaded) {
    TInternetProtocol component;
    // While loading, SetActive only records the request; nothing is registered until Loaded.
    component.BeginLoading();
    component.SetProtocol(u"qmp");
    component.SetActive(true);
    EXPECT_TRUE(component.Active());
    EXPECT_TRUE(Log.empty());
    component.Loaded();
    EXPECT_TRUE(component.Active());
    ASSERT_EQ(Log.size(), 1u);
    EXPECT_EQ(Log[0].Scheme, u"qmp");
}

TEST_F(AsyncPlugProto, HandlerFailuresAndOversizedContentAreRefused) {
    TInternetProtocol component;
    component.SetProtocol(u"qmp");
    component.SetOnRequestStream(
        [](TInternetProtocol&, std::u16string_view request, std::unique_ptr<TStream>& stream) {
            // "huge" gives a stream reporting more bytes than a 32-bit position can count; any
            // other request fills the stream and then throws.
            if (request == u"huge") {
                stream = std::make_unique<THugeStream>();
                return;
            }
            stream = std::make_unique<TMemoryStream>();
            throw std::runtime_error("handler failed");
        });
    component.SetActive(true);
    for (const auto* url : {u"qmp:huge", u"qmp:throws"}) {
        const TFetch fetch = Get(url);
        // Both are refused as if the scheme were not handled, and no reports are sent.
        EXPECT_EQ(fetch.StartResult, INET_E_USE_DEFAULT_PROTOCOLHANDLER);
        EXPECT_TRUE(fetch.Reports.empty());
    }
}

TEST_F(AsyncPlugProto, SessionTellsEnginesWhichFactoryServesAScheme) {
    auto qmp = Component(u"qmp", "x");
    // The held reference keeps the session alive after the component deactivates, so it can still
    // be queried below.
    TComPtr<IInternetSession> held = InternetSession; // outlives the registration below
    auto& session = static_cast<TRecordingSession*>(held.Get())->Inner();
    // Name-space lookup ignores case and finds the module's factory; an unregistered scheme finds
    // nothing.
    EXPECT_EQ(session.FindNameSpace(u"QmP").Get(), ProtocolFactory.Get());
    EXPECT_FALSE(session.FindNameSpace(u"http"));
    EXPECT_EQ(session.NameSpaces(), std::vector<std::u16string>{u"qmp"});
    // The fetch goes through the session, which picks the factory by scheme.
    const TFetch fetch = Quillmark::Tests::Fetch(session, u"qmp://site/a.html");
    EXPECT_EQ(fetch.Bytes, Bytes("x"));
    qmp->SetActive(false);
    // Deactivating removes the scheme from the session.
    EXPECT_FALSE(session.FindNameSpace(u"qmp"));
    held.Reset();
}

// With no session source set, registrations go to the process-wide session that
// ProcessInternetSession returns.
TEST(AsyncPlugProtoProcessSession, ServesRegistrationsWithoutASessionSource) {
    AsyncPlugProtoStart();
    {
        TInternetProtocol component;
        component.SetProtocol(u"qmptest");
        component.SetOnRequestStream(
            [](TInternetProtocol&, std::u16string_view, std::unique_ptr<TStream>& stream) {
                stream = std::make_unique<TMemoryStream>(std::vector<std::uint8_t>{'o', 'k'});
            });
        component.SetActive(true);
        const TFetch fetch = Quillmark::Tests::Fetch(ProcessInternetSession(), u"qmptest:x");
        EXPECT_EQ(fetch.Bytes, Bytes("ok"));
    }
    // Leaving the block destroyed the active component, which removed its scheme.
    EXPECT_FALSE(ProcessInternetSession().FindNameSpace(u"qmptest"));
    AsyncPlugProtoEnd();
}

// The component belongs to the thread that made it; a request from another thread is handed
// over to it and waits while the owner's loop runs the handler.
class AsyncPlugProtoThreads : public AsyncPlugProto, public ::testing::WithParamInterface<bool> {};

TEST_P(AsyncPlugProtoThreads, StartFromASecondThreadRunsTheHandlerOnTheOwner) {
    // true runs the owner's context through a GMainLoop; false iterates it by hand.
    const bool useMainLoop = GetParam();
    GMainContext* context = g_main_context_new();
    // Pushed as this thread's default before the component is made, so the component binds to this
    // context.
    g_main_context_push_thread_default(context);

    std::thread::id handlerThread;
    TInternetProtocol component; // bound to this thread's context
    component.SetProtocol(u"qmp");
    component.SetOnRequestStream(
        [&](TInternetProtocol&, std::u16string_view request, std::unique_ptr<TStream>& stream) {
            handlerThread = std::this_thread::get_id();
            const std::string text = "answer to " + Utf16ToUtf8(request);
            stream = std::make_unique<TMemoryStream>(Bytes(text));
        });
    component.SetActive(true);

    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::atomic<bool> done{false};
    TFetch fetch;
    // The engine thread fetches with Reads of 5 bytes; its Start waits while this thread's context
    // runs the handler.
    std::thread engine([&] {
        fetch = FetchWith(*ProtocolFactory.Get(), u"qmp://site/index.html", 5);
        // Set before quitting or waking, so the loop below sees it once the blocked iteration
        // returns.
        done = true;
        if (useMainLoop) {
            g_main_loop_quit(loop);
        } else {
            // Wakes a context blocked in g_main_context_iteration so that it checks done again.
            g_main_context_wakeup(context);
        }
    });
    if (useMainLoop) {
        g_main_loop_run(loop);
    } else {
        while (!done) {
            // Blocks until a source is ready or the context is woken, then dispatches.
            g_main_context_iteration(context, TRUE);
        }
    }
    // Joined only after the loop has stopped, since the fetch needed the loop to finish.
    engine.join();
    g_main_loop_unref(loop);

    EXPECT_EQ(handlerThread, std::this_thread::get_id());
    EXPECT_EQ(fetch.StartResult, S_OK);
    EXPECT_EQ(fetch.Bytes, Bytes("answer to //site/index.html"));

    // On the owner thread itself the handler runs at once, without the loop.
    handlerThread = {};
    // Called on the owner thread, so the handler runs directly within Start.
    EXPECT_EQ(Get(u"qmp:x").Bytes, Bytes("answer to x"));
    EXPECT_EQ(handlerThread, std::this_thread::get_id());

    // Deactivated before the context is popped and unreferenced.
    component.SetActive(false);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

// Runs the thread test once with each kind of loop and names each run after its loop.
INSTANTIATE_TEST_SUITE_P(Loops, AsyncPlugProtoThreads, ::testing::Values(true, false),
                         [](const auto& p) { return p.param ? "MainLoop" : "PlainLoop"; });

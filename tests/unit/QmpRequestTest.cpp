/*
 * Tests how a qmp request is routed by its URL, method, document address and origin, and how a
 * routed request is answered. Content is answered through the process session; bridge calls go to
 * a page-window target. Ask drives AnswerQmpRequest. The fixture's records show which parts a
 * request reached: Requests for the content component, Target for the bridge and BodyReads for the
 * request body.
 */
#include "runtime/QmpRequest.h"

#include "shared/AsyncPlugProto.h"
#include "shared/UrlMoniker.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace Quillmark::Runtime;
using Quillmark::Shared::TBridgeAnswer;
using Quillmark::Shared::TBridgeRequest;
using Quillmark::Shared::TBridgeRequestKind;

namespace {

constexpr const char* kCall = "qmp://book/.quillmark-host/call/appReadFile";

// ContentUrl is only meaningful for Content; for every other route the cases expect it empty.
struct TRouteCase {
    const char* What;
    TQmpRequest Request;
    TQmpRoute Route;
    std::u16string ContentUrl; // for Content
};

// Each request lists, in order, the URL, the method, the requesting document's address, the Origin
// and a fifth address. Content is refused for an http document, a "null" or http Origin, or a
// non-qmp fifth address. A bridge call needs exactly POST in any letter case, an Origin of the
// same qmp site in any letter case, a qmp document, and a path of call/<name> or close. An escape
// is decoded only when it forms UTF-8 for a non-ASCII character, so %20 and a lone %E9 stay as
// they are.
const TRouteCase kRouteCases[] = {
    {"page of the publication",
     {"qmp://book/index.html", "GET", "qmp://book/index.html", {}, {}},
     TQmpRoute::Content,
     u"qmp://book/index.html"},
    {"first page of a new window",
     {"qmp://book/a.html", "GET", "", {}, {}},
     TQmpRoute::Content,
     u"qmp://book/a.html"},
    {"UTF-8 escapes become characters, ASCII escapes stay",
     {"qmp://book/caf%C3%A9%20x.html", "GET", "qmp://book/index.html", {}, {}},
     TQmpRoute::Content,
     u"qmp://book/caf\u00e9%20x.html"},
    {"escapes that are no UTF-8 stay",
     {"qmp://book/a%E9.html", "GET", "qmp://book/index.html", {}, {}},
     TQmpRoute::Content,
     u"qmp://book/a%E9.html"},
    {"http page asks for content",
     {"qmp://book/index.html", "GET", "http://evil.test/", {}, {}},
     TQmpRoute::Refused,
     {}},
    {"http frame in a publication page",
     {"qmp://book/secret.html", "GET", "qmp://book/index.html", "http://evil.test",
      "http://evil.test/"},
     TQmpRoute::Refused,
     {}},
    {"data: frame's fetch",
     {"qmp://book/secret.html", "GET", "qmp://book/index.html", "null", "data:text/html,x"},
     TQmpRoute::Refused,
     {}},
    {"bridge call of a publication page",
     {kCall, "POST", "qmp://book/index.html", "qmp://book", {}},
     TQmpRoute::Bridge,
     {}},
    {"method in any letter case",
     {kCall, "post", "qmp://book/a.html", "QMP://BOOK", {}},
     TQmpRoute::Bridge,
     {}},
    {"bridge call by GET",
     {kCall, "GET", "qmp://book/index.html", "qmp://book", {}},
     TQmpRoute::Refused,
     {}},
    {"bridge call without Origin",
     {kCall, "POST", "qmp://book/index.html", {}, {}},
     TQmpRoute::Refused,
     {}},
    {"bridge call of another qmp: site",
     {kCall, "POST", "qmp://book/index.html", "qmp://other", {}},
     TQmpRoute::Refused,
     {}},
    {"bridge call of a data: frame",
     {kCall, "POST", "qmp://book/index.html", "null", {}},
     TQmpRoute::Refused,
     {}},
    {"bridge call of an http page",
     {kCall, "POST", "http://evil.test/", "qmp://book", {}},
     TQmpRoute::Refused,
     {}},
    {"bridge call of a new window without address",
     {kCall, "POST", "", "qmp://book", {}},
     TQmpRoute::Refused,
     {}},
    {"bridge path the host does not answer",
     {"qmp://book/.quillmark-host/other", "POST", "qmp://book/index.html", "qmp://book", {}},
     TQmpRoute::Refused,
     {}},
    {"close of the top document",
     {"qmp://book/.quillmark-host/close", "POST", "qmp://book/index.html", "qmp://book", {}},
     TQmpRoute::Bridge,
     {}},
    {"a method that only begins like POST",
     {kCall, "POSTX", "qmp://book/index.html", "qmp://book", {}},
     TQmpRoute::Refused,
     {}},
};

TEST(QmpRequestTest, RoutesEachRequestByItsDocument) {
    for (const auto& c : kRouteCases) {
        const auto routing = RouteQmpRequest(c.Request);
        EXPECT_EQ(routing.Route, c.Route) << c.What;
        EXPECT_EQ(routing.ContentUrl, c.ContentUrl) << c.What;
    }
}

// The call name is decoded like the path: caf%C3%A9 gives café.
TEST(QmpRequestTest, BridgeRoutingNamesTheCall) {
    const auto routing = RouteQmpRequest({"qmp://book/.quillmark-host/call/caf%C3%A9",
                                          "POST",
                                          "qmp://book/a.html",
                                          "qmp://book",
                                          {}});
    ASSERT_EQ(routing.Route, TQmpRoute::Bridge);
    EXPECT_EQ(routing.Bridge.Kind, TBridgeRequestKind::Call);
    EXPECT_EQ(routing.Bridge.Name, u"caf\u00e9");
}

// A page window that records what reaches it.
class TRecordingTarget final : public IQmpBridgeTarget {
public:
    // Logs each call and returns Answer, which defaults to status 200 and a JSON string.
    TBridgeAnswer AnswerBridgeRequest(const TBridgeRequest& request, std::string body) override {
        Names.push_back(request.Name);
        Bodies.push_back(std::move(body));
        return Answer;
    }
    TBridgeAnswer Answer{200, "\"r\u00e9sult\""};
    std::vector<std::u16string> Names;
    std::vector<std::string> Bodies;
};

// A qmp component over a map of request texts; a missing entry is refused.
class QmpContentTest : public ::testing::Test {
protected:
    void SetUp() override {
        Quillmark::Shared::AsyncPlugProtoStart();
        Component.SetProtocol(u"qmp");
        Component.SetOnRequestStream([this](Quillmark::Shared::TInternetProtocol&,
                                            std::u16string_view request,
                                            std::unique_ptr<Quillmark::Shared::TStream>& stream) {
            Requests.emplace_back(request);
            const auto found = Content.find(std::u16string(request));
            if (found != Content.end()) {
                auto answer = std::make_unique<Quillmark::Shared::TMemoryStream>();
                answer->Storage().assign(found->second.begin(), found->second.end());
                stream = std::move(answer);
            }
        });
        Component.SetActive(true);
    }
    void TearDown() override {
        Component.SetActive(false);
        Quillmark::Shared::AsyncPlugProtoEnd();
    }

    // Hands over the target, a body reader that counts its calls and returns a JSON array, and the
    // process session.
    TQmpAnswer Ask(const TQmpRequest& request) {
        return AnswerQmpRequest(
            request, &Target,
            [this] {
                ++BodyReads;
                return std::string("[\"a.txt\"]");
            },
            Quillmark::Shared::ProcessInternetSession());
    }

    // Reads 7 bytes at a time until Read returns 0. The 19-byte page therefore takes reads of 7, 7
    // and 5 bytes, so a reader that restarts or skips shows up.
    static std::string ReadAll(TQmpAnswer& answer) {
        std::string bytes;
        char buffer[7];
        while (const auto count = answer.Reader->Read(buffer, sizeof buffer)) {
            bytes.append(buffer, count);
        }
        return bytes;
    }

    std::map<std::u16string, std::string> Content;
    std::vector<std::u16string> Requests;
    Quillmark::Shared::TInternetProtocol Component;
    TRecordingTarget Target;
    int BodyReads = 0;
};

TEST_F(QmpContentTest, ContentComesAsAReaderOfTheDecodedEntry) {
    const std::string page = "<p>caf\xc3\xa9 au lait</p>";
    // The key is in decoded form, so the component finds it only after %C3%A9 has become é.
    Content[u"//book/caf\u00e9.html"] = page;
    auto answer = Ask({"qmp://book/caf%C3%A9.html", "GET", "qmp://book/index.html", {}, {}});
    ASSERT_EQ(answer.Kind, TQmpAnswerKind::Content);
    ASSERT_NE(answer.Reader, nullptr);
    EXPECT_EQ(answer.Status, 200);
    // A page carries its length and no type: the engine sniffs it.
    EXPECT_EQ(answer.Headers,
              (std::vector<THttpHeader>{{"Content-Length", std::to_string(page.size())}}));
    EXPECT_EQ(answer.Size(), page.size());
    EXPECT_EQ(ReadAll(answer), page);
    EXPECT_EQ(Requests, std::vector<std::u16string>{u"//book/caf\u00e9.html"});
    // A content answer neither reads the request body nor reaches the target.
    EXPECT_EQ(BodyReads, 0);
    EXPECT_TRUE(Target.Names.empty());
}

TEST_F(QmpContentTest, ContentThatNeedsATypeCarriesItWithItsLength) {
    // The explicit length keeps the zero bytes, which a constructor from a C string would stop at.
    const std::string module("\0asm\1\0\0\0", 8);
    Content[u"//book/lib/Engine.WASM"] = module;
    Content[u"//book/app.mjs"] = "export default 1;";
    // The upper-case .WASM still gives application/wasm. The length counts all 8 bytes, including
    // the zeros; .mjs gives text/javascript with a length of 17.
    auto wasm = Ask({"qmp://book/lib/Engine.WASM", "GET", "qmp://book/index.html", {}, {}});
    ASSERT_EQ(wasm.Kind, TQmpAnswerKind::Content);
    EXPECT_EQ(wasm.Headers, (std::vector<THttpHeader>{{"Content-Type", "application/wasm"},
                                                      {"Content-Length", "8"}}));
    EXPECT_EQ(ReadAll(wasm), module);
    auto script = Ask({"qmp://book/app.mjs", "GET", "qmp://book/index.html", {}, {}});
    EXPECT_EQ(script.Headers, (std::vector<THttpHeader>{{"Content-Type", "text/javascript"},
                                                        {"Content-Length", "17"}}));
}

TEST_F(QmpContentTest, AMissingEntryIsRefused) {
    // The component was asked, found no entry, and the request was refused with no reader.
    const auto answer = Ask({"qmp://book/missing.html", "GET", "qmp://book/index.html", {}, {}});
    EXPECT_EQ(answer.Kind, TQmpAnswerKind::Refused);
    EXPECT_EQ(answer.Reader, nullptr);
    EXPECT_EQ(Requests, std::vector<std::u16string>{u"//book/missing.html"});
}

TEST_F(QmpContentTest, AStrangerReachesNeitherContentNorBridge) {
    Content[u"//book/secret.html"] = "secret";
    // The four strangers are an http document, a "null" Origin, a bridge call with an http Origin
    // and a bridge call from an http document.
    const TQmpRequest strangers[] = {
        {"qmp://book/secret.html", "GET", "http://evil.test/", {}, {}},
        {"qmp://book/secret.html", "GET", "qmp://book/a.html", "null", {}},
        {kCall, "POST", "qmp://book/a.html", "http://evil.test", {}},
        {kCall, "POST", "http://evil.test/", "qmp://book", {}},
    };
    for (const auto& request : strangers) {
        const auto answer = Ask(request);
        EXPECT_EQ(answer.Kind, TQmpAnswerKind::Refused) << request.Url;
        EXPECT_TRUE(answer.Body.empty()) << request.Url;
    }
    // All four were refused before reaching the component, the body reader or the target.
    EXPECT_TRUE(Requests.empty());
    EXPECT_EQ(BodyReads, 0);
    EXPECT_TRUE(Target.Names.empty());
}

TEST_F(QmpContentTest, ABridgeCallGoesToTheWindowWithItsBody) {
    // The body is read once and passed to the target. The answer carries the target's text as
    // text/plain in UTF-8, and Size equals the body's length.
    const auto answer = Ask({kCall, "POST", "qmp://book/a.html", "qmp://book", {}});
    ASSERT_EQ(answer.Kind, TQmpAnswerKind::Bridge);
    EXPECT_EQ(answer.Status, 200);
    EXPECT_EQ(answer.Body, "\"r\u00e9sult\"");
    EXPECT_EQ(answer.Size(), answer.Body.size());
    EXPECT_EQ(answer.Headers,
              (std::vector<THttpHeader>{{"Content-Type", "text/plain; charset=utf-8"}}));
    EXPECT_EQ(Target.Names, std::vector<std::u16string>{u"appReadFile"});
    EXPECT_EQ(Target.Bodies, std::vector<std::string>{"[\"a.txt\"]"});
    EXPECT_EQ(BodyReads, 1);
    EXPECT_TRUE(Requests.empty());
}

TEST_F(QmpContentTest, AFailedCallKeepsItsStatus) {
    // The target's status and text pass through unchanged.
    Target.Answer = {500, "Cannot open file"};
    const auto answer = Ask({kCall, "POST", "qmp://book/a.html", "qmp://book", {}});
    ASSERT_EQ(answer.Kind, TQmpAnswerKind::Bridge);
    EXPECT_EQ(answer.Status, 500);
    EXPECT_EQ(answer.Body, "Cannot open file");
}

TEST(QmpBridgeTest, AViewOfNoWindowIsRefusedUnread) {
    const auto routing = RouteQmpRequest({kCall, "POST", "qmp://book/a.html", "qmp://book", {}});
    ASSERT_EQ(routing.Route, TQmpRoute::Bridge);
    int reads = 0;
    // A null target means there is no window, so the request is refused without reading the body.
    const auto answer = AnswerQmpBridge(routing, nullptr, [&reads] {
        ++reads;
        return std::string();
    });
    EXPECT_EQ(answer.Kind, TQmpAnswerKind::Refused);
    EXPECT_EQ(reads, 0);
}

TEST(QmpBridgeTest, EachHalfRefusesTheOthersRouting) {
    TRecordingTarget target;
    const auto content = RouteQmpRequest({"qmp://book/a.html", "GET", "qmp://book/a.html", {}, {}});
    // The body reader is an empty function, so the refusal must come before any attempt to read
    // the body.
    EXPECT_EQ(AnswerQmpBridge(content, &target, {}).Kind, TQmpAnswerKind::Refused);
    EXPECT_TRUE(target.Names.empty());
    const auto bridge = RouteQmpRequest({kCall, "POST", "qmp://book/a.html", "qmp://book", {}});
    // The content half refuses a bridge routing without asking the session for anything.
    EXPECT_EQ(StartQmpContent(bridge, Quillmark::Shared::ProcessInternetSession()).Kind,
              TQmpAnswerKind::Refused);
}

} // namespace

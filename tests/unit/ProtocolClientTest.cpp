/*
 * Checks that ReadProtocolContent fetches a whole qmp URL through the process session from an
 * in-process protocol component, and gives nothing otherwise. The fixture serves each request from
 * the Content map and logs the request text in Requests, so tests see which URLs reached the
 * component.
 */
#include "shared/ProtocolClient.h"
#include "shared/AsyncPlugProto.h"
#include "shared/UrlMoniker.h"

#include <gtest/gtest.h>

#include <map>

using namespace Quillmark::Shared;

namespace {

// A qmp component over a map of request texts; a missing entry is refused.
class ProtocolClientTest : public ::testing::Test {
protected:
    // The protocol name and the handler are set before SetActive, and TearDown deactivates the
    // component before AsyncPlugProtoEnd.
    void SetUp() override {
        AsyncPlugProtoStart();
        Component.SetProtocol(u"qmp");
        Component.SetOnRequestStream([this](TInternetProtocol&, std::u16string_view request,
                                            std::unique_ptr<TStream>& stream) {
            // The request is logged before the lookup, so refused requests are logged too. A
            // missing entry leaves stream null, which refuses the request.
            Requests.emplace_back(request);
            const auto found = Content.find(std::u16string(request));
            if (found != Content.end()) {
                auto answer = std::make_unique<TMemoryStream>();
                answer->Storage().assign(found->second.begin(), found->second.end());
                stream = std::move(answer);
            }
        });
        Component.SetActive(true);
    }
    void TearDown() override {
        Component.SetActive(false);
        AsyncPlugProtoEnd();
    }

    std::map<std::u16string, std::string> Content;
    std::vector<std::u16string> Requests;
    TInternetProtocol Component;
};

} // namespace

TEST_F(ProtocolClientTest, ReadsTheWholeContentOfEverySize) {
    std::string big(300000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        // The bytes vary with position, so a lost, repeated or misplaced chunk changes the result.
        big[i] = static_cast<char>(i * 7 + i / 251);
    }
    Content[u"//site/big.bin"] = big;
    Content[u"//site/empty.txt"] = "";
    Content[u"//site/caf\u00e9.html"] = "<p>caf\xc3\xa9</p>";

    EXPECT_EQ(ReadProtocolContent(ProcessInternetSession(), u"qmp://site/big.bin"), big);
    // The scheme matches in any letter case. The handler receives the URL without the scheme and
    // its colon.
    EXPECT_EQ(ReadProtocolContent(ProcessInternetSession(), u"QMP://site/empty.txt"),
              std::string());
    EXPECT_EQ(ReadProtocolContent(ProcessInternetSession(), u"qmp://site/caf\u00e9.html"),
              "<p>caf\xc3\xa9</p>");
    EXPECT_EQ(Requests, (std::vector<std::u16string>{u"//site/big.bin", u"//site/empty.txt",
                                                     u"//site/caf\u00e9.html"}));
}

TEST_F(ProtocolClientTest, RefusalsAndUnknownSchemesGiveNothing) {
    EXPECT_FALSE(ReadProtocolContent(ProcessInternetSession(), u"qmp://site/missing.html"));
    EXPECT_FALSE(ReadProtocolContent(ProcessInternetSession(), u"other://site/a.html"));
    EXPECT_FALSE(ReadProtocolContent(ProcessInternetSession(), u"no colon at all"));
    // Only the missing entry reached the handler; the unknown scheme and the text without a colon
    // were refused before it.
    EXPECT_EQ(Requests, std::vector<std::u16string>{u"//site/missing.html"});
}

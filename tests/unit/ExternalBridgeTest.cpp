#include "shared/ExternalBridge.h"
#include "shared/GlobalMainForm.h"
#include "shared/JsConstants.h"
#include "shared/Text.h"

#include "BridgeDoubles.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Quillmark::Shared;

namespace {

class TBridgeMainForm : public Quillmark::Tests::TInertMainForm {
public:
    TBridgeMainForm() { Arguments = {u"/opt/reader", u"first"}; }

    std::vector<std::u16string> Written;

    std::u16string ReadFile(std::u16string_view filePath) override {
        if (filePath == u"locked") {
            throw EScriptError(u"Cannot open file \"locked\". Zugriff verweigert \u00e4");
        }
        return u"line \"1\"\r\n\u65e5\u00e9\\";
    }
    bool DoFileExists(std::u16string_view filePath) override { return filePath == u"yes"; }
    void WriteFile(std::u16string_view filePath, std::u16string_view contents) override {
        Written.push_back(std::u16string(filePath) + u"=" + std::u16string(contents));
    }
};

class ExternalBridgeTest : public ::testing::Test {
protected:
    void SetUp() override { ActiveMainForm = &Form; }
    void TearDown() override { ActiveMainForm = nullptr; }
    TBridgeMainForm Form;
    TBrowserJs Js;
};

} // namespace

TEST(ParseBridgeUrlTest, Cases) {
    struct TCase {
        const char* Url;
        TBridgeRequestKind Kind;
        std::u16string Name;
    };
    const TCase cases[] = {
        {"qmp://site/.quillmark-host/call/appReadFile", TBridgeRequestKind::Call, u"appReadFile"},
        {"qmp://site/.quillmark-host/call/APPREADFILE?x#y", TBridgeRequestKind::Call,
         u"APPREADFILE"},
        {"qmp://site/.quillmark-host/call/caf%C3%A9", TBridgeRequestKind::Call, u"caf\u00e9"},
        {"qmp://site/.quillmark-host/close", TBridgeRequestKind::Close, u""},
        {"qmp://site/.quillmark-host/error", TBridgeRequestKind::ScriptError, u""},
        {"qmp://site/.quillmark-host/call/", TBridgeRequestKind::Unknown, u""},
        {"qmp://site/.quillmark-host/other", TBridgeRequestKind::Unknown, u""},
        {"qmp://site/index.html", TBridgeRequestKind::None, u""},
        {"qmp://site/dir/.quillmark-host/call/x", TBridgeRequestKind::None, u""},
        {"qmp://site/index.html?/.quillmark-host/call/x", TBridgeRequestKind::None, u""},
        {"qmp:.quillmark-host/call/x", TBridgeRequestKind::None, u""},
        {"", TBridgeRequestKind::None, u""},
    };
    for (const auto& c : cases) {
        const auto request = ParseBridgeUrl(c.Url);
        EXPECT_EQ(request.Kind, c.Kind) << c.Url;
        EXPECT_EQ(request.Name, c.Name) << c.Url;
    }
}

TEST(IsTrustedBridgeRequestTest, OnlyTheRequestsOwnQmpOriginInAQmpView) {
    const char* url = "qmp://site/.quillmark-host/call/appReadFile";
    struct TCase {
        const char* ViewUri;
        std::optional<std::string> Origin;
        bool Trusted;
    };
    const TCase cases[] = {
        {"qmp://site/index.html", "qmp://site", true},
        {"QMP://site/index.html", "qmp://SITE", true},
        {"qmp://site/index.html", "null", false},             // a data: or sandboxed frame
        {"qmp://site/index.html", "http://evil.test", false}, // an http: frame
        {"qmp://site/index.html", "qmp://other", false},
        {"qmp://site/index.html", "qmp://site.evil", false},
        {"qmp://site/index.html", std::nullopt, false},
        {"http://evil.test/", "qmp://site", false}, // the view has left the publication
        {"", "qmp://site", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsTrustedBridgeRequest(c.ViewUri, c.Origin, url), c.Trusted)
            << c.ViewUri << " " << c.Origin.value_or("(none)");
    }
    EXPECT_FALSE(IsTrustedBridgeRequest("qmp://site/", "http://site", "http://site/x"));
}

TEST(ParseJsArgumentsTest, ValuesOfEveryKind) {
    const auto args = ParseJsArguments(
        R"( [ "a\"b\\c\n\u00e9\ud800", "日本", [], null, true, false, 3, -2147483648, 2147483648,
            1.5, -0, 1e3, ["NaN"], ["Infinity"], ["-Infinity"] ] )");
    ASSERT_TRUE(args);
    ASSERT_EQ(args->size(), 15u);
    EXPECT_EQ((*args)[0], TJsVariant::String(u"a\"b\\c\n\u00e9\xd800"));
    EXPECT_EQ((*args)[1], TJsVariant::String(u"\u65e5\u672c"));
    EXPECT_EQ((*args)[2], TJsVariant::Undefined());
    EXPECT_EQ((*args)[3], TJsVariant::Null());
    EXPECT_EQ((*args)[4], TJsVariant::Bool(true));
    EXPECT_EQ((*args)[5], TJsVariant::Bool(false));
    EXPECT_EQ((*args)[6], TJsVariant::Int(3));
    EXPECT_EQ((*args)[7], TJsVariant::Int(-2147483647 - 1));
    EXPECT_EQ((*args)[8], TJsVariant::Double(2147483648.0));
    EXPECT_EQ((*args)[9], TJsVariant::Double(1.5));
    EXPECT_EQ((*args)[10].Type, TJsVarType::Double);
    EXPECT_EQ((*args)[11], TJsVariant::Int(1000));
    EXPECT_TRUE(std::isnan((*args)[12].DoubleValue));
    EXPECT_EQ((*args)[13].DoubleValue, INFINITY);
    EXPECT_EQ((*args)[14].DoubleValue, -INFINITY);
    ASSERT_TRUE(ParseJsArguments("[]"));
    EXPECT_TRUE(ParseJsArguments("[]")->empty());
}

TEST(ParseJsArgumentsTest, DamagedBodiesAreRefused) {
    for (const char* body :
         {"", "{}", "[", "[1,]", "[1 2]", "[\"a]", "[\"\\x\"]", "[\"\\u12\"]", "[[\"other\"]]",
          "[[1]]", "[tru]", "[1e999]", "[1]x", "[\"a\nb\"]", "[-]"}) {
        EXPECT_FALSE(ParseJsArguments(body)) << body;
    }
}

TEST(JsValueToJsonTest, ResultsRoundTrip) {
    const TJsVariant values[] = {
        TJsVariant::Null(),        TJsVariant::Bool(true),
        TJsVariant::Bool(false),   TJsVariant::Int(-7),
        TJsVariant::Double(0.25),  TJsVariant::String(u"q\"\\\r\n\t\u00e9\U0001F600\xdc00"),
        TJsVariant::Double(1e300),
    };
    for (const auto& value : values) {
        const std::string json = JsValueToJson(value);
        EXPECT_EQ(json.find_first_of("\r\n\t"), std::string::npos) << json;
        const auto back = ParseJsArguments("[" + json + "]");
        ASSERT_TRUE(back) << json;
        ASSERT_EQ(back->size(), 1u);
        if (value.Type == TJsVarType::Double && value.DoubleValue == 1e300) {
            EXPECT_EQ((*back)[0].DoubleValue, 1e300);
        } else {
            EXPECT_EQ((*back)[0], value) << json;
        }
    }
    EXPECT_EQ(JsValueToJson(TJsVariant::Undefined()), "");
    EXPECT_EQ(JsValueToJson(TJsVariant::Double(NAN)), "[\"NaN\"]");
    EXPECT_EQ(JsValueToJson(TJsVariant::Double(-INFINITY)), "[\"-Infinity\"]");
}

TEST_F(ExternalBridgeTest, CallsReachTheFunctionTable) {
    EXPECT_EQ(AnswerExternalCall(Js, nullptr, u"appReadFile", R"(["notes.txt"])"),
              (TBridgeAnswer{200, "\"line \\\"1\\\"\\u000d\\u000a\u65e5\u00e9\\\\\""}));
    EXPECT_EQ(AnswerExternalCall(Js, nullptr, u"APPREADFILE", R"(["notes.txt"])").Status, 200);
    EXPECT_EQ(AnswerExternalCall(Js, nullptr, u"appIsRuntime", "[]"), (TBridgeAnswer{200, "1"}));
    EXPECT_EQ(AnswerExternalCall(Js, nullptr, u"appFileExists", R"(["yes"])"),
              (TBridgeAnswer{200, "1"}));
    EXPECT_EQ(AnswerExternalCall(Js, nullptr, u"appParamStr", "[1]"),
              (TBridgeAnswer{200, "\"first\""}));
    EXPECT_EQ(AnswerExternalCall(Js, nullptr, u"appWriteFile", R"(["a.txt","x\u00e9"])"),
              (TBridgeAnswer{200, ""}));
    EXPECT_EQ(Form.Written, std::vector<std::u16string>{u"a.txt=x\u00e9"});
}

TEST_F(ExternalBridgeTest, FailuresAnswerWithTheirMessage) {
    EXPECT_EQ(AnswerExternalCall(Js, nullptr, u"appReadFile", R"(["locked"])"),
              (TBridgeAnswer{500, "Cannot open file \"locked\". Zugriff verweigert \u00e4"}));
    EXPECT_EQ(AnswerExternalCall(Js, nullptr, u"appNothing", "[]"),
              (TBridgeAnswer{500, "Object doesn't support property or method 'appNothing'"}));
    const auto damaged = AnswerExternalCall(Js, nullptr, u"appWriteFile", "[\"a.txt\",");
    EXPECT_EQ(damaged.Status, 500);
    EXPECT_TRUE(Form.Written.empty());
}

TEST(BridgeScriptConfigTest, ListsEveryFunctionAndTheErrorMode) {
    for (const bool report : {false, true}) {
        const std::string config = BridgeScriptConfig(report);
        for (const auto& function : JsFunctions) {
            EXPECT_NE(config.find("\"" + Utf16ToUtf8(function.Name) + "\""), std::string::npos);
        }
        EXPECT_NE(config.find(report ? "\"reportErrors\":true" : "\"reportErrors\":false"),
                  std::string::npos);
        EXPECT_NE(config.find(std::string(kBridgePathPrefix)), std::string::npos);
    }
}

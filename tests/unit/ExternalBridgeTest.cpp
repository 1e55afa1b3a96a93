/*
 * Tests the bridge between page scripts and host functions. It covers parsing of bridge URLs under
 * /.quillmark-host/, the Origin check that decides whether a request is trusted, and the JSON
 * format of arguments and results. It also covers calls through the function table against a fake
 * main form, long arguments staged and long results handed out in pieces by a TBridgeSession, the
 * answers of the web-process wire calls, and the binary wire headers. The fixture installs its
 * form as the global ActiveMainForm for each test, so the table's functions reach the overrides
 * below.
 */
#include "shared/ExternalBridge.h"
#include "shared/GlobalMainForm.h"
#include "shared/JsConstants.h"
#include "shared/Text.h"

#include "BridgeDoubles.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Quillmark::Shared;

namespace {

// The fake form. appParamStr sees "/opt/reader" at index 0 and "first" at 1. ReadFile returns
// LongText for "long", throws EScriptError for "locked" and otherwise returns a fixed text.
// DoFileExists is true only for "yes", and WriteFile records "path=contents".
class TBridgeMainForm : public Quillmark::Tests::TInertMainForm {
public:
    TBridgeMainForm() { Arguments = {u"/opt/reader", u"first"}; }

    std::vector<std::u16string> Written;
    std::u16string LongText;

    std::u16string ReadFile(std::u16string_view filePath) override {
        if (filePath == u"long") {
            return LongText;
        }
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
    // ActiveMainForm is global; TearDown clears it so no test leaves it pointing at a destroyed
    // fixture.
    void SetUp() override { ActiveMainForm = &Form; }
    void TearDown() override { ActiveMainForm = nullptr; }
    TBridgeMainForm Form;
    TBrowserJs Js;
};

} // namespace

// The bridge prefix must follow the host directly. Nested in a folder, inside a query, or without
// "//" it gives None. After call/ the name drops any query and fragment, keeps its case and
// decodes percent escapes as UTF-8 ("caf%C3%A9" gives café). An empty name or an unknown word
// under the prefix gives Unknown.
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

// Pieces use text/SLOT/OFFSET/raw|json and result/OFFSET. An unknown encoding word, a missing
// part, a negative number, an offset that overflows, an empty or trailing-letter offset all give
// Unknown, with Slot and Offset left 0 and Json false.
TEST(ParseBridgeUrlTest, PiecesOfLongTexts) {
    struct TCase {
        const char* Url;
        TBridgeRequestKind Kind;
        std::size_t Slot;
        std::size_t Offset;
        bool Json;
    };
    const TCase cases[] = {
        {"qmp://site/.quillmark-host/text/0/0/raw", TBridgeRequestKind::Text, 0, 0, false},
        {"qmp://site/.quillmark-host/text/2/2097151/json", TBridgeRequestKind::Text, 2, 2097151,
         true},
        {"qmp://site/.quillmark-host/result/4194304", TBridgeRequestKind::Result, 0, 4194304,
         false},
        {"qmp://site/.quillmark-host/text/0/0/utf16", TBridgeRequestKind::Unknown, 0, 0, false},
        {"qmp://site/.quillmark-host/text/0/raw", TBridgeRequestKind::Unknown, 0, 0, false},
        {"qmp://site/.quillmark-host/text/-1/0/raw", TBridgeRequestKind::Unknown, 0, 0, false},
        {"qmp://site/.quillmark-host/text/0/99999999999999999999/raw", TBridgeRequestKind::Unknown,
         0, 0, false},
        {"qmp://site/.quillmark-host/result/", TBridgeRequestKind::Unknown, 0, 0, false},
        {"qmp://site/.quillmark-host/result/1x", TBridgeRequestKind::Unknown, 0, 0, false},
    };
    for (const auto& c : cases) {
        const auto request = ParseBridgeUrl(c.Url);
        EXPECT_EQ(request.Kind, c.Kind) << c.Url;
        EXPECT_EQ(request.Slot, c.Slot) << c.Url;
        EXPECT_EQ(request.Offset, c.Offset) << c.Url;
        EXPECT_EQ(request.Json, c.Json) << c.Url;
    }
}

// Trusted only when the view is a qmp: page and the Origin header is the request URL's own qmp
// origin, compared without case. "null", http, another host, a host that only begins the same, a
// missing Origin, a view that has left qmp and an empty view are all refused.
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
    // Even an Origin that matches an http request URL is refused when nothing is qmp.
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

// Refused are a non-array, an unterminated array or string, a trailing or missing comma, a bad or
// short escape, and any inner array other than [] or the three names. Also refused: a bare
// misspelt word, a number past double range (1e999), text after the array, a raw newline inside a
// string and a lone minus.
TEST(ParseJsArgumentsTest, DamagedBodiesAreRefused) {
    for (const char* body :
         {"", "{}", "[", "[1,]", "[1 2]", "[\"a]", "[\"\\x\"]", "[\"\\u12\"]", "[[\"other\"]]",
          "[[1]]", "[tru]", "[1e999]", "[1]x", "[\"a\nb\"]", "[-]"}) {
        EXPECT_FALSE(ParseJsArguments(body)) << body;
    }
}

// Each value written by JsValueToJson must read back through ParseJsArguments as the same value,
// with no raw CR, LF or tab in the text. 1e300 is compared by its DoubleValue alone. Undefined
// writes nothing, and NaN and -Infinity use the same array forms the parser reads.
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

// Calls are found in the table regardless of case ("APPREADFILE"), and answer 200 with a JSON
// body. A true result comes back as 1, a call without a result answers an empty body, and
// appWriteFile's decoded arguments reach WriteFile.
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

// Failures answer 500 with the message as the body: the form's EScriptError text, a fixed message
// naming an unknown function, or a failure for a damaged argument array, in which case WriteFile
// is never reached.
TEST_F(ExternalBridgeTest, FailuresAnswerWithTheirMessage) {
    EXPECT_EQ(AnswerExternalCall(Js, nullptr, u"appReadFile", R"(["locked"])"),
              (TBridgeAnswer{500, "Cannot open file \"locked\". Zugriff verweigert \u00e4"}));
    EXPECT_EQ(AnswerExternalCall(Js, nullptr, u"appNothing", "[]"),
              (TBridgeAnswer{500, "Object doesn't support property or method 'appNothing'"}));
    const auto damaged = AnswerExternalCall(Js, nullptr, u"appWriteFile", "[\"a.txt\",");
    EXPECT_EQ(damaged.Status, 500);
    EXPECT_TRUE(Form.Written.empty());
}

// For both error modes the configuration given to the page script must quote every name in
// JsFunctions, carry reportErrors matching the flag and contain kBridgePathPrefix.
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

namespace {

// A long result as the script reads it: pieces from result/OFFSET until the length is reached.
std::u16string FetchResult(TBridgeSession& session, std::size_t length, std::string* kinds) {
    // Each piece begins with a kind letter. 'j' means the rest is one JSON string value; anything
    // else means the rest is UTF-8. The next offset is the count of UTF-16 units fetched so far,
    // and the loop stops on a failed or empty piece so a broken session cannot loop for ever. Each
    // kind letter is appended to kinds for the caller to check.
    std::u16string text;
    while (text.size() < length) {
        const TBridgeAnswer piece = session.ResultPiece(text.size());
        EXPECT_EQ(piece.Status, 200) << piece.Body;
        if (piece.Status != 200 || piece.Body.empty()) {
            break;
        }
        kinds->push_back(piece.Body[0]);
        if (piece.Body[0] == 'j') {
            const auto value = ParseJsArguments("[" + piece.Body.substr(1) + "]");
            EXPECT_TRUE(value && value->size() == 1);
            if (!value || value->size() != 1) {
                break;
            }
            text += (*value)[0].StrValue;
        } else {
            text += Utf8ToUtf16(std::string_view(piece.Body).substr(1));
        }
    }
    return text;
}

} // namespace

TEST_F(ExternalBridgeTest, LongArgumentsArriveInPiecesOfEitherKind) {
    TBridgeSession session;
    // Slot 1 is the second argument: raw UTF-8 pieces and a JSON piece with a lone surrogate.
    EXPECT_EQ(session.AddText(1, 0, false, "ab\xC3\xA9"), (TBridgeAnswer{200, ""}));
    EXPECT_EQ(session.AddText(1, 3, true, R"("\ud800\u0000c")"), (TBridgeAnswer{200, ""}));
    EXPECT_EQ(session.AddText(1, 6, false, "\xF0\x9F\x98\x80"), (TBridgeAnswer{200, ""}));
    EXPECT_EQ(session.AddText(0, 0, false, "long name.txt"), (TBridgeAnswer{200, ""}));
    EXPECT_EQ(session.Call(Js, nullptr, u"appWriteFile", "[[0],[1]]"), (TBridgeAnswer{200, ""}));
    EXPECT_EQ(Form.Written,
              std::vector<std::u16string>{std::u16string(u"long name.txt=ab\u00e9\xd800") + u'\0' +
                                          u"c\U0001F600"});
    // A call takes its staged texts along: the next one finds none.
    EXPECT_EQ(session.Call(Js, nullptr, u"appWriteFile", "[[0],[1]]").Status, 500);
    // The refused second call wrote nothing.
    EXPECT_EQ(Form.Written.size(), 1u);
    // Without a session's staging, [0] is no argument at all.
    EXPECT_EQ(AnswerExternalCall(Js, nullptr, u"SayHello", "[[0]]").Status, 500);
}

// A piece's offset must equal the units already staged in its slot, and a new text must start at
// 0. The failed call at 566 shows that a refused piece leaves slot 0 unusable. A JSON piece must
// be exactly one complete string.
TEST_F(ExternalBridgeTest, PiecesOutOfOrderOrDamagedAreRefused) {
    TBridgeSession session;
    EXPECT_EQ(session.AddText(0, 0, false, "abc"), (TBridgeAnswer{200, ""}));
    EXPECT_EQ(session.AddText(0, 2, false, "d").Status, 500); // 3 units were sent, not 2
    EXPECT_EQ(session.Call(Js, nullptr, u"SayHello", "[[0]]").Status, 500);
    EXPECT_EQ(session.AddText(0, 1, false, "x").Status, 500); // a text starts at 0
    EXPECT_EQ(session.AddText(0, 0, true, R"("unterminated)").Status, 500);
    EXPECT_EQ(session.AddText(0, 0, true, R"("a" "b")").Status, 500);
    // A slot used twice in one call, or one that was never sent.
    EXPECT_EQ(session.AddText(0, 0, false, "x"), (TBridgeAnswer{200, ""}));
    EXPECT_EQ(session.Call(Js, nullptr, u"appWriteFile", "[[0],[0]]").Status, 500);
    EXPECT_EQ(session.Call(Js, nullptr, u"SayHello", "[[7]]").Status, 500);
    // Starting a slot again replaces what it held.
    EXPECT_EQ(session.AddText(0, 0, false, "old"), (TBridgeAnswer{200, ""}));
    EXPECT_EQ(session.AddText(0, 0, false, "new"), (TBridgeAnswer{200, ""}));
    EXPECT_EQ(session.Call(Js, nullptr, u"SayHello", "[[0]]"),
              (TBridgeAnswer{200, "\"Hello new!\""}));
    // SayHello answers "Hello <name>!" from the replaced slot; no call in this test reached
    // WriteFile.
    EXPECT_TRUE(Form.Written.empty());
}

TEST_F(ExternalBridgeTest, LongResultsLeaveInPiecesThatKeepPairsTogether) {
    // With kBridgePieceUnits - 1 'a's, the pair would straddle the first piece's end. The first
    // piece therefore stops one unit short and goes as UTF-8 ('s'). The second holds the lone
    // \xdc00, which only a JSON string can carry ('j'). The call itself answers only the length in
    // brackets.
    TBridgeSession session;
    // A pair across the first piece's end, a lone surrogate in the second piece, NUL and
    // non-ASCII text: the first piece stops short of the pair and goes as UTF-8, the second
    // as a JSON string.
    Form.LongText = std::u16string(kBridgePieceUnits - 1, u'a') + u"\U0001F600" +
                    std::u16string(1, u'\xdc00') + u"\u00e9" + std::u16string(1, u'\0') + u"z";
    const TBridgeAnswer answer = session.Call(Js, nullptr, u"appReadFile", R"(["long"])");
    EXPECT_EQ(answer, (TBridgeAnswer{200, "[" + std::to_string(Form.LongText.size()) + "]"}));
    std::string kinds;
    EXPECT_EQ(FetchResult(session, Form.LongText.size(), &kinds), Form.LongText);
    EXPECT_EQ(kinds, "sj");
    // Once read to its end the result is gone.
    EXPECT_EQ(session.ResultPiece(0).Status, 500);

    // Well-formed text of several pieces goes as UTF-8 throughout; a text at the limit goes
    // inside the call's answer.
    Form.LongText = std::u16string(kBridgePieceUnits * 2 + 5, u'\u65e5');
    // Twice kBridgePieceUnits plus 5 units of one BMP character give three pieces, all 's'. A text
    // of exactly kBridgeInlineUnits comes back inline as a JSON string and leaves nothing to
    // fetch.
    const TBridgeAnswer wide = session.Call(Js, nullptr, u"appReadFile", R"(["long"])");
    EXPECT_EQ(wide.Body, "[" + std::to_string(Form.LongText.size()) + "]");
    kinds.clear();
    EXPECT_EQ(FetchResult(session, Form.LongText.size(), &kinds), Form.LongText);
    EXPECT_EQ(kinds, "sss");
    Form.LongText = std::u16string(kBridgeInlineUnits, u'x');
    EXPECT_EQ(session.Call(Js, nullptr, u"appReadFile", R"(["long"])").Body,
              "\"" + std::string(kBridgeInlineUnits, 'x') + "\"");
    EXPECT_EQ(session.ResultPiece(0).Status, 500);
}

TEST_F(ExternalBridgeTest, ANewCallDropsAnUnreadResult) {
    TBridgeSession session;
    // One unit past the inline limit gives a [length] answer. The next call, even appIsRuntime,
    // drops that unread result, so fetching from offset 0 then fails.
    Form.LongText = std::u16string(kBridgeInlineUnits + 1, u'q');
    EXPECT_EQ(session.Call(Js, nullptr, u"appReadFile", R"(["long"])").Body,
              "[" + std::to_string(kBridgeInlineUnits + 1) + "]");
    EXPECT_EQ(session.Call(Js, nullptr, u"appIsRuntime", "[]"), (TBridgeAnswer{200, "1"}));
    EXPECT_EQ(session.ResultPiece(0).Status, 500);
}

// Calls through the web process module: long texts arrive whole by slot, and a long text
// result goes back as UTF-8 unless it holds a surrogate without its pair, which crosses as
// UTF-16 unchanged.
TEST_F(ExternalBridgeTest, ModuleCallsAnswerInTheNarrowestExactForm) {
    // Through AnswerWireCall the texts arrive whole as a map from slot to UTF-16 text. Slot 1's
    // lone surrogate and NUL reach WriteFile unchanged, and the empty result is a Json answer with
    // no bytes.
    std::map<std::size_t, std::u16string> texts;
    texts[1] = std::u16string(u"ab\xd800") + u'\0' + u"\u00e9";
    auto answer = AnswerWireCall(Js, nullptr, u"appWriteFile", R"(["n.txt",[1]])", texts);
    EXPECT_FALSE(answer.Header.Failed);
    EXPECT_EQ(answer.Header.Kind, TWireAnswerKind::Json);
    EXPECT_EQ(answer.Bytes, "");
    EXPECT_EQ(Form.Written, std::vector<std::u16string>{u"n.txt=" + texts[1]});

    struct TCase {
        std::u16string Text;
        TWireAnswerKind Kind;
    };
    // n is one past the inline limit, so every case but the last leaves the inline form. ASCII,
    // Latin-1 with a control character, and a BOM with an emoji and 2- and 3-byte boundary
    // characters all go as Utf8Text. A lone low surrogate, a leading high one or a trailing high
    // one each force Utf16Text. A text at the limit stays Json.
    const std::size_t n = kBridgeInlineUnits + 1;
    const TCase cases[] = {
        {std::u16string(n, u'x'), TWireAnswerKind::Utf8Text},
        {std::u16string(n, u'\u00ff') + u"\u0001", TWireAnswerKind::Utf8Text},
        {u"\ufeff" + std::u16string(n, u'x') + u"\U0001F600\u0800\u07ff",
         TWireAnswerKind::Utf8Text},
        {std::u16string(n, u'x') + std::u16string(1, u'\xdc00'), TWireAnswerKind::Utf16Text},
        {std::u16string(1, u'\xd800') + std::u16string(n, u'x'), TWireAnswerKind::Utf16Text},
        {std::u16string(n, u'x') + std::u16string(1, u'\xd83d'), TWireAnswerKind::Utf16Text},
        {std::u16string(kBridgeInlineUnits, u'\u65e5'), TWireAnswerKind::Json},
    };
    for (const auto& c : cases) {
        Form.LongText = c.Text;
        answer = AnswerWireCall(Js, nullptr, u"appReadFile", R"(["long"])", {});
        EXPECT_EQ(answer.Header.Kind, c.Kind) << c.Text.size();
        std::u16string back;
        // Header.Bytes counts the payload in bytes: the UTF-8 length, or two per UTF-16 unit.
        if (c.Kind == TWireAnswerKind::Utf8Text) {
            EXPECT_EQ(answer.Header.Bytes, answer.Bytes.size());
            back = Utf8ToUtf16(answer.Bytes);
        } else if (c.Kind == TWireAnswerKind::Utf16Text) {
            EXPECT_EQ(answer.Header.Bytes, answer.Text16.size() * 2);
            back = answer.Text16;
        } else {
            back = (*ParseJsArguments("[" + answer.Bytes + "]"))[0].StrValue;
        }
        EXPECT_EQ(back, c.Text);
    }

    // A failure sets Header.Failed and carries the thrown message as UTF-8 in Bytes.
    answer = AnswerWireCall(Js, nullptr, u"appReadFile", R"(["locked"])", {});
    EXPECT_TRUE(answer.Header.Failed);
    EXPECT_EQ(answer.Bytes, "Cannot open file \"locked\". Zugriff verweigert \u00e4");
    EXPECT_EQ(answer.Header.Bytes, answer.Bytes.size());
    // A slot that did not come is no argument.
    answer = AnswerWireCall(Js, nullptr, u"SayHello", "[[3]]", {});
    EXPECT_TRUE(answer.Header.Failed);
}

TEST(BridgeWireTest, HeadersRoundTripAndClaimsPastTheLimitsAreRefused) {
    // A call header round-trips field by field. Decoding must refuse op values 0 and 9, any count
    // one past its kWireMax limit, a text count with zero units, and units without a text count.
    TWireRequestHeader header{TWireOp::Call, 11, 0x0102030405060708ull, 300, 2, 5000};
    auto bytes = EncodeRequestHeader(header);
    const auto back = DecodeRequestHeader(bytes.data());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Op, TWireOp::Call);
    EXPECT_EQ(back->PageId, header.PageId);
    EXPECT_EQ(back->NameBytes, 11u);
    EXPECT_EQ(back->ArgsBytes, 300u);
    EXPECT_EQ(back->TextCount, 2u);
    EXPECT_EQ(back->TextUnits, 5000u);

    const TWireRequestHeader refused[] = {
        {static_cast<TWireOp>(0), 0, 0, 0, 0, 0},
        {static_cast<TWireOp>(9), 0, 0, 0, 0, 0},
        {TWireOp::Call, kWireMaxNameBytes + 1, 0, 0, 0, 0},
        {TWireOp::Call, 1, 0, kWireMaxArgsBytes + 1, 0, 0},
        {TWireOp::Call, 1, 0, 2, kWireMaxTexts + 1, 10000},
        {TWireOp::Call, 1, 0, 2, 1, kWireMaxTextUnits + 1},
        {TWireOp::Call, 1, 0, 2, 1, 0}, // a text of no length
        {TWireOp::Call, 1, 0, 2, 0, 7}, // units without a text
    };
    for (const auto& h : refused) {
        bytes = EncodeRequestHeader(h);
        EXPECT_FALSE(DecodeRequestHeader(bytes.data()))
            << static_cast<int>(h.Op) << " " << h.NameBytes << " " << h.TextUnits;
    }

    // Text entries and answer headers keep values past 32 bits (0x123456789, 1 << 33). Setting
    // byte 4 of an encoded answer header to 3 must make decoding fail.
    const auto entry = EncodeTextEntry({7, 0x123456789ull});
    EXPECT_EQ(DecodeTextEntry(entry.data()).Slot, 7u);
    EXPECT_EQ(DecodeTextEntry(entry.data()).Units, 0x123456789ull);
    const auto answer = EncodeAnswerHeader({true, TWireAnswerKind::Utf16Text, 1ull << 33});
    const auto answerBack = DecodeAnswerHeader(answer.data());
    ASSERT_TRUE(answerBack);
    EXPECT_TRUE(answerBack->Failed);
    EXPECT_EQ(answerBack->Kind, TWireAnswerKind::Utf16Text);
    EXPECT_EQ(answerBack->Bytes, 1ull << 33);
    auto damaged = answer;
    damaged[4] = 3;
    EXPECT_FALSE(DecodeAnswerHeader(damaged.data()));
}

#include "shared/BrowserJs.h"
#include "shared/GlobalMainForm.h"
#include "shared/JsConstants.h"
#include "shared/Text.h"

#include "BridgeDoubles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace Quillmark::Shared;
using namespace Quillmark::Tests;

namespace {

// A main window that records the services it is asked for.
class TFakeMainForm : public TGlobalMainForm {
public:
    // Each service call as "Name(a)" or "Name(a,b)", in call order.
    std::vector<std::string> Calls;
    TRecordingShell ShellDouble;
    TRecordingSoundPlayer SoundDouble;
    TRecordingApplicationHost AppHostDouble;
    // Element 0 is the program path, so scripts see two parameters; the dispatch cases expect a
    // count of "2".
    std::vector<std::u16string> Arguments{u"/opt/book/reader", u"first", u"two words"};
    // When set, ReadFile throws a script error after logging the call, so the failure test sees
    // both the log entry and the message.
    bool ThrowOnRead = false;

    bool IsRuntime() override { return true; }
    std::u16string ReadFile(std::u16string_view filePath) override {
        Record("ReadFile", filePath);
        if (ThrowOnRead) {
            throw EScriptError(u"Cannot open file \"" + std::u16string(filePath) + u"\". denied");
        }
        return u"text of " + std::u16string(filePath);
    }
    bool DoFileExists(std::u16string_view filePath) override {
        Record("DoFileExists", filePath);
        // Only the path "yes" exists, which gives the dispatch cases one true and one false
        // answer.
        return filePath == u"yes";
    }
    void WriteFile(std::u16string_view filePath, std::u16string_view contents) override {
        Record("WriteFile", filePath, contents);
    }
    bool OpenFile(std::u16string_view filePath) override {
        Record("OpenFile", filePath);
        return true;
    }
    bool OpenFileWith(std::u16string_view execPath, std::u16string_view filePath) override {
        Record("OpenFileWith", execPath, filePath);
        return true;
    }
    bool PlayWavSound(std::u16string_view wavPath, bool loop) override {
        Record("PlayWavSound", wavPath, loop ? u"loop" : u"once");
        return true;
    }
    bool HandleDownloableFiles(std::u16string_view url) override {
        Record("HandleDownloableFiles", url);
        return false;
    }
    IShell* Shell() override { return &ShellDouble; }
    ISoundPlayer* SoundPlayer() override { return &SoundDouble; }
    IApplicationHost* ApplicationHost() override { return &AppHostDouble; }
    const std::vector<std::u16string>& CommandLine() override { return Arguments; }

private:
    // The second value is left out when it is empty, so a call whose second text is empty logs
    // like a one-argument call. A read with a null path, for example, logs as ReadFile().
    void Record(const std::string& name, std::u16string_view a, std::u16string_view b = {}) {
        std::string call = name + "(" + Utf16ToUtf8(a);
        if (!b.empty()) {
            call += "," + Utf16ToUtf8(b);
        }
        Calls.push_back(call + ")");
    }
};

class BrowserJsTest : public ::testing::Test {
protected:
    // ActiveMainForm is global, so TearDown must clear it. Otherwise the plain tests that assert
    // it is null would see this fixture's form after it is destroyed.
    void SetUp() override { ActiveMainForm = &Form; }
    void TearDown() override { ActiveMainForm = nullptr; }

    // Runs a call with the arguments in script order; the result starts as a sentinel so that
    // an untouched result can be told apart from a stored one.
    TJsVariant Run(std::int32_t id, std::vector<TJsVariant> scriptArgs) {
        TJsVariant result = Untouched();
        Js.ExecuteFunction(&Browser, id, TJsParams::FromScriptOrder(std::move(scriptArgs)),
                           &result);
        return result;
    }
    static TJsVariant Untouched() { return TJsVariant::String(u"<untouched>"); }

    TFakeMainForm Form;
    TRecordingBrowserHost Browser;
    TBrowserJs Js;
};

using V = TJsVariant;

} // namespace

// The entries must match this exact order, not just the same set: ids 1 to 15 and then 9999.
TEST(JsConstants, TableHoldsSixteenFunctionsInSearchOrder) {
    const std::vector<std::pair<int, std::u16string_view>> expected = {
        {1, u"webFind"},       {2, u"webPreview"},   {3, u"appPlayWav"},
        {4, u"appStopWav"},    {5, u"appOpenFile"},  {6, u"appParamStr"},
        {7, u"appParamCount"}, {8, u"appIsRuntime"}, {9, u"appOpenFileWith"},
        {10, u"appShellExec"}, {11, u"appReadFile"}, {12, u"appWriteFile"},
        {13, u"appMinimize"},  {14, u"appRestore"},  {15, u"appFileExists"},
        {9999, u"SayHello"}};
    ASSERT_EQ(JsFunctions.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(JsFunctions[i].ID, expected[i].first) << i;
        EXPECT_EQ(JsFunctions[i].Name, expected[i].second) << i;
    }
}

// Lookup folds only ASCII letters. Each name resolves in its stored, all-upper and all-lower
// forms, but the Unicode dotted capital I, dotless i and fullwidth a do not match. Nor do padded,
// shortened, empty or unknown names; each of these gives -1.
TEST(BrowserJs, NamesResolveWithAsciiCaseFoldingOnly) {
    const TBrowserJs js;
    for (const TJsFunction& function : JsFunctions) {
        const std::u16string name(function.Name);
        EXPECT_EQ(js.FunctionIDByName(name), function.ID);
        std::u16string upper = name;
        for (char16_t& c : upper) {
            c = AsciiUpper(c);
        }
        EXPECT_EQ(js.FunctionIDByName(upper), function.ID);
        EXPECT_EQ(js.FunctionIDByName(AsciiLower(name)), function.ID);
        EXPECT_EQ(js.FunctionNameByID(function.ID), name);
    }
    const struct {
        std::u16string_view Name;
        const char* Why;
    } unresolved[] = {
        {u"appReadFile ", "trailing space"},
        {u" appReadFile", "leading space"},
        {u"appReadF\u0130le", "non-ASCII capital I with dot"},
        {u"appReadF\u0131le", "dotless i"},
        {u"\uFF41ppReadFile", "fullwidth a"},
        {u"appReadFil", "prefix"},
        {u"", "empty"},
        {u"toString", "not in the table"},
    };
    for (const auto& item : unresolved) {
        EXPECT_EQ(js.FunctionIDByName(item.Name), -1) << item.Why;
    }
}

// Ids next to the table's ends, 0, 16, 9998 and 10000, as well as -1, all map to empty text.
TEST(BrowserJs, UnknownIdsHaveNoName) {
    const TBrowserJs js;
    for (int id : {0, 16, 9998, -1, 10000}) {
        EXPECT_EQ(js.FunctionNameByID(id), u"") << id;
    }
}

// A call with the wrong number of arguments reaches no service and leaves the result untouched.
// Examples are appPlayWav with none or three, appOpenFile with two, appWriteFile with one and
// appParamStr with two. appIsRuntime and appParamCount ignore extra arguments, and SayHello treats
// two arguments like none.
TEST_F(BrowserJsTest, DispatchFollowsArgumentCountsAndConversions) {
    const struct {
        const char* Label;
        std::int32_t Id;
        // Flag and index arguments keep only their low 16 bits as a signed value. A flag of 65536
        // becomes 0 and plays once, while -1 loops. An index of 65537 becomes 1 and picks "first",
        // 65535 becomes -1 and gives empty text, and 3 is past the end and leaves the result
        // untouched. Text "2" is parsed to 2, while "x" or undefined becomes 0.
        std::vector<TJsVariant> Args;
        std::vector<std::string> Calls;
        // appFileExists answers with the integers 1 or 0, while appParamCount answers with text,
        // not a number.
        TJsVariant Result;
    } cases[] = {
        {"play once",
         JsAppPlayWav,
         {V::String(u"a.wav")},
         {"PlayWavSound(a.wav,once)"},
         Untouched()},
        {"play loop",
         JsAppPlayWav,
         {V::String(u"a.wav"), V::Bool(true)},
         {"PlayWavSound(a.wav,loop)"},
         Untouched()},
        {"play flag 0",
         JsAppPlayWav,
         {V::String(u"a.wav"), V::Int(0)},
         {"PlayWavSound(a.wav,once)"},
         Untouched()},
        {"play flag high bits only",
         JsAppPlayWav,
         {V::String(u"a.wav"), V::Int(65536)},
         {"PlayWavSound(a.wav,once)"},
         Untouched()},
        {"play flag -1",
         JsAppPlayWav,
         {V::String(u"a.wav"), V::Int(-1)},
         {"PlayWavSound(a.wav,loop)"},
         Untouched()},
        {"play three args",
         JsAppPlayWav,
         {V::String(u"a.wav"), V::Bool(true), V::Int(1)},
         {},
         Untouched()},
        {"play none", JsAppPlayWav, {}, {}, Untouched()},
        {"play number path", JsAppPlayWav, {V::Int(7)}, {"PlayWavSound(7,once)"}, Untouched()},
        {"open", JsAppOpenFile, {V::String(u"doc.pdf")}, {"OpenFile(doc.pdf)"}, Untouched()},
        {"open two", JsAppOpenFile, {V::String(u"a"), V::String(u"b")}, {}, Untouched()},
        {"open none", JsAppOpenFile, {}, {}, Untouched()},
        {"open with",
         JsAppOpenFileWith,
         {V::String(u"prog"), V::String(u"file")},
         {"OpenFileWith(prog,file)"},
         Untouched()},
        {"open with one", JsAppOpenFileWith, {V::String(u"prog")}, {}, Untouched()},
        {"read",
         JsAppReadFile,
         {V::String(u"r.txt")},
         {"ReadFile(r.txt)"},
         V::String(u"text of r.txt")},
        {"read null path", JsAppReadFile, {V::Null()}, {"ReadFile()"}, V::String(u"text of ")},
        {"read none", JsAppReadFile, {}, {}, Untouched()},
        {"write",
         JsAppWriteFile,
         {V::String(u"w.txt"), V::String(u"body")},
         {"WriteFile(w.txt,body)"},
         Untouched()},
        {"write number",
         JsAppWriteFile,
         {V::String(u"w.txt"), V::Double(1.5)},
         {"WriteFile(w.txt,1.5)"},
         Untouched()},
        {"write one", JsAppWriteFile, {V::String(u"w.txt")}, {}, Untouched()},
        {"exists yes", JsAppFileExists, {V::String(u"yes")}, {"DoFileExists(yes)"}, V::Int(1)},
        {"exists no", JsAppFileExists, {V::String(u"no")}, {"DoFileExists(no)"}, V::Int(0)},
        {"exists none", JsAppFileExists, {}, {}, Untouched()},
        {"is runtime", JsAppIsRuntime, {}, {}, V::Int(1)},
        {"is runtime with args", JsAppIsRuntime, {V::Int(5)}, {}, V::Int(1)},
        {"param count", JsAppParamCount, {V::String(u"ignored")}, {}, V::String(u"2")},
        {"param 0", JsAppParamStr, {V::Int(0)}, {}, V::String(u"/opt/book/reader")},
        {"param 1", JsAppParamStr, {V::Int(1)}, {}, V::String(u"first")},
        {"param 2", JsAppParamStr, {V::Int(2)}, {}, V::String(u"two words")},
        {"param beyond", JsAppParamStr, {V::Int(3)}, {}, Untouched()},
        {"param negative", JsAppParamStr, {V::Int(-1)}, {}, V::String(u"")},
        {"param low 16 bits", JsAppParamStr, {V::Int(65537)}, {}, V::String(u"first")},
        {"param low 16 bits negative", JsAppParamStr, {V::Int(65535)}, {}, V::String(u"")},
        {"param text index", JsAppParamStr, {V::String(u"2")}, {}, V::String(u"two words")},
        {"param double index", JsAppParamStr, {V::Double(1.0)}, {}, V::String(u"first")},
        {"param non-number text",
         JsAppParamStr,
         {V::String(u"x")},
         {},
         V::String(u"/opt/book/reader")},
        {"param undefined", JsAppParamStr, {V::Undefined()}, {}, V::String(u"/opt/book/reader")},
        {"param none", JsAppParamStr, {}, {}, Untouched()},
        {"param two", JsAppParamStr, {V::Int(1), V::Int(1)}, {}, Untouched()},
        {"hello none", JsSayHello, {}, {}, V::String(u"Hello!")},
        {"hello one", JsSayHello, {V::String(u"Ann")}, {}, V::String(u"Hello Ann!")},
        {"hello two", JsSayHello, {V::String(u"Ann"), V::String(u"Bo")}, {}, V::String(u"Hello!")},
        {"hello number", JsSayHello, {V::Int(3)}, {}, V::String(u"Hello 3!")},
        {"hello bool", JsSayHello, {V::Bool(true)}, {}, V::String(u"Hello true!")},
        {"hello null", JsSayHello, {V::Null()}, {}, V::String(u"Hello !")},
        {"id 0", 0, {V::String(u"x")}, {}, Untouched()},
        {"id 16", 16, {V::String(u"x")}, {}, Untouched()},
        {"id 9998", 9998, {}, {}, Untouched()},
    };
    // The log is cleared for each case, so it holds only that case's calls. The runtime and
    // parameter functions log nothing because IsRuntime and CommandLine do not call Record.
    for (const auto& item : cases) {
        Form.Calls.clear();
        const TJsVariant result = Run(item.Id, item.Args);
        EXPECT_EQ(Form.Calls, item.Calls) << item.Label;
        EXPECT_EQ(result, item.Result) << item.Label;
    }
}

// Find and preview go to the browser host and leave the result untouched, and minimize, restore
// and stop ignore any arguments they get.
TEST_F(BrowserJsTest, PlatformFunctionsReachTheirHosts) {
    EXPECT_EQ(Run(JsWebFind, {V::String(u"ignored")}), Untouched());
    EXPECT_EQ(Run(JsWebPreview, {}), Untouched());
    EXPECT_EQ(Browser.Calls, (std::vector<std::string>{"find", "preview"}));

    Run(JsAppMinimize, {});
    Run(JsAppRestore, {V::Int(1)});
    EXPECT_EQ(Form.AppHostDouble.Calls, (std::vector<std::string>{"minimize", "restore"}));

    Run(JsAppStopWav, {V::Int(1), V::Int(2)});
    EXPECT_EQ(Form.SoundDouble.Events, (std::vector<std::string>{"stop"}));

    // The target is the last argument; the shell gets no parameter text.
    Run(JsAppShellExec, {V::String(u"first"), V::String(u"https://example.org/")});
    // With no argument, no shell call is made; a number target reaches the shell as its text,
    // "42".
    Run(JsAppShellExec, {});
    Run(JsAppShellExec, {V::Int(42)});
    EXPECT_EQ(Form.ShellDouble.Calls,
              (std::vector<TRecordingShell::TCall>{{"open", u"https://example.org/", u""},
                                                   {"open", u"42", u""}}));
    // None of these calls touch the main window's file services.
    EXPECT_TRUE(Form.Calls.empty());
}

// With a null browser and no result slot, the file services still run and are logged, and find
// reaches no browser host.
TEST_F(BrowserJsTest, WithoutBrowserOrResultSlotFunctionsStillRun) {
    const TBrowserJs js;
    js.ExecuteFunction(nullptr, JsWebFind, {}, nullptr);
    js.ExecuteFunction(nullptr, JsAppReadFile, TJsParams::FromScriptOrder({V::String(u"r")}),
                       nullptr);
    js.ExecuteFunction(nullptr, JsAppFileExists, TJsParams::FromScriptOrder({V::String(u"q")}),
                       nullptr);
    js.ExecuteFunction(nullptr, JsSayHello, {}, nullptr);
    EXPECT_TRUE(Browser.Calls.empty());
    EXPECT_EQ(Form.Calls, (std::vector<std::string>{"ReadFile(r)", "DoFileExists(q)"}));
}

// FromScriptOrder stores the arguments reversed, with the last script argument at Args[0], while
// ScriptArg(0) reads the first script argument back.
TEST_F(BrowserJsTest, ArgumentBlockHoldsTheLastScriptArgumentFirst) {
    const TJsParams params = TJsParams::FromScriptOrder({V::String(u"a"), V::Int(2)});
    ASSERT_EQ(params.Count(), 2u);
    EXPECT_EQ(params.Args[0], V::Int(2));
    EXPECT_EQ(params.ScriptArg(0), V::String(u"a"));

    // A block built by hand in engine order reaches the services in script order.
    TJsParams raw;
    // In engine order the contents come first, so "path" is the script's first argument and
    // becomes the file path.
    raw.Args = {V::String(u"contents"), V::String(u"path")};
    Js.ExecuteFunction(&Browser, JsAppWriteFile, raw, nullptr);
    EXPECT_EQ(Form.Calls, (std::vector<std::string>{"WriteFile(path,contents)"}));
}

// The service's EScriptError passes out of ExecuteFunction unchanged, with the same text from
// Message() and what(), and the result slot is not written.
TEST_F(BrowserJsTest, ServiceFailuresReachTheCallerWithTheirMessage) {
    Form.ThrowOnRead = true;
    TJsVariant result = Untouched();
    try {
        Js.ExecuteFunction(&Browser, JsAppReadFile,
                           TJsParams::FromScriptOrder({V::String(u"gone.txt")}), &result);
        FAIL() << "no exception";
    } catch (const EScriptError& e) {
        EXPECT_EQ(e.Message(), u"Cannot open file \"gone.txt\". denied");
        EXPECT_STREQ(e.what(), "Cannot open file \"gone.txt\". denied");
    }
    EXPECT_EQ(result, Untouched());
}

// A plain TEST, so ActiveMainForm is null. Each app function, called with one text argument, must
// leave the result as it was. SayHello and the two web functions are skipped, so the check covers
// only the functions that go through the main window.
TEST(BrowserJs, WithoutMainWindowNothingHappens) {
    ASSERT_EQ(ActiveMainForm, nullptr);
    const TBrowserJs js;
    TJsVariant result = TJsVariant::String(u"keep");
    for (const TJsFunction& function : JsFunctions) {
        if (function.ID != JsSayHello && function.ID != JsWebFind && function.ID != JsWebPreview) {
            js.ExecuteFunction(nullptr, function.ID, TJsParams::FromScriptOrder({V::String(u"x")}),
                               &result);
        }
    }
    EXPECT_EQ(result, TJsVariant::String(u"keep"));
}

// Numbers print as JavaScript's Number-to-String does: no trailing ".0", -0 as "0", and plain
// decimals from 1e-6 up to just below 1e21. Outside that range they use exponent form such as
// "1e-7" and "1e+21", always with the shortest digits that read back the same double.
TEST(JsConversion, NumbersBecomeTheirJavaScriptText) {
    const struct {
        double Value;
        std::u16string_view Text;
    } cases[] = {
        {0.0, u"0"},
        {-0.0, u"0"},
        {3, u"3"},
        {-3, u"-3"},
        {1.5, u"1.5"},
        {0.1, u"0.1"},
        {0.000001, u"0.000001"},
        {1e-7, u"1e-7"},
        {1.5e-7, u"1.5e-7"},
        {123456789, u"123456789"},
        {1e21, u"1e+21"},
        {1.2345678901234568e20, u"123456789012345680000"},
        {9007199254740992.0, u"9007199254740992"},
        {5e-324, u"5e-324"},
        {1.7976931348623157e308, u"1.7976931348623157e+308"},
        {std::numeric_limits<double>::infinity(), u"Infinity"},
        {-std::numeric_limits<double>::infinity(), u"-Infinity"},
        {std::nan(""), u"NaN"},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(JsNumberToText(item.Value), item.Text) << item.Value;
        EXPECT_EQ(JsToText(V::Double(item.Value)), item.Text) << item.Value;
    }
    // Integers and booleans print as script text, and undefined gives empty text rather than
    // "undefined".
    EXPECT_EQ(JsToText(V::Int(-42)), u"-42");
    EXPECT_EQ(JsToText(V::Bool(false)), u"false");
    EXPECT_EQ(JsToText(V::Undefined()), u"");
}

// A number is truncated toward zero, reduced modulo 2^16 and read as signed. So 32768 gives
// -32768, 65535 gives -1 and 4294967297 gives 1, while NaN and the infinities give 0.
TEST(JsConversion, IndexesTakeTheLow16BitsOfTheNumber) {
    const struct {
        TJsVariant Value;
        int Expected;
    } cases[] = {
        {V::Int(5), 5},
        {V::Int(32768), -32768},
        {V::Int(65535), -1},
        {V::Int(65536), 0},
        {V::Int(-2), -2},
        {V::Double(2.9), 2},
        {V::Double(-1.5), -1},
        {V::Double(4294967297.0), 1},
        {V::Double(std::nan("")), 0},
        {V::Double(std::numeric_limits<double>::infinity()), 0},
        {V::String(u"12"), 12},
        {V::String(u" \t7\n"), 7},
        {V::String(u"-1"), -1},
        {V::String(u"+3"), 3},
        {V::String(u"1.9"), 1},
        {V::String(u".5e1"), 5},
        {V::String(u"1e3"), 1000},
        {V::String(u"0x10"), 16},
        {V::String(u"0b101"), 5},
        {V::String(u"-0x10"), 0},
        {V::String(u"abc"), 0},
        {V::String(u"1abc"), 0},
        {V::String(u""), 0},
        {V::String(u"1e400"), 0},
        {V::String(u"Infinity"), 0},
        {V::String(u"1e"), 0},
        {V::Bool(true), 1},
        {V::Null(), 0},
        {V::Undefined(), 0},
    };
    // Texts are read as JavaScript numbers with surrounding whitespace allowed: "0x10" is 16,
    // "0b101" is 5 and ".5e1" is 5. Text that is not a whole number literal, including a signed
    // hex form, trailing letters, "1e" and anything that overflows to Infinity, gives 0.
    for (const auto& item : cases) {
        EXPECT_EQ(JsToInt16(item.Value), item.Expected) << Utf16ToUtf8(JsToText(item.Value));
    }
}

// Whole numbers, Int or Double, use the low 16 bits, so 65536 is false in both forms. A fraction
// such as 0.5 goes by truthiness and is true, as is any non-empty text. NaN, empty text, null and
// undefined are false.
TEST(JsConversion, FlagsFollowThe16BitRuleForWholeNumbersAndTruthinessOtherwise) {
    const struct {
        TJsVariant Value;
        bool Expected;
    } cases[] = {
        {V::Bool(true), true},   {V::Bool(false), false},
        {V::Int(1), true},       {V::Int(-1), true},
        {V::Int(0), false},      {V::Int(65536), false},
        {V::Double(2), true},    {V::Double(65536), false},
        {V::Double(0.5), true},  {V::Double(std::nan("")), false},
        {V::String(u"x"), true}, {V::String(u""), false},
        {V::Null(), false},      {V::Undefined(), false},
    };
    for (const auto& item : cases) {
        EXPECT_EQ(JsToFlag(item.Value), item.Expected) << Utf16ToUtf8(JsToText(item.Value));
    }
}

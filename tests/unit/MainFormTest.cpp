/*
 * Drives the runtime main form through a view that records every call and a sound player that logs
 * each stop, with settings given as ini lines. The fixture's Create builds an in-memory ini under
 * a [Quillmark] section, makes a new TMainForm over it and runs FormCreate against the view. Tests
 * then read the view's fields, the form's fields and one shared event log whose order spans both
 * fakes. The view's Close calls back into the form's CloseQuery, and AskPageCanClose returns a
 * scripted page answer, so close tests can set how the page replies. SetUp starts the async
 * protocol layer; TearDown destroys the form, then ends that layer and clears the active form
 * pointer.
 */
#include "runtime/MainForm.h"
#include "shared/AsyncPlugProto.h"
#include "shared/IniFile.h"
#include "shared/SoundPlayer.h"
#include "shared/Text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using namespace Quillmark;
using Runtime::IMainWindowView;
using Runtime::TFormBorderStyle;
using Runtime::TMainForm;
using Runtime::TPageAnswer;
using Runtime::TSizeConstraints;
using TKind = TPageAnswer::TKind;

namespace {

// Records every call in one log, so that tests can check the order across the view and the
// sound player.
struct TLog {
    // Events in call order; tests compare the whole sequence or look for one name with Has.
    std::vector<std::string> Events;
    // True when the event was logged at least once, wherever it falls in the sequence.
    bool Has(const std::string& event) const {
        return std::find(Events.begin(), Events.end(), event) != Events.end();
    }
};

// Keeps each argument in a public field for the tests to read. Only the calls whose order a test
// checks add to the log: style, prompt, caption, tray, show, hide, close, browser and page
// queries. Sizes, limits, border and keep-above are stored only.
class TRecordingView : public IMainWindowView {
public:
    explicit TRecordingView(TLog& log) : FLog(log) {}

    // Must point at the form before Close runs, or before a page query with CloseAgainWhileAsked
    // set, since both call back into it; the fixture's Create sets it after building each form.
    TMainForm* Form = nullptr;
    bool PasswordAnswer = true;
    // Failed by default, which the close table counts as letting the window close, so a test that
    // never sets an answer can still close.
    TPageAnswer PageAnswer{TKind::Failed};
    // Counts page queries, so a test can tell whether a key or close request reached the page at
    // all.
    int PageAsked = 0;

    std::u16string Theme;
    std::u16string PromptPassword, PromptCaption;
    // Caption and TrayHint start non-empty so a test can tell a value never set from one set to
    // empty: after a cancelled password prompt the caption must still read "stored caption".
    std::u16string Caption = u"stored caption";
    int Width = 0, Height = 0;
    TSizeConstraints Limits;
    // Every limit set, in order; the size test checks that the first is the stored minimums.
    std::vector<TSizeConstraints> LimitHistory;
    // Empty until SetBorderStyle runs, so the borderless-maximised test can check that no border
    // style was set.
    std::optional<TFormBorderStyle> Border;
    bool MaximizedBorderless = false;
    bool KeepAbove = false;
    bool TrayVisible = false;
    std::u16string TrayHint = u"stored hint";
    bool Visible = true;
    std::u16string BrowserUrl;
    bool BrowserAlive = false;

    void ApplyStyle(std::u16string_view themeName) override {
        Theme = themeName;
        FLog.Events.push_back("style");
    }
    bool RunPasswordPrompt(std::u16string_view password, std::u16string_view caption) override {
        PromptPassword = password;
        PromptCaption = caption;
        FLog.Events.push_back("prompt");
        return PasswordAnswer;
    }
    void SetCaption(std::u16string_view caption) override {
        Caption = caption;
        FLog.Events.push_back("caption");
    }
    void SetOuterSize(int width, int height) override {
        Width = width;
        Height = height;
    }
    void SetSizeLimits(const TSizeConstraints& limits) override {
        Limits = limits;
        LimitHistory.push_back(limits);
    }
    void SetBorderStyle(TFormBorderStyle style) override { Border = style; }
    void SetMaximizedBorderless() override { MaximizedBorderless = true; }
    void SetKeepAbove(bool keepAbove) override { KeepAbove = keepAbove; }
    void SetTrayIconVisible(bool visible) override {
        TrayVisible = visible;
        FLog.Events.push_back("tray");
    }
    void SetTrayIconHint(std::u16string_view hint) override { TrayHint = hint; }
    void Show() override {
        Visible = true;
        FLog.Events.push_back("show");
    }
    void Hide() override {
        Visible = false;
        FLog.Events.push_back("hide");
    }
    // As the toolkit does: the close request comes back through the form's close rules.
    void Close() override {
        // Logging before asking the form puts "close request" ahead of the page query, the sound
        // stop and the browser free in the close sequence; "window closed" is added only when
        // CloseQuery allows it.
        FLog.Events.push_back("close request");
        if (Form->CloseQuery()) {
            FLog.Events.push_back("window closed");
        }
    }
    void CreateBrowserWindow(std::u16string_view url) override {
        BrowserUrl = url;
        BrowserAlive = true;
        FLog.Events.push_back("browser");
    }
    void FreeBrowserWindow() override {
        BrowserAlive = false;
        FLog.Events.push_back("free browser");
    }
    TPageAnswer AskPageCanClose() override {
        ++PageAsked;
        FLog.Events.push_back("ask page");
        // One-shot: cleared before the nested CloseQuery, so that call, were it to query the page
        // again, would not nest once more. The nested request must return false, and the outer one
        // still decides.
        if (CloseAgainWhileAsked) {
            CloseAgainWhileAsked = false;
            EXPECT_FALSE(Form->CloseQuery()) << "a second request while the page is asked";
        }
        return PageAnswer;
    }
    bool CloseAgainWhileAsked = false;

private:
    TLog& FLog;
};

// Logs only Stop, so the close order can show the sound stopped before the browser is freed; Play
// accepts any data and reports success.
class TLoggingSoundPlayer : public Shared::ISoundPlayer {
public:
    explicit TLoggingSoundPlayer(TLog& log) : FLog(log) {}
    bool Play(std::span<const std::uint8_t>, bool) override { return true; }
    bool Stop() override {
        FLog.Events.push_back("stop sound");
        return true;
    }

private:
    TLog& FLog;
};

// Puts the section header first so every key line falls in the [Quillmark] section; an empty list
// gives an ini with only that header, which the default-window test relies on.
Platform::TMemIniFile Settings(const std::vector<std::u16string>& keys) {
    std::vector<std::u16string> lines{u"[Quillmark]"};
    lines.insert(lines.end(), keys.begin(), keys.end());
    Platform::TMemIniFile ini;
    ini.SetStrings(lines);
    return ini;
}

class MainFormTest : public ::testing::Test {
protected:
    // The async protocol layer runs before any form exists; the qmp scheme test expects the form
    // to register there during creation.
    void SetUp() override { Shared::AsyncPlugProtoStart(); }
    void TearDown() override {
        // The form goes first, while the protocol layer still runs; the active form pointer is
        // cleared last, so every test starts with none.
        Form.reset();
        Shared::AsyncPlugProtoEnd();
        Shared::ActiveMainForm = nullptr;
    }

    // Creates the form over the given settings lines; returns FormCreate's result.
    bool Create(const std::vector<std::u16string>& keys) {
        // May run several times in one test (border styles, escape loop): each call replaces the
        // ini, and the new form is built before the assignment destroys the previous one. The
        // context points at the fixture's Ini and Sound, which are declared before Form and so
        // outlive it.
        Ini = Settings(keys);
        Runtime::TMainFormContext context;
        context.IniFile = &Ini;
        context.SoundPlayer = &Sound;
        Form = std::make_unique<TMainForm>(std::move(context));
        // Set before FormCreate so any call the view makes back into the form reaches this one,
        // not a previous form.
        View.Form = Form.get();
        return Form->FormCreate(View);
    }

    TLog Log;
    TRecordingView View{Log};
    TLoggingSoundPlayer Sound{Log};
    Platform::TMemIniFile Ini;
    std::unique_ptr<TMainForm> Form;
};

TEST_F(MainFormTest, NoSettingsGiveTheDefaultWindow) {
    ASSERT_TRUE(Create({}));
    EXPECT_EQ(View.Width, 800);
    EXPECT_EQ(View.Height, 600);
    EXPECT_EQ(View.Caption, u"");
    EXPECT_EQ(View.TrayHint, u"");
    EXPECT_EQ(View.Theme, u"Windows");
    EXPECT_FALSE(View.TrayVisible);
    EXPECT_EQ(View.Border, TFormBorderStyle::Sizeable);
    // The constraint fields read minimum width, maximum width, minimum height, maximum height, as
    // the size cases bear out; 0 means no maximum, so the default is at least 300 by 200 with no
    // upper bound.
    EXPECT_EQ(View.Limits, (TSizeConstraints{300, 0, 200, 0}));
    EXPECT_FALSE(View.MaximizedBorderless);
    EXPECT_FALSE(View.KeepAbove);
    EXPECT_EQ(View.BrowserUrl, u"qmp://");
    EXPECT_TRUE(View.PromptPassword.empty()) << "no prompt without a password";
    EXPECT_FALSE(Log.Has("prompt"));
    EXPECT_EQ(Shared::ActiveMainForm, Form.get());
    EXPECT_TRUE(Form->IsRuntime());
    EXPECT_TRUE(Form->HideJavaScriptError);
    EXPECT_FALSE(Form->AllowUserCopyText);
    EXPECT_EQ(Form->FExtractExts, u"zip mp3 mp4");
    EXPECT_EQ(Form->FExecuteExts, u"exe");
    EXPECT_FALSE(Form->FIsMinimized);
    // A last-sound buffer exists from creation but holds no bytes.
    ASSERT_NE(Form->FLastSound, nullptr);
    EXPECT_EQ(Form->FLastSound->Size(), 0);

    // Passed by reference because the handler may change the key; with escape closing left off it
    // returns false and no close is requested.
    std::uint16_t key = Runtime::vkEscape;
    EXPECT_FALSE(Form->FormKeyDown(key, 0));
    EXPECT_FALSE(Log.Has("close request"));
}

TEST_F(MainFormTest, SettingsFillTheFieldsAndTheWindow) {
    ASSERT_TRUE(Create({u"AppTheme=Carbon", u"AppTitle=Field Guide", u"UseTrayIcon=1",
                        u"RootDirName=site", u"AppEscapeClose=1", u"IndexPage=site/a b%20.html",
                        u"ExtractFileExts=pdf", u"ExecuteFileExts=", u"AppWindowWidth=1024",
                        u"AppWindowHeight=700", u"HideJsErrors=0", u"AllowCopyText=1"}));
    EXPECT_EQ(View.Theme, u"Carbon");
    EXPECT_EQ(Form->FAppTheme, u"Carbon");
    EXPECT_EQ(Form->FAppTitle, u"Field Guide");
    EXPECT_EQ(View.Caption, u"Field Guide");
    EXPECT_EQ(Form->Caption(), u"Field Guide");
    EXPECT_EQ(View.TrayHint, u"Field Guide");
    EXPECT_TRUE(View.TrayVisible);
    EXPECT_EQ(Form->FAppRootDir, u"site");
    EXPECT_TRUE(Form->FEscapeClose);
    // The address is taken as written: nothing encoded or checked.
    EXPECT_EQ(Form->FIndexFile, u"qmp://site/a b%20.html");
    EXPECT_EQ(View.BrowserUrl, u"qmp://site/a b%20.html");
    EXPECT_EQ(Form->FExtractExts, u"pdf");
    // An empty ExecuteFileExts clears the list rather than keeping the default "exe".
    EXPECT_EQ(Form->FExecuteExts, u"");
    EXPECT_EQ(View.Width, 1024);
    EXPECT_EQ(View.Height, 700);
    EXPECT_FALSE(Form->HideJavaScriptError);
    EXPECT_TRUE(Form->AllowUserCopyText);
}

// Creation applies the style, asks for the password, sets the tray icon, then the caption, and
// creates the browser last; the prompt gets the password and the title as its caption.
TEST_F(MainFormTest, CreationStepsRunInOrder) {
    ASSERT_TRUE(Create({u"AppPassword=secret", u"AppTitle=T"}));
    EXPECT_EQ(Log.Events,
              (std::vector<std::string>{"style", "prompt", "tray", "caption", "browser"}));
    EXPECT_EQ(View.PromptPassword, u"secret");
    EXPECT_EQ(View.PromptCaption, u"T");
}

// A refused prompt makes FormCreate return false before anything that follows it: no tray icon, no
// browser, and the caption left as it was.
TEST_F(MainFormTest, CancelledPasswordPromptStopsCreation) {
    View.PasswordAnswer = false;
    EXPECT_FALSE(Create({u"AppPassword=secret", u"UseTrayIcon=1", u"AppTitle=Locked"}));
    EXPECT_TRUE(Log.Has("prompt"));
    EXPECT_FALSE(Log.Has("browser"));
    EXPECT_FALSE(Log.Has("tray"));
    EXPECT_FALSE(View.TrayVisible);
    EXPECT_EQ(View.Caption, u"stored caption");
}

// One size rule: its settings keys, the width and height the view must get, and the limits that
// must end in force.
struct TSizeCase {
    const char* Name;
    std::vector<std::u16string> Keys;
    int Width, Height;
    TSizeConstraints Limits;
};

// Inherits the fixture, so each case builds a fresh form over its own keys.
class MainFormSizeTest : public MainFormTest, public ::testing::WithParamInterface<TSizeCase> {};

TEST_P(MainFormSizeTest, LimitsFollowTheRules) {
    const auto& c = GetParam();
    ASSERT_TRUE(Create(c.Keys));
    EXPECT_EQ(View.Width, c.Width);
    EXPECT_EQ(View.Height, c.Height);
    EXPECT_EQ(View.Limits, c.Limits);
    // The form's own constraints match what it gave the view.
    EXPECT_EQ(Form->Constraints(), c.Limits);
    // The stored minimums are in force before the size is set.
    ASSERT_FALSE(View.LimitHistory.empty());
    EXPECT_EQ(View.LimitHistory.front(), (TSizeConstraints{300, 0, 200, 0}));
}

// Traced: 100 by 50 with minimums 50 and 40 becomes 300 by 200, the stored minimums in force when
// the size is set, though the final limits are 50 and 40. A maximum width of 250 below the minimum
// 300 lowers the minimum to 250 and clamps 800 to 250. Minimum 1000 grows 800 to 1000; a maximum
// 900 after it wins, lowering the minimum to 900 too. Zero, negative and non-numeric values keep
// defaults. AppWindowStyle=1 reads no limits, yet the width 100 is still raised to 300.
INSTANTIATE_TEST_SUITE_P(
    Rules, MainFormSizeTest,
    ::testing::Values(
        TSizeCase{"SmallSizeMeetsStoredMinimums",
                  {u"AppWindowWidth=100", u"AppWindowHeight=50", u"AppWindowMinWidth=50",
                   u"AppWindowMinHeight=40"},
                  300,
                  200,
                  {50, 0, 40, 0}},
        TSizeCase{"MaximumBelowMinimumLowersIt",
                  {u"AppWindowMaxWidth=250"},
                  250,
                  600,
                  {250, 250, 200, 0}},
        TSizeCase{"EachLimitByItsOwnValue",
                  {u"AppWindowMaxHeight=500", u"AppWindowMaxWidth=0"},
                  800,
                  500,
                  {300, 0, 200, 500}},
        TSizeCase{"MinimumGrowsTheWindow",
                  {u"AppWindowMinWidth=1000", u"AppWindowMinHeight=650"},
                  1000,
                  650,
                  {1000, 0, 650, 0}},
        TSizeCase{"MaximumAfterALargerMinimumWins",
                  {u"AppWindowMinWidth=1000", u"AppWindowMaxWidth=900"},
                  900,
                  600,
                  {900, 900, 200, 0}},
        TSizeCase{"ZeroAndNegativeLimitsAreIgnored",
                  {u"AppWindowMinWidth=0", u"AppWindowMaxWidth=-5", u"AppWindowMinHeight=-1",
                   u"AppWindowMaxHeight=0", u"AppWindowWidth=640", u"AppWindowHeight=480"},
                  640,
                  480,
                  {300, 0, 200, 0}},
        TSizeCase{
            "NotANumberKeepsTheDefault", {u"AppWindowWidth=wide"}, 800, 600, {300, 0, 200, 0}},
        TSizeCase{"BorderlessMaximisedReadsNoLimits",
                  {u"AppWindowStyle=1", u"AppWindowMaxWidth=250", u"AppWindowWidth=100"},
                  300,
                  600,
                  {300, 0, 200, 0}}),
    [](const auto& testCase) { return std::string(testCase.param.Name); });

// AppBorderStyle 0 to 5 map to the six styles in order; out-of-range values such as 7 and -1 fall
// back to Sizeable.
TEST_F(MainFormTest, BorderStylesMapFromTheSetting) {
    const std::vector<std::pair<std::u16string, TFormBorderStyle>> cases{
        {u"0", TFormBorderStyle::None},       {u"1", TFormBorderStyle::Single},
        {u"2", TFormBorderStyle::Sizeable},   {u"3", TFormBorderStyle::Dialog},
        {u"4", TFormBorderStyle::ToolWindow}, {u"5", TFormBorderStyle::SizeToolWin},
        {u"7", TFormBorderStyle::Sizeable},   {u"-1", TFormBorderStyle::Sizeable},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(Shared::Utf16ToUtf8(value));
        // Cleared before each Create so a style left by the previous round cannot pass the check.
        View.Border.reset();
        ASSERT_TRUE(Create({u"AppBorderStyle=" + value}));
        EXPECT_EQ(View.Border, expected);
        EXPECT_FALSE(View.MaximizedBorderless);
    }
}

// AppWindowOrder=1 makes the form ask the view to keep the window above others.
TEST_F(MainFormTest, WindowOrderOneKeepsTheWindowAbove) {
    ASSERT_TRUE(Create({u"AppWindowOrder=1"}));
    EXPECT_TRUE(View.KeepAbove);
}

// AppWindowStyle=1 maximises without a border, and then neither the order nor the border setting
// reaches the view.
TEST_F(MainFormTest, BorderlessMaximisedIgnoresOrderAndBorder) {
    ASSERT_TRUE(Create({u"AppWindowStyle=1", u"AppWindowOrder=1", u"AppBorderStyle=3"}));
    EXPECT_TRUE(View.MaximizedBorderless);
    EXPECT_FALSE(View.KeepAbove);
    EXPECT_FALSE(View.Border.has_value());
}

// Runs with escape closing off, then on; the log and the query count are reset because Create runs
// again each round.
TEST_F(MainFormTest, EscapeClosesOnlyWhenEnabled) {
    for (const bool enabled : {false, true}) {
        SCOPED_TRACE(enabled);
        Log.Events.clear();
        View.PageAsked = 0;
        ASSERT_TRUE(Create({enabled ? u"AppEscapeClose=1" : u"AppEscapeClose=0"}));
        // The page refuses at first, so escape can be seen asking the page without closing.
        View.PageAnswer = {TKind::Boolean, false};

        // Other keys never close, whichever way they come.
        for (const std::uint16_t other : {13, 32, 65, 0x1B00}) {
            // Each key must come back unchanged and no page query may happen, through either
            // handler.
            std::uint16_t key = other;
            EXPECT_FALSE(Form->FormKeyDown(key, 0));
            EXPECT_FALSE(Form->WebBrowserKeyDown(key, Runtime::ssCtrl));
            EXPECT_EQ(key, other);
        }
        EXPECT_EQ(View.PageAsked, 0);

        std::uint16_t key = Runtime::vkEscape;
        // With escape enabled, the form handler reports the key as taken and the close request
        // reaches the page once.
        EXPECT_EQ(Form->FormKeyDown(key, 0), enabled);
        EXPECT_EQ(View.PageAsked, enabled ? 1 : 0);
        // Modifiers are not looked at.
        EXPECT_EQ(Form->WebBrowserKeyDown(key, Runtime::ssShift | Runtime::ssAlt), enabled);
        EXPECT_EQ(View.PageAsked, enabled ? 2 : 0);
        EXPECT_FALSE(Form->Closed()) << "the page refused";

        // Now the page agrees, so the third escape closes the window through the view's Close.
        View.PageAnswer = {TKind::Boolean, true};
        EXPECT_EQ(Form->WebBrowserKeyDown(key, 0), enabled);
        EXPECT_EQ(Form->Closed(), enabled);
        EXPECT_EQ(Log.Has("window closed"), enabled);
    }
}

// A scripted page answer and whether the window may close on it.
struct TAnswerCase {
    const char* Name;
    TPageAnswer Answer;
    bool Closes;
};

class MainFormCloseTest : public MainFormTest, public ::testing::WithParamInterface<TAnswerCase> {};

// canClose starts true so a false result shows the form cleared it; the page is asked exactly once
// per query.
TEST_P(MainFormCloseTest, PageAnswerDecides) {
    ASSERT_TRUE(Create({}));
    View.PageAnswer = GetParam().Answer;
    bool canClose = true;
    Form->FormCloseQuery(canClose);
    EXPECT_EQ(canClose, GetParam().Closes);
    EXPECT_EQ(View.PageAsked, 1);
}

// Builds a Number answer; the boolean field stays false.
TPageAnswer Number(double value) {
    return {TKind::Number, false, value};
}
// Builds a Text answer carrying the page's string; the number field stays 0.
TPageAnswer Text(std::u16string text) {
    return {TKind::Text, false, 0, std::move(text)};
}

// The window closes on true, on exactly -1, and on text that reads as -1 once blanks are trimmed
// (" -1.0 "). It also closes when the answer gives no number: other text, empty text, "-1x" with a
// tail, an object, or a failed call. It stays open on false, on any other number (0, 1, -1.5, text
// "1"), on null or undefined, and when there is no document.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, MainFormCloseTest,
    ::testing::Values(
        TAnswerCase{"True", {TKind::Boolean, true}, true},
        TAnswerCase{"MinusOne", Number(-1), true}, TAnswerCase{"TextMinusOne", Text(u"-1"), true},
        TAnswerCase{"TextMinusOneWithBlanks", Text(u" -1.0 "), true},
        TAnswerCase{"False", {TKind::Boolean, false}, false}, TAnswerCase{"Zero", Number(0), false},
        TAnswerCase{"One", Number(1), false}, TAnswerCase{"MinusOneAndAHalf", Number(-1.5), false},
        TAnswerCase{"TextOtherNumber", Text(u"1"), false},
        TAnswerCase{"Null", {TKind::Null}, false},
        TAnswerCase{"Nothing", {TKind::Undefined}, false},
        TAnswerCase{"TextNoNumber", Text(u"yes"), true}, TAnswerCase{"EmptyText", Text(u""), true},
        TAnswerCase{"TextNumberWithTail", Text(u"-1x"), true},
        TAnswerCase{"ObjectNoNumber", {TKind::Object, false, 0, u"[object Object]"}, true},
        TAnswerCase{"MissingFunctionOrScriptError", {TKind::Failed}, true},
        TAnswerCase{"NoDocument", {TKind::NoDocument}, false}),
    [](const auto& testCase) { return std::string(testCase.param.Name); });

// An undefined answer keeps the window: the browser stays, the last sound is kept and the sound is
// not stopped.
TEST_F(MainFormTest, RefusedCloseKeepsEverythingAlive) {
    ASSERT_TRUE(Create({}));
    View.PageAnswer = {TKind::Undefined};
    EXPECT_FALSE(Form->CloseQuery());
    EXPECT_TRUE(View.BrowserAlive);
    EXPECT_NE(Form->FLastSound, nullptr);
    EXPECT_FALSE(Log.Has("stop sound"));
}

// On an allowed close the sound stops before the browser is freed, and both happen before the
// window is reported closed; afterwards the last sound is released.
TEST_F(MainFormTest, FormCloseStopsSoundThenFreesInOrder) {
    ASSERT_TRUE(Create({}));
    Log.Events.clear();
    View.PageAnswer = {TKind::Failed};
    // Form->Close goes through the view, as the first log entry shows, and the view calls
    // CloseQuery.
    Form->Close();
    EXPECT_EQ(Log.Events, (std::vector<std::string>{"close request", "ask page", "stop sound",
                                                    "free browser", "window closed"}));
    EXPECT_EQ(Form->FLastSound, nullptr);
    EXPECT_FALSE(View.BrowserAlive);
    EXPECT_TRUE(Form->Closed());

    // A closed window is not asked or freed again.
    Log.Events.clear();
    // Once closed, Close does not even reach the view, and CloseQuery answers true without logging
    // anything.
    Form->Close();
    EXPECT_TRUE(Form->CloseQuery());
    EXPECT_TRUE(Log.Events.empty());
}

// The view fires a second CloseQuery while the first is asking the page: that one returns false,
// the page is asked once, and the first still closes.
TEST_F(MainFormTest, CloseRequestWhileThePageIsAskedWaitsForTheFirst) {
    ASSERT_TRUE(Create({}));
    View.PageAnswer = {TKind::Boolean, true};
    View.CloseAgainWhileAsked = true;
    EXPECT_TRUE(Form->CloseQuery());
    EXPECT_EQ(View.PageAsked, 1);
    EXPECT_TRUE(Form->Closed());
}

TEST_F(MainFormTest, QmpSchemeIsRegisteredFromCreationToClose) {
    // Looks for a qmp entry in the shared protocol list, holding its lock while scanning.
    const auto registered = [] {
        std::lock_guard lock(*Shared::ProtocolLock);
        for (const auto& entry : *Shared::ProtocolList) {
            if (entry.Scheme == u"qmp") {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(Create({}));
    EXPECT_TRUE(registered());
    View.PageAnswer = {TKind::Boolean, false};
    // A refused close keeps the scheme registered; an allowed one removes it.
    EXPECT_FALSE(Form->CloseQuery());
    EXPECT_TRUE(registered()) << "a refused close keeps serving the page";
    View.PageAnswer = {TKind::Boolean, true};
    EXPECT_TRUE(Form->CloseQuery());
    EXPECT_FALSE(registered());
}

// Created with a tray icon; the log is cleared so only the clicks show. Each click flips
// FIsMinimized and hides or shows the window, starting from shown.
TEST_F(MainFormTest, TrayClickTogglesTheWindow) {
    ASSERT_TRUE(Create({u"UseTrayIcon=1"}));
    Log.Events.clear();
    Form->TrayIconClick();
    EXPECT_TRUE(Form->FIsMinimized);
    EXPECT_FALSE(View.Visible);
    Form->TrayIconClick();
    EXPECT_FALSE(Form->FIsMinimized);
    EXPECT_TRUE(View.Visible);
    Form->TrayIconClick();
    EXPECT_EQ(Log.Events, (std::vector<std::string>{"hide", "show", "hide"}));
}

// Destroying the form clears the active form pointer that creation set, before TearDown does.
TEST_F(MainFormTest, DestroyedFormIsNoLongerActive) {
    ASSERT_TRUE(Create({}));
    ASSERT_EQ(Shared::ActiveMainForm, Form.get());
    Form.reset();
    EXPECT_EQ(Shared::ActiveMainForm, nullptr);
}

// The title is the last path segment up to its first dot, first character as written and the rest
// lowered: "FieldGuide.bin" gives "Fieldguide", "sample-Book" gives "sample-book", a dot in a
// directory name is ignored, non-ASCII letters are lowered too, and a name starting with a dot or
// an empty path gives an empty title.
TEST(ApplicationTitleTest, FileNameUpToFirstDotWithTheRestLowered) {
    const std::vector<std::pair<std::u16string, std::u16string>> cases{
        {u"/opt/books/FieldGuide.bin", u"Fieldguide"},
        {u"/opt/books/sample-Book", u"sample-book"},
        {u"/a.b/MY.BOOK.run", u"My"},
        {u"ÉCOLE", u"École"},
        {u"/x/.hidden", u""},
        {u"", u""},
    };
    for (const auto& [path, title] : cases) {
        EXPECT_EQ(Runtime::ApplicationTitle(path), title) << Shared::Utf16ToUtf8(path);
    }
}

} // namespace

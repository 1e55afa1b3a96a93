/*
 * Tests how a browser window keeps track of who closed it, how the navigation check hands
 * addresses to the main window's download hook, how percent-escaped UTF-8 in addresses is decoded,
 * and what script error reports contain. TNavigationMainForm logs each address the hook sees and
 * then keeps, cancels or throws one of two exception kinds. This shows how BeforeNavigate turns
 * each answer into a cancel flag and an optional error text. Every close test starts from a fresh
 * TBrowserCloseState and runs it through a short sequence of user and script closes.
 */
#include "shared/BrowserForm.h"
#include "shared/GlobalMainForm.h"
#include "shared/Text.h"

#include "BridgeDoubles.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Quillmark::Shared;

namespace {

// A main window whose download hook answers, throws or records as a test asks.
class TNavigationMainForm : public Quillmark::Tests::TInertMainForm {
public:
    // Keep makes the hook return false, Cancel true, and the two Throw values raise a script error
    // or a std::runtime_error whose text BeforeNavigate must hand back as the error.
    enum class TAnswer { Keep, Cancel, ThrowScriptError, ThrowOther } Answer = TAnswer::Keep;
    std::vector<std::u16string> Urls;

    bool HandleDownloableFiles(std::u16string_view url) override {
        // The address is logged before any answer, so a test can check that the hook was reached
        // even when it throws.
        Urls.emplace_back(url);
        switch (Answer) {
        case TAnswer::Cancel:
            return true;
        case TAnswer::ThrowScriptError:
            // The expected error in the answers test repeats this text, non-ASCII letter included,
            // so it must come through unchanged.
            throw EScriptError(u"File \"a.zip\" can't be saved. \u00c9chec");
        case TAnswer::ThrowOther:
            throw std::runtime_error("disk full");
        case TAnswer::Keep:
            break;
        }
        return false;
    }
};

} // namespace

TEST(BrowserCloseStateTest, UserCloseDestroysTheControl) {
    TBrowserCloseState state;
    EXPECT_TRUE(state.FormClose());
    EXPECT_TRUE(state.HasBeenClosed());
    EXPECT_FALSE(state.ClosedByScript());
}

// WindowClosing(true) is a script asking to close this window. The first request closes it; once
// the state counts as closed, any later request gets Ignore.
TEST(BrowserCloseStateTest, ScriptClosesItsWindowOnceAndTheSecondRequestIsIgnored) {
    TBrowserCloseState state;
    EXPECT_EQ(state.WindowClosing(true), TScriptCloseAction::CloseThisWindow);
    EXPECT_TRUE(state.ClosedByScript());
    // The close that follows leaves the control to the engine.
    EXPECT_FALSE(state.FormClose());
    EXPECT_TRUE(state.HasBeenClosed());
    EXPECT_EQ(state.WindowClosing(true), TScriptCloseAction::Ignore);
}

// Once the user has closed the window, a script close is ignored and the close is not counted as
// the script's.
TEST(BrowserCloseStateTest, ScriptCloseOfAWindowTheUserClosedIsIgnored) {
    TBrowserCloseState state;
    EXPECT_TRUE(state.FormClose());
    EXPECT_EQ(state.WindowClosing(true), TScriptCloseAction::Ignore);
    EXPECT_FALSE(state.ClosedByScript());
}

// With false, WindowClosing asks for the main window to close every time and changes neither flag,
// so repeated requests get the same answer.
TEST(BrowserCloseStateTest, MainViewAsksTheMainWindowAndKeepsItsFlags) {
    TBrowserCloseState state;
    EXPECT_EQ(state.WindowClosing(false), TScriptCloseAction::CloseMainWindow);
    EXPECT_EQ(state.WindowClosing(false), TScriptCloseAction::CloseMainWindow);
    EXPECT_FALSE(state.HasBeenClosed());
    EXPECT_FALSE(state.ClosedByScript());
}

// Each case uses a fresh form. With true as the third argument, the hook is reached once with the
// address unchanged. A non-script exception's what() text becomes the error just as a script
// error's message does, and neither throw cancels the navigation.
TEST(BeforeNavigateTest, AnswersOfTheDownloadHook) {
    using TAnswer = TNavigationMainForm::TAnswer;
    struct TCase {
        TAnswer Answer;
        bool Cancel;
        std::optional<std::u16string> Error;
    };
    const TCase cases[] = {
        {TAnswer::Keep, false, std::nullopt},
        {TAnswer::Cancel, true, std::nullopt},
        {TAnswer::ThrowScriptError, false, u"File \"a.zip\" can't be saved. \u00c9chec"},
        {TAnswer::ThrowOther, false, u"disk full"},
    };
    for (const auto& c : cases) {
        TNavigationMainForm form;
        form.Answer = c.Answer;
        const auto decision = BeforeNavigate(&form, u"qmp://site/files/a.zip", true);
        EXPECT_EQ(decision.Cancel, c.Cancel);
        EXPECT_EQ(decision.Error, c.Error);
        ASSERT_EQ(form.Urls.size(), 1u);
        EXPECT_EQ(form.Urls[0], u"qmp://site/files/a.zip");
    }
}

// With no main window there is nothing to ask, so the navigation goes ahead with no error.
TEST(BeforeNavigateTest, NoMainWindowCancelsNothing) {
    const auto decision = BeforeNavigate(nullptr, u"qmp://site/a.zip", true);
    EXPECT_FALSE(decision.Cancel);
    EXPECT_FALSE(decision.Error);
}

// With false as the third argument, the hook is never called even though it is set to throw. Every
// qmp address is cancelled whatever its letter case or form, while http and empty addresses go
// ahead.
TEST(BeforeNavigateTest, StrangersReachNoDownloadAndNoQmpAddress) {
    const std::pair<std::u16string, bool> cases[] = {
        {u"qmp://site/files/setup.exe", true},
        {u"QMP://site/files/a.zip", true},
        {u"qmp:site/index.html", true},
        {u"http://example.test/next.html", false},
        {u"", false},
    };
    for (const auto& [url, cancel] : cases) {
        TNavigationMainForm form;
        form.Answer = TNavigationMainForm::TAnswer::ThrowOther;
        const auto decision = BeforeNavigate(&form, url, false);
        EXPECT_EQ(decision.Cancel, cancel) << Utf16ToUtf8(url);
        EXPECT_FALSE(decision.Error);
        EXPECT_TRUE(form.Urls.empty()) << Utf16ToUtf8(url);
    }
}

// Only escapes that together form a complete, well-formed UTF-8 sequence for a non-ASCII character
// are decoded, in either hex case. ASCII escapes and any cut, overlong, surrogate or lone
// continuation sequence stay exactly as written.
TEST(DecodeUtf8EscapesTest, Cases) {
    const std::pair<std::u16string, std::u16string> cases[] = {
        {u"//site/caf%C3%A9.html", u"//site/caf\u00e9.html"},
        {u"//site/%E6%97%A5%E6%9C%AC.htm", u"//site/\u65e5\u672c.htm"},
        {u"//site/%f0%9f%98%80", u"//site/\U0001F600"},
        // ASCII escapes are the page's own and stay for the request handler.
        {u"//site/a%20b%2Fc%25", u"//site/a%20b%2Fc%25"},
        // Not UTF-8: a lone continuation, a cut sequence, an overlong form, a surrogate.
        {u"//site/%A9x", u"//site/%A9x"},
        {u"//site/%C3", u"//site/%C3"},
        {u"//site/%C3%41", u"//site/%C3%41"},
        {u"//site/%C0%AF", u"//site/%C0%AF"},
        {u"//site/%ED%A0%80", u"//site/%ED%A0%80"},
        {u"//site/%E6%97", u"//site/%E6%97"},
        {u"%", u"%"},
        {u"%C", u"%C"},
        {u"", u""},
        {u"%C3%A9%C3%A9", u"\u00e9\u00e9"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(DecodeUtf8Escapes(in), out) << Utf16ToUtf8(in);
    }
}

// Checks only that the message, line, column and address each appear, not their order or the
// wording around them.
TEST(ScriptErrorTextTest, NamesMessageLineAndUrl) {
    const auto text =
        ScriptErrorText(u"ReferenceError: x is not defined", u"qmp://site/a.html", 7, 3);
    EXPECT_NE(text.find(u"ReferenceError: x is not defined"), std::u16string::npos);
    EXPECT_NE(text.find(u"Line: 7"), std::u16string::npos);
    EXPECT_NE(text.find(u"Char: 3"), std::u16string::npos);
    EXPECT_NE(text.find(u"qmp://site/a.html"), std::u16string::npos);
}

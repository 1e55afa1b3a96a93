/*
 * Tests the window helpers that need no window: the text of a script call to a page function, how
 * the engine's script result is read by the close logic, which key is swallowed, and how a page's
 * requested window features and later geometry changes become a placement. Each test walks a table
 * of inputs and compares the helper's result case by case.
 */
#include "runtime/BrowserWindow.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace Quillmark::Runtime;
using Quillmark::Shared::TScriptResult;
using TKind = TPageAnswer::TKind;

namespace {

TEST(BrowserWindowTest, OnlyIdentifiersAreCalled) {
    // In these cases, a name of ASCII letters, digits, '_' or '$' that does not start with a digit
    // is called with the argument. An empty name, a leading digit, a semicolon, a dot, a space or
    // a non-ASCII letter gives no script at all.
    const std::pair<std::u16string, std::optional<std::string>> cases[] = {
        {u"appCanClose", "appCanClose(0)"},
        {u"$_x9", "$_x9(0)"},
        {u"", std::nullopt},
        {u"9lives", std::nullopt},
        {u"alert(1);appCanClose", std::nullopt},
        {u"a.b", std::nullopt},
        {u"caf\u00e9", std::nullopt},
        {u"a b", std::nullopt},
    };
    for (const auto& [name, script] : cases) {
        EXPECT_EQ(ScriptCallText(name, 0), script);
    }
    // The argument is written in plain decimal with its sign, so -12 becomes "f(-12)".
    EXPECT_EQ(ScriptCallText(u"f", -12), "f(-12)");
}

TEST(BrowserWindowTest, TheEnginesResultAsTheCloseTableReadsIt) {
    struct TCase {
        TScriptResult Result;
        TKind Kind;
        bool MinusOne;
    };
    // AnswerIsMinusOne reads -1 from a true boolean, from the number -1, and from text that is -1
    // once the spaces around it are trimmed. A missing document is a NoDocument answer and never
    // counts as -1.
    const TCase cases[] = {
        {TScriptResult::None(), TKind::NoDocument, false},
        {TScriptResult::Bool(true), TKind::Boolean, true},
        {TScriptResult::Bool(false), TKind::Boolean, false},
        {TScriptResult::Number(-1), TKind::Number, true},
        {TScriptResult::Number(0), TKind::Number, false},
        {TScriptResult::Text(u" -1 "), TKind::Text, true},
        {TScriptResult::Text(u"1"), TKind::Text, false},
    };
    for (const auto& c : cases) {
        const auto answer = PageAnswerOf(c.Result);
        EXPECT_EQ(answer.Kind, c.Kind);
        EXPECT_EQ(AnswerIsMinusOne(answer), c.MinusOne);
    }
    // A failed call keeps its own kind, and asking it for -1 throws EVariantCompare rather than
    // answering false.
    const auto failed = PageAnswerOf(TScriptResult::Failed(u"appCanClose is not defined"));
    EXPECT_EQ(failed.Kind, TKind::Failed);
    EXPECT_THROW(AnswerIsMinusOne(failed), EVariantCompare);
}

TEST(BrowserWindowTest, CtrlYAloneIsSwallowed) {
    // Only Ctrl+Y with no other shift state is swallowed. Adding Shift, dropping Ctrl or pressing
    // another key lets the key through.
    EXPECT_TRUE(IsSwallowedKey('Y', ssCtrl));
    EXPECT_FALSE(IsSwallowedKey('Y', ssCtrl | ssShift));
    EXPECT_FALSE(IsSwallowedKey('Y', 0));
    EXPECT_FALSE(IsSwallowedKey('Z', ssCtrl));
    EXPECT_FALSE(IsSwallowedKey(vkEscape, 0));
}

TEST(BrowserWindowTest, ANewWindowTakesThePagesFeatures) {
    struct TCase {
        const char* What;
        TWindowFeatures Features;
        TPageWindowPlacement Placement;
    };
    // A size is taken only when both sides are nonzero, and a place when either coordinate is. A
    // page that asks for no resizing gets false in the third field and the Dialog kind.
    const TCase cases[] = {
        {"no features", {0, 0, 0, 0, true}, {}},
        {"size and place", {40, 30, 500, 400, true}, {TClientSize{500, 400}, TPoint{40, 30}}},
        {"one side only is no size", {0, 0, 500, 0, true}, {}},
        {"a place on one axis", {0, 25, 0, 0, true}, {std::nullopt, TPoint{0, 25}}},
        {"not resizable",
         {0, 0, 300, 200, false},
         {TClientSize{300, 200}, std::nullopt, false, TWindowKind::Dialog}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NewWindowPlacement(c.Features), c.Placement) << c.What;
    }
    EXPECT_EQ(kNewWindowClientSize, (TClientSize{411, 302}));
}

TEST(BrowserWindowTest, OnlyAPagesOwnWindowFollowsItsMoves) {
    // When the page does not own its window, a geometry change gives no move at all.
    EXPECT_FALSE(GeometryChangePlacement({10, 20, 640, 480, true}, false));
    EXPECT_EQ(GeometryChangePlacement({10, 20, 640, 480, true}, true),
              (TPageWindowMove{TClientSize{640, 480}, TPoint{10, 20}}));
    // moveTo(0, 0) moves; a size with a side of 0 keeps the size.
    EXPECT_EQ(GeometryChangePlacement({0, 0, 0, 480, true}, true),
              (TPageWindowMove{std::nullopt, TPoint{0, 0}}));
}

} // namespace

// The script that takes Alt+Left and Alt+Right through the history, run in JavaScriptCore with a
// stand-in window: no display, no web page.
#include "shared/Resources.h"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <string>

namespace {

// A window that records listeners, timers and history steps; press() sends a key through the
// listeners in the order the engine does: the script's listener first, since it was added
// before any of the page's, then the page's, which may cancel the key.
constexpr const char* kStandIn = R"(
var listeners = [], timers = [], steps = [];
var window = { addEventListener: function (type, listener, capture) {
    listeners.push({ type: type, listener: listener, capture: capture === true }); } };
function setTimeout(callback) { timers.push(callback); }
var history = { back: function () { steps.push("back"); },
                forward: function () { steps.push("forward"); } };
function press(init, pageCancels) {
    var event = { isTrusted: true, altKey: false, ctrlKey: false, shiftKey: false,
                  metaKey: false, key: "", defaultPrevented: false };
    for (var name in init) { event[name] = init[name]; }
    listeners.forEach(function (l) { if (l.type === "keydown") { l.listener(event); } });
    if (pageCancels) { event.defaultPrevented = true; }
    if (steps.length) { return "stepped while the page still had the key"; }
    var due = timers; timers = [];
    due.forEach(function (callback) { callback(); });
    var taken = steps.join(","); steps = [];
    return taken;
}
)";

class HistoryScriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto bytes = Quillmark::Shared::FindResource("page/history.js");
        ASSERT_TRUE(bytes);
        Context = jsc_context_new();
        Run(kStandIn);
        Run(std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    }
    void TearDown() override {
        if (Context) {
            g_object_unref(Context);
        }
    }

    std::string Run(const std::string& code) {
        JSCValue* value = jsc_context_evaluate(Context, code.c_str(), -1);
        if (JSCException* exception = jsc_context_get_exception(Context)) {
            ADD_FAILURE() << jsc_exception_get_message(exception);
            jsc_context_clear_exception(Context);
        }
        char* text = jsc_value_to_string(value);
        std::string result = text ? text : "";
        g_free(text);
        g_object_unref(value);
        return result;
    }

    JSCContext* Context = nullptr;
};

TEST_F(HistoryScriptTest, ListensToKeysAtTheWindowBeforeThePage) {
    EXPECT_EQ(Run("listeners.length + ' ' + listeners[0].type + ' ' + listeners[0].capture"),
              "1 keydown true");
}

TEST_F(HistoryScriptTest, StepsOnlyOnKeysThePageLeftAlone) {
    const struct {
        const char* Event;
        bool PageCancels;
        const char* Steps;
    } cases[] = {
        {R"({key: "ArrowLeft", altKey: true})", false, "back"},
        {R"({key: "ArrowRight", altKey: true})", false, "forward"},
        // The page's answer counts, also when its listener ran after the script's.
        {R"({key: "ArrowLeft", altKey: true})", true, ""},
        {R"({key: "ArrowRight", altKey: true})", true, ""},
        // Keys a page makes up itself do nothing the page could not do.
        {R"({key: "ArrowLeft", altKey: true, isTrusted: false})", false, ""},
        // Other modifiers, other keys: the page's and the engine's.
        {R"({key: "ArrowLeft"})", false, ""},
        {R"({key: "ArrowRight"})", false, ""},
        {R"({key: "ArrowLeft", altKey: true, shiftKey: true})", false, ""},
        {R"({key: "ArrowLeft", altKey: true, ctrlKey: true})", false, ""},
        {R"({key: "ArrowRight", altKey: true, metaKey: true})", false, ""},
        {R"({key: "ArrowUp", altKey: true})", false, ""},
        {R"({key: "Home", altKey: true})", false, ""},
        // BackSpace goes through the host's route for keys the engine hands back.
        {R"({key: "Backspace"})", false, ""},
        {R"({key: "Escape"})", false, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            Run(std::string("press(") + c.Event + ", " + (c.PageCancels ? "true" : "false") + ")"),
            c.Steps)
            << c.Event << (c.PageCancels ? " cancelled" : "");
    }
}

TEST_F(HistoryScriptTest, EveryPressStepsOnce) {
    EXPECT_EQ(Run(R"(press({key: "ArrowLeft", altKey: true, repeat: true}, false) + "/" +
                     press({key: "ArrowLeft", altKey: true, repeat: true}, false))"),
              "back/back");
}

} // namespace

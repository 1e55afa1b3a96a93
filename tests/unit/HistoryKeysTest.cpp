#include "runtime/HistoryKeys.h"

#include "shared/BrowserForm.h"

#include <gtest/gtest.h>

using namespace Quillmark;
using Runtime::THistoryStep;
using Shared::ssAlt;
using Shared::ssCtrl;
using Shared::ssShift;

namespace {

TEST(HistoryKeysTest, KeysThatStepThroughTheHistory) {
    const struct {
        std::uint16_t Key;
        unsigned Shift;
        THistoryStep Step;
    } cases[] = {
        {0x08, 0, THistoryStep::Back},
        {0x08, ssShift, THistoryStep::Forward},
        {0xA6, 0, THistoryStep::Back},
        {0xA7, 0, THistoryStep::Forward},
        // Alt+Left and Alt+Right belong to the page's script: stepping here too would step twice
        // when the engine hands one back.
        {0x25, ssAlt, THistoryStep::None},
        {0x27, ssAlt, THistoryStep::None},
        {0x25, 0, THistoryStep::None},
        // Other modifiers keep the keys for the page and the window.
        {0x08, ssCtrl, THistoryStep::None},
        {0x08, ssAlt, THistoryStep::None},
        {0x08, ssCtrl | ssShift, THistoryStep::None},
        // Escape, Ctrl+Y and the rest are not this rule's.
        {0x1B, 0, THistoryStep::None},
        {'Y', ssCtrl, THistoryStep::None},
        {0x26, ssAlt, THistoryStep::None},
        {0x24, ssAlt, THistoryStep::None},
        {0, 0, THistoryStep::None},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Runtime::HistoryStepOfKey(c.Key, c.Shift), c.Step)
            << "key " << c.Key << " shift " << c.Shift;
    }
}

TEST(HistoryKeysTest, TheMousesBackAndForwardButtons) {
    EXPECT_EQ(Runtime::HistoryStepOfButton(8), THistoryStep::Back);
    EXPECT_EQ(Runtime::HistoryStepOfButton(9), THistoryStep::Forward);
    for (const unsigned button : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 10u}) {
        EXPECT_EQ(Runtime::HistoryStepOfButton(button), THistoryStep::None) << button;
    }
}

} // namespace

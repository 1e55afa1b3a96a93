/*
 * Maps a Windows virtual-key code with its shift set, or a mouse button number, to a step back or
 * forward through history, and to None for anything else.
 */
#include "runtime/HistoryKeys.h"

#include "shared/BrowserForm.h"

namespace Quillmark::Runtime {

namespace {

constexpr std::uint16_t kBack = 0x08;
constexpr std::uint16_t kBrowserBack = 0xA6;
constexpr std::uint16_t kBrowserForward = 0xA7;

} // namespace

THistoryStep HistoryStepOfKey(std::uint16_t virtualKey, unsigned shift) {
    using Shared::ssShift;
    switch (virtualKey) {
    case kBack:
        // The shift set is compared whole: Shift alone steps forward, while Ctrl+Shift or Alt
        // gives None.
        return shift == 0         ? THistoryStep::Back
               : shift == ssShift ? THistoryStep::Forward
                                  : THistoryStep::None;
    case kBrowserBack:
        return shift == 0 ? THistoryStep::Back : THistoryStep::None;
    case kBrowserForward:
        return shift == 0 ? THistoryStep::Forward : THistoryStep::None;
    default:
        return THistoryStep::None;
    }
}

THistoryStep HistoryStepOfButton(unsigned button) {
    return button == 8   ? THistoryStep::Back
           : button == 9 ? THistoryStep::Forward
                         : THistoryStep::None;
}

} // namespace Quillmark::Runtime

// Alt+Left goes back and Alt+Right forward in the window's history, as in the engine that books
// were written for, unless the page cancels the key. The engine here claims arrow keys for its
// own default whether or not the page cancelled them, so the page's answer is read here, once
// the key has passed all of the page's listeners. Injected into every document of every window
// in a script world of its own: pages can neither see nor call it, and it only steps through the
// history of the document's own window, as the page's own script may.
(function (target, later, history) {
    "use strict";
    function stepOf(event) {
        if (!event.isTrusted || !event.altKey || event.ctrlKey || event.shiftKey ||
            event.metaKey) {
            return 0;
        }
        return event.key === "ArrowLeft" ? -1 : event.key === "ArrowRight" ? 1 : 0;
    }
    // Capture at the window, added before any script of the page: it sees every key first,
    // also one whose further way the page stops.
    target.addEventListener("keydown", function (event) {
        var step = stepOf(event);
        if (step === 0) {
            return;
        }
        later(function () {
            if (event.defaultPrevented) {
                return;
            }
            if (step < 0) {
                history.back();
            } else {
                history.forward();
            }
        }, 0);
    }, true);
})(window, setTimeout, history);

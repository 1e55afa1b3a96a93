#!/bin/sh
# The tray icon in a real system tray (trayer) under Xvfb and openbox: shown only when the settings
# ask for it, the title as its tooltip, a click hides the window and the next shows it again (also
# restored and in front after a minimise from the title bar), and it goes with the program.
set -u
BUILD=$1
NEEDED=trayer
. "$(dirname "$0")/lib/harness.sh"

# A tray 200 pixels wide at the top right; icons embed as children of its panel window.
trayer --edge top --align right --widthtype pixel --width 200 --height 32 --SetDockType true \
    > /dev/null 2>&1 &
EXTRA_PIDS=$!
panel() { xwininfo -root -tree 2> /dev/null | awk '$2 == "\"panel\":" && /"trayer"/ { print $1; exit }'; }
wait_for eval '[ -n "$(panel)" ]' || { fail "trayer shows no panel"; conclude; }
PANEL=$(panel)
# icons: the number of programs' windows embedded in the tray (trayer's own have no class).
icon_windows() { xwininfo -tree -id "$PANEL" 2> /dev/null | awk '/^ +0x/ && /\("/ { print $1 }'; }
icons() { icon_windows | wc -l | tr -d ' '; }
icons_are() { [ "$(icons)" = "$1" ]; }
viewable() { xwininfo -id "$1" 2> /dev/null | grep -q "IsViewable"; }
hidden() { ! viewable "$1"; }

make_program() { # NAME USE-TRAY-ICON
    dir=$WORK/$1
    mkdir -p "$dir/pub/site"
    printf '[Quillmark]\nAppTitle=%s\nRootDirName=site\nIndexPage=site/index.html\nUseTrayIcon=%s\n' \
        "$1" "$2" > "$dir/pub/qm-config"
    printf '<!DOCTYPE html><body style="background:#dde8f0"><h1>%s</h1></body>\n' "$1" \
        > "$dir/pub/site/index.html"
    "$PACK" build "$dir/pub" -o "$dir/book" > /dev/null || fail "packing $1"
}

# Without UseTrayIcon the tray stays empty while the window is up.
make_program "No tray book" 0
"$WORK/No tray book/book" > "$WORK/plain.log" 2>&1 &
PLAIN=$!
if wait_for eval '[ -n "$(window_named "No tray book")" ]'; then
    sleep 1
    icons_are 0 && ok "no tray icon without UseTrayIcon" || fail "tray icons without UseTrayIcon: $(icons)"
else
    fail "the window without a tray icon did not appear"
fi
kill $PLAIN 2> /dev/null
wait $PLAIN 2> /dev/null

make_program "Tray book" 1
"$WORK/Tray book/book" > "$WORK/tray.log" 2>&1 &
BOOK=$!
WID=
wait_for eval 'WID=$(window_named "Tray book"); [ -n "$WID" ]' ||
    { fail "the window did not appear"; conclude; }
if wait_for icons_are 1; then
    ok "the tray icon is shown"
else
    fail "tray icons: $(icons)"
    conclude
fi
ICON=$(icon_windows | head -1)
eval "$(xdotool getwindowgeometry --shell "$ICON")"
CX=$((X + WIDTH / 2))
CY=$((Y + HEIGHT / 2))

# Resting on the icon shows the title in a tooltip.
xdotool mousemove "$CX" "$CY"
tooltip() {
    for w in $(xdotool search --onlyvisible --class "book" 2> /dev/null); do
        xprop -id "$w" _NET_WM_WINDOW_TYPE 2> /dev/null | grep -q TOOLTIP && echo "$w" && return 0
    done
    return 1
}
if wait_for tooltip > /dev/null; then
    ok "resting on the icon shows a tooltip"
    import -window root "$SHOTS/tray-tooltip.png"
else
    fail "no tooltip over the tray icon"
fi

xdotool mousemove "$CX" "$CY" click 1
wait_for hidden "$WID" && ok "a click on the icon hides the window" || fail "the window stayed up"
xdotool mousemove "$CX" "$CY" click 1
wait_for viewable "$WID" && ok "the next click shows it again" || fail "the window stayed hidden"

# Minimised from its title bar, the window keeps the toggle: the first click hides it, the next
# brings it back restored and in front.
iconic() { xprop -id "$WID" WM_STATE 2> /dev/null | grep -q 'window state: Iconic'; }
restored() {
    viewable "$WID" && xprop -id "$WID" WM_STATE 2> /dev/null | grep -q 'window state: Normal' &&
        ! xprop -id "$WID" _NET_WM_STATE | grep -q _NET_WM_STATE_HIDDEN
}
xdotool windowminimize --sync "$WID" > /dev/null 2>&1
wait_for iconic && ok "the title bar minimises the window" || fail "the window did not minimise"
xdotool mousemove "$CX" "$CY" click 1
wait_for eval 'hidden "$WID" && ! iconic' && ok "after a minimise the first click hides the window" ||
    fail "after a minimise the first click did not hide the window"
xdotool mousemove "$CX" "$CY" click 1
if wait_for restored; then
    ok "the next click restores it from the minimised state"
    import -window root "$SHOTS/tray-restored.png" 2> /dev/null
else
    fail "the window stayed minimised ($(xprop -id "$WID" WM_STATE _NET_WM_STATE | tr '\n' ' '))"
fi
wait_for eval '[ "$(xdotool getactivewindow 2> /dev/null)" = "$WID" ]' &&
    ok "the restored window is in front" || fail "the restored window is not the active one"

close_window "$WID"
wait_for gone "$BOOK" && ok "the program ends on a close request" || { fail "the program did not end"; kill $BOOK; }
wait_for icons_are 0 && ok "the icon goes with the program" || fail "tray icons after the end: $(icons)"

conclude

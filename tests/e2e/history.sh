#!/bin/sh
# The way back: BackSpace and Shift+BackSpace outside text fields, and the mouse's back and
# forward buttons step through a window's history, in the main window and in a window that a
# page opened; a page that cancels the key keeps it, and a text field keeps its BackSpace.
set -u
BUILD=$1
. "$(dirname "$0")/lib/harness.sh"

PUB=$WORK/history/pub
mkdir -p "$PUB/site"
printf '[Quillmark]\nAppTitle=History\nRootDirName=site\nIndexPage=site/one.html\nAppWindowWidth=800\nAppWindowHeight=600\n' \
    > "$PUB/qm-config"
# Each page notes that it is shown (also from the engine's back-forward cache); its link fills
# the top; "three" cancels BackSpace; "one" opens a window.
make_page() { # NAME NEXT EXTRA-SCRIPT
    cat > "$PUB/site/$1.html" << EOF2
<!DOCTYPE html><html><body style="margin:0">
<a href="$2.html" style="display:block;height:150px;background:#cde">$1: next is $2</a>
<input id="field" value="abcdef" style="position:absolute;left:10px;top:300px;width:300px">
<script>
addEventListener('pageshow', function () { window.external.appWriteFile('shown.txt', '$1'); });
$3
</script></body></html>
EOF2
}
make_page one two "addEventListener('keydown', function (e) { if (e.key === 'o') window.open('one.html', '_blank', 'width=500,height=400'); });"
make_page two three ""
make_page three one "addEventListener('keydown', function (e) { if (e.key === 'Backspace') e.preventDefault(); });"
"$PACK" build "$PUB" -o "$WORK/history/history" --runtime "$RUNTIME" > /dev/null 2>&1 || fail "packing"

shown() { [ "$(sed '1s/^\xEF\xBB\xBF//' "$WORK/history/shown.txt" 2> /dev/null | tr -d '\r\n')" = "$1" ]; }
expect() { # PAGE WHAT
    want=$1
    if wait_for eval 'shown "$want"'; then ok "$2"; else fail "$2: shows $(cat "$WORK/history/shown.txt")"; fi
}
# The page stays: nothing else is shown within two seconds.
stays() { # PAGE WHAT
    sleep 2
    shown "$1" && ok "$2" || fail "$2: shows $(cat "$WORK/history/shown.txt")"
}
key() { xdotool windowactivate --sync "$W" key --clearmodifiers "$1" > /dev/null 2>&1; }
click() { # BUTTON X Y
    xdotool windowactivate --sync "$W" mousemove --window "$W" "$2" "$3" click "$1" > /dev/null 2>&1
}
body() { click 1 600 450; } # the page's body gets the focus, no field

launch history
if wait_for eval 'shown one'; then
    W=$(xdotool search --sync --onlyvisible --pid $PID 2> /dev/null | head -n 1)
    sleep 1
    click 1 50 50; expect two "a link leads on"
    click 1 50 50; expect three "and on"
    body; key BackSpace; stays three "a page that cancels BackSpace keeps it"
    click 8 600 450; expect two "the mouse's back button goes back"
    body; key BackSpace; expect one "BackSpace goes back"
    click 9 600 450; expect two "the mouse's forward button goes forward"
    body; key shift+BackSpace; expect three "Shift+BackSpace goes forward"
    click 8 600 450; expect two "back again"
    click 1 100 310; key End; key BackSpace; stays two "BackSpace in a text field edits the field"
    key Escape
    import -window "$W" "$SHOTS/history-main.png" 2> /dev/null

    # A window that a page opened.
    click 8 600 450; expect one "back to the first page"
    body; key o
    P=
    wait_for eval 'P=$(xdotool search --onlyvisible --name "^History\$" | grep -v "^$W\$" | head -n 1); [ -n "$P" ]'
    if [ -n "$P" ]; then
        MAIN=$W; W=$P
        sleep 1
        click 1 50 50; expect two "the page's window follows its link"
        click 1 450 250; key BackSpace; expect one "BackSpace goes back in a page's window"
        click 9 450 250; expect two "the forward button in a page's window"
        click 8 450 250; expect one "the back button in a page's window"
        W=$MAIN
    else
        fail "no window opened"
    fi
else
    fail "the start page did not load ($(head -c 300 "$WORK/history/run.err"))"
fi
kill $PID 2> /dev/null
wait $PID 2> /dev/null
conclude

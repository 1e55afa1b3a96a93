#!/bin/sh
# The way back: Alt+Left and Alt+Right, BackSpace and Shift+BackSpace outside text fields, and the
# mouse's back and forward buttons step through a window's history, in the main window and in a
# window that a page opened; a page that cancels the key keeps it, and a text field keeps its
# BackSpace.
set -u
BUILD=$1
. "$(dirname "$0")/lib/harness.sh"

PUB=$WORK/history/pub
mkdir -p "$PUB/site"
printf '[Quillmark]\nAppTitle=History\nRootDirName=site\nIndexPage=site/one.html\nAppWindowWidth=800\nAppWindowHeight=600\n' \
    > "$PUB/qm-config"
# Each page notes that it is shown (also from the engine's back-forward cache) and what its field
# holds; its link fills the top; "three" cancels BackSpace and Alt+Left in a listener that the
# page adds after the program's; "one" opens a window.
make_page() { # NAME NEXT EXTRA-SCRIPT
    cat > "$PUB/site/$1.html" << EOF2
<!DOCTYPE html><html><body style="margin:0;font:24px sans-serif">
<a href="$2.html" style="display:block;height:150px;background:#cde">$1: next is $2</a>
<input id="field" value="abcdef" style="position:absolute;left:10px;top:300px;width:300px">
<script>
addEventListener('pageshow', function () { window.external.appWriteFile('shown.txt', '$1'); });
document.getElementById('field').addEventListener('input', function (e) {
    window.external.appWriteFile('field.txt', e.target.value);
});
$3
</script></body></html>
EOF2
}
make_page one two "addEventListener('keydown', function (e) { if (e.key === 'o') window.open('one.html', '_blank', 'width=500,height=400'); });"
make_page two three ""
make_page three one "addEventListener('keydown', function (e) {
    if (e.key === 'Backspace' || (e.altKey && e.key === 'ArrowLeft')) e.preventDefault();
});"
"$PACK" build "$PUB" -o "$WORK/history/history" --runtime "$RUNTIME" > /dev/null 2>&1 || fail "packing"

noted() { # FILE TEXT
    [ "$(sed '1s/^\xEF\xBB\xBF//' "$WORK/history/$1" 2> /dev/null | tr -d '\r\n')" = "$2" ]
}
shown() { noted shown.txt "$1"; }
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

# walk X Y: from page "one" of window $W through every way back and forward; X Y is a spot of the
# page's body, away from the link and the field.
walk() {
    click 1 50 50; expect two "$where: a link leads on"
    click 1 50 50; expect three "$where: and on"
    click 1 "$1" "$2"
    key BackSpace; stays three "$where: a page that cancels BackSpace keeps it"
    key alt+Left; stays three "$where: a page that cancels Alt+Left keeps it"
    click 8 "$1" "$2"; expect two "$where: the mouse's back button goes back"
    click 1 "$1" "$2"
    key BackSpace; expect one "$where: BackSpace goes back"
    click 9 "$1" "$2"; expect two "$where: the mouse's forward button goes forward"
    click 1 "$1" "$2"
    key shift+BackSpace; expect three "$where: Shift+BackSpace goes forward"
    key alt+Left; stays three "$where: still cancelled"
    click 8 "$1" "$2"; expect two "$where: back again"
    click 1 "$1" "$2"
    key alt+Left; expect one "$where: Alt+Left goes back"
    key alt+Right; expect two "$where: Alt+Right goes forward"
    key alt+Left; expect one "$where: Alt+Left again"
    key alt+Right; expect two "$where: Alt+Right again"
}

launch history
if wait_for eval 'shown one'; then
    W=$(xdotool search --sync --onlyvisible --pid $PID 2> /dev/null | head -n 1)
    sleep 1
    where=main
    walk 600 450
    rm -f "$WORK/history/field.txt"
    click 1 100 310; key End; key BackSpace
    want=abcde
    if wait_for eval 'noted field.txt "$want"'; then ok "BackSpace in a text field deletes a letter"; else
        fail "BackSpace in a text field: the field holds $(cat "$WORK/history/field.txt" 2> /dev/null)"
    fi
    stays two "BackSpace in a text field stays on the page"
    key alt+Left; expect one "Alt+Left goes back also from a text field"
    import -window "$W" "$SHOTS/history-main.png" 2> /dev/null

    # A window that the page opens.
    key o
    P=
    wait_for eval 'P=$(xdotool search --onlyvisible --name "^History\$" | grep -v "^$W\$" | head -n 1); [ -n "$P" ]'
    if [ -n "$P" ]; then
        MAIN=$W; W=$P
        sleep 1
        where="page's window"
        walk 450 250
        import -window "$W" "$SHOTS/history-page-window.png" 2> /dev/null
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

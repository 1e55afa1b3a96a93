#!/bin/sh
# The packed program's main window under Xvfb and a light window manager: title and outer size
# from the settings, the size limits, Escape (also with the find bar open), the page's
# appCanClose, the engine feature values, an unknown style and the zero-length archive. Pages report what they see by writing files beside the program.
set -u
BUILD=$1
. "$(dirname "$0")/lib/harness.sh"
REGISTRY="$XDG_CONFIG_HOME/quillmark/registry.reg"

# make_program NAME SETTINGS PAGE-SCRIPT: a program in $WORK/NAME/NAME whose start page runs the
# script after it has written "loaded".
make_program() {
    mkdir -p "$WORK/$1/pub/site"
    printf '[Quillmark]\nRootDirName=site\nIndexPage=site/index.html\n%s\n' "$2" \
        > "$WORK/$1/pub/qm-config"
    cat > "$WORK/$1/pub/site/index.html" << EOF
<!DOCTYPE html><html><body style="background:#d8e8f4"><h1>$1</h1>
<script>
var ext = window.external;
function note(name, text) { ext.appWriteFile(name, text || ''); }
document.addEventListener('keydown', function (e) { note('key-' + e.keyCode + '.txt'); });
$3
note('loaded.txt');
</script></body></html>
EOF
    "$PACK" build "$WORK/$1/pub" -o "$WORK/$1/$1" --runtime "$RUNTIME" > /dev/null ||
        fail "$1: packing failed"
}

# The page's background colour in the middle of the window: the reader sees the page.
painted() {
    import -window "$WID" "$WORK/window.png" 2> /dev/null &&
        convert "$WORK/window.png" -gravity center -crop 1x1+0+0 +repage txt:- | grep -qi D8E8F4
}

# 1. Title and size from the settings, frame included, centred on the screen; the feature
# values exist while the program runs.
make_program sized 'AppTitle=Sized Window
AppWindowWidth=640
AppWindowHeight=480' ''
if start sized; then
    title=$(xdotool getwindowname "$WID")
    [ "$title" = "Sized Window" ] && ok "title from AppTitle" || fail "title is '$title'"
    outer=$(outer_geometry "$WID")
    [ "$outer" = 640x480+320+272 ] && ok "outer size from the settings, centred" ||
        fail "outer geometry is $outer, not 640x480+320+272"
    [ "$(geometry "$WID")" != 640x480 ] && ok "the frame is inside the size" ||
        fail "the window itself is 640x480, its frame outside the size"
    wait_for painted && ok "the start page is painted in the window" ||
        fail "the window never showed the start page"
    import -window root "$SHOTS/app-sized.png" 2> /dev/null
    for key in FEATURE_BROWSER_EMULATION FEATURE_GPU_RENDERING; do
        if grep -A3 "$key\]" "$REGISTRY" 2> /dev/null | grep -q '"sized"='; then
            ok "$key value present while running"
        else
            fail "$key value missing while running"
        fi
    done
    close_window "$WID"
    ends_cleanly sized
    if grep -q '"sized"=' "$REGISTRY" 2> /dev/null; then
        fail "feature values left behind after the end"
    else
        ok "feature values removed at the end"
    fi
fi

# 2. The stored 300 x 200 outer minimums hold against a smaller size; the settings' lower
# minimums, applied after the size, hold when the reader shrinks the window.
make_program small 'AppTitle=Small
AppWindowWidth=100
AppWindowHeight=50
AppWindowMinWidth=120
AppWindowMinHeight=80' ''
if start small; then
    size=$(outer_size "$WID")
    [ "$size" = 300x200 ] && ok "a smaller size starts at 300x200" || fail "small size is $size"
    xdotool windowsize --sync "$WID" 50 50 > /dev/null 2>&1
    sleep 0.5
    size=$(outer_size "$WID")
    [ "$size" = 120x80 ] && ok "the window cannot shrink past its outer minimums" ||
        fail "after shrinking, small size is $size"
    close_window "$WID"
    ends_cleanly small
fi

# 3. A maximum below the stored minimum lowers it; the window manager keeps the limit.
make_program narrow 'AppTitle=Narrow
AppWindowMaxWidth=250
AppWindowMaxHeight=400' ''
if start narrow; then
    size=$(outer_size "$WID")
    [ "$size" = 250x400 ] && ok "maximums shrink the window" || fail "narrow size is $size"
    xdotool windowsize --sync "$WID" 900 900 > /dev/null 2>&1
    sleep 0.5
    size=$(outer_size "$WID")
    [ "$size" = 250x400 ] && ok "the window cannot grow past its maximums" ||
        fail "after growing, narrow size is $size"
    close_window "$WID"
    ends_cleanly narrow
fi

# 4. Escape closes only with AppEscapeClose; without it the page gets the key.
make_program escape_off 'AppTitle=Escape off' ''
if start escape_off; then
    xdotool key Escape
    if wait_for exists "$WORK/escape_off/key-27.txt"; then
        ok "without AppEscapeClose the page receives Escape"
    else
        fail "without AppEscapeClose the page never saw Escape"
    fi
    gone $PID && fail "without AppEscapeClose Escape closed the window"
    close_window "$WID"
    ends_cleanly escape_off
fi
make_program escape_on 'AppTitle=Escape on
AppEscapeClose=1' 'function appCanClose() { note("asked.txt"); return true; }'
if start escape_on; then
    xdotool key Escape
    ends_cleanly escape_on
    [ -e "$WORK/escape_on/asked.txt" ] && ok "Escape closed the window after asking the page" ||
        fail "Escape closed without asking appCanClose"
fi

# 4b. With AppEscapeClose, Escape in the find bar puts the bar away and leaves the book open, and
# Escape in a prompt() box cancels only the box; Escape on the page then closes the book. The
# page sees the bar come and go as its view's height changes.
make_program escape_find 'AppTitle=Escape find
AppEscapeClose=1' 'var fullHeight = window.innerHeight;
window.addEventListener("resize", function () {
  note(window.innerHeight < fullHeight ? "bar-shown.txt" : "bar-gone.txt");
});
document.addEventListener("keydown", function (e) {
  if (e.keyCode == 70) { ext.webFind(); }
  if (e.keyCode == 80) { setTimeout(function () { note("prompt-" + prompt("Page?", "3") + ".txt"); }, 0); }
});
function appCanClose() { note("asked.txt"); return true; }'
if start escape_find; then
    xdotool key f
    if wait_for exists "$WORK/escape_find/bar-shown.txt"; then
        xdotool type --delay 30 brook
        import -window root "$SHOTS/app-find-bar.png" 2> /dev/null
        xdotool key Escape
        wait_for exists "$WORK/escape_find/bar-gone.txt" && ok "Escape puts the find bar away" ||
            fail "Escape left the find bar open"
        [ -e "$WORK/escape_find/key-66.txt" ] && fail "the page saw the keys typed in the find bar"
    else
        fail "webFind showed no find bar"
    fi
    xdotool key p
    BOX=
    wait_for eval 'BOX=$(xdotool search --onlyvisible --name "^Escape find\$" | grep -vx "$WID" | head -n 1)
        [ -n "$BOX" ]'
    [ -n "$BOX" ] && xdotool windowactivate --sync "$BOX" key Escape > /dev/null 2>&1
    wait_for exists "$WORK/escape_find/prompt-null.txt" && ok "Escape cancels a prompt() box" ||
        fail "Escape did not cancel the prompt() box"
    xdotool windowactivate --sync "$WID" key x > /dev/null 2>&1
    if wait_for exists "$WORK/escape_find/key-88.txt" && ! gone $PID &&
        [ ! -e "$WORK/escape_find/asked.txt" ]; then
        ok "the book stays open and the page has the keys again"
    else
        fail "Escape in the find bar or the prompt asked to close the book"
    fi
    xdotool key Escape
    ends_cleanly escape_find
    [ -e "$WORK/escape_find/asked.txt" ] && ok "Escape on the page then closes the book" ||
        fail "the last Escape closed without asking appCanClose"
fi

# 5. appCanClose returning false keeps the window: the page still answers keys afterwards.
make_program refuse 'AppTitle=Refuse' 'var refusals = 0;
function appCanClose() { refusals++; note("asked-" + refusals + ".txt"); return refusals > 1; }'
if start refuse; then
    close_window "$WID"
    wait_for exists "$WORK/refuse/asked-1.txt" || fail "refuse: appCanClose was not asked"
    xdotool key x
    if wait_for exists "$WORK/refuse/key-88.txt" && ! gone $PID; then
        ok "appCanClose false keeps the window open"
        import -window root "$SHOTS/app-refused.png" 2> /dev/null
    else
        fail "appCanClose false did not keep the window"
    fi
    close_window "$WID"
    ends_cleanly refuse
    [ -e "$WORK/refuse/asked-2.txt" ] && ok "the second request closed it" ||
        fail "refuse: second answer not asked"
fi

# 6. Pages that give no usable answer let the window close.
for case in missing:'' throws:'function appCanClose() { throw new Error("no"); }' \
    text:'function appCanClose() { return "no number"; }'; do
    name=${case%%:*}
    make_program "$name" "AppTitle=$name" "${case#*:}"
    if start "$name"; then
        close_window "$WID"
        ends_cleanly "$name"
        ok "$name appCanClose: the window closes"
    fi
done
make_program nothing 'AppTitle=nothing' 'function appCanClose() { note("asked.txt"); }'
if start nothing; then
    close_window "$WID"
    wait_for exists "$WORK/nothing/asked.txt" || fail "nothing: appCanClose was not asked"
    xdotool key x
    if wait_for exists "$WORK/nothing/key-88.txt" && ! gone $PID; then
        ok "appCanClose returning nothing keeps the window open"
    else
        fail "appCanClose returning nothing closed the window"
    fi
    kill $PID
    wait $PID 2> /dev/null
fi

# 7. Border, stacking and the borderless maximised window, as the window manager sees them.
frame() { xprop -id "$WID" _NET_FRAME_EXTENTS | sed 's/.*= //'; }
make_program borderless 'AppTitle=Borderless
AppBorderStyle=0
AppWindowOrder=1' ''
if start borderless; then
    [ "$(frame)" = "0, 0, 0, 0" ] && ok "border style 0 has no frame" ||
        fail "border style 0 frame is $(frame)"
    xprop -id "$WID" _NET_WM_STATE | grep -q _NET_WM_STATE_ABOVE &&
        ok "AppWindowOrder 1 keeps the window above" || fail "AppWindowOrder 1 not above"
    close_window "$WID"
    ends_cleanly borderless
fi
make_program dialog 'AppTitle=Dialog
AppBorderStyle=3
AppWindowWidth=500
AppWindowHeight=300' ''
if start dialog; then
    xprop -id "$WID" _NET_WM_WINDOW_TYPE | grep -q _NET_WM_WINDOW_TYPE_DIALOG &&
        ok "border style 3 is a dialog window" || fail "border style 3 is no dialog window"
    [ "$(frame)" != "0, 0, 0, 0" ] && ok "border style 3 has a frame" || fail "dialog without frame"
    xdotool windowsize --sync "$WID" 800 600 > /dev/null 2>&1
    sleep 0.5
    size=$(outer_size "$WID")
    [ "$size" = 500x300 ] && ok "border style 3 keeps its size" || fail "dialog resized to $size"
    close_window "$WID"
    ends_cleanly dialog
fi
make_program maximised 'AppTitle=Maximised
AppWindowStyle=1
AppWindowOrder=1
AppBorderStyle=3' ''
if start maximised; then
    wait_for eval '[ "$(geometry "$WID")" = 1280x1024 ]' && ok "AppWindowStyle 1 fills the screen" ||
        fail "AppWindowStyle 1 size is $(geometry "$WID")"
    [ "$(frame)" = "0, 0, 0, 0" ] && ok "AppWindowStyle 1 has no frame" ||
        fail "AppWindowStyle 1 frame is $(frame)"
    xprop -id "$WID" _NET_WM_STATE | grep -q _NET_WM_STATE_ABOVE &&
        fail "AppWindowStyle 1 read AppWindowOrder"
    xprop -id "$WID" _NET_WM_WINDOW_TYPE | grep -q DIALOG && fail "AppWindowStyle 1 read AppBorderStyle"
    close_window "$WID"
    ends_cleanly maximised
fi

# 8. The access password: closing the prompt ends the program with exit code 0 and shows no
# main window; typing the password opens the book.
make_program locked 'AppTitle=Locked
AppPassword=open sesame' ''
prompt() { # NAME: sets PID and WID (the prompt) once the prompt is shown
    launch "$1"
    WID=
    wait_for eval 'WID=$(window_named Locked); [ -n "$WID" ]'
}
if prompt locked; then
    ok "the password prompt is captioned with the title"
    import -window root "$SHOTS/app-password.png" 2> /dev/null
    close_window "$WID"
    ends_cleanly locked
    [ -e "$WORK/locked/loaded.txt" ] && fail "the book opened although the prompt was closed"
    grep -q '"locked"=' "$REGISTRY" 2> /dev/null && fail "the cancelled program left feature values"
    ok "closing the prompt ends the program with exit code 0"
else
    fail "no password prompt"
    kill $PID 2> /dev/null
fi
if prompt locked; then
    xdotool windowactivate --sync "$WID" type --delay 20 'open sesame'
    if wait_for exists "$WORK/locked/loaded.txt"; then
        ok "the password opens the book"
        WID=$(xdotool search --onlyvisible --pid $PID 2> /dev/null | head -n 1)
        close_window "$WID"
        ends_cleanly locked
    else
        fail "the typed password did not open the book"
        kill $PID 2> /dev/null
    fi
fi

# 9. A download link opens the save dialog; the name typed there gets the archive entry and the
# page stays where it was.
mkdir -p "$WORK/download/pub/site/files"
printf 'zip bytes' > "$WORK/download/pub/site/files/notes.zip"
make_program download 'AppTitle=Download' 'setTimeout(function () { location.href = "files/notes.zip"; }, 0);'
if start download; then
    SAVE=
    wait_for eval 'SAVE=$(window_named "Save As"); [ -n "$SAVE" ]'
    if [ -n "$SAVE" ]; then
        import -window root "$SHOTS/app-save.png" 2> /dev/null
        # The dialog starts in the working folder, the program's. It may take keys only a little
        # after it is shown: type the name again until the file is there.
        attempt=0
        while [ $attempt -lt 10 ] && [ ! -e "$WORK/download/kept.zip" ] &&
            [ -n "$(window_named "Save As")" ]; do
            xdotool windowactivate --sync "$SAVE" key ctrl+a type --delay 20 kept > /dev/null 2>&1
            xdotool key Return
            sleep 1
            attempt=$((attempt + 1))
        done
        if wait_for exists "$WORK/download/kept.zip"; then
            cmp -s "$WORK/download/kept.zip" "$WORK/download/pub/site/files/notes.zip" &&
                ok "a download is saved under the typed name with the default extension" ||
                fail "the saved download has other bytes"
        else
            fail "the save dialog saved nothing"
        fi
    else
        fail "a download link opened no save dialog"
    fi
    if ! gone $PID && [ ! -e "$WORK/download/key-88.txt" ]; then
        xdotool windowactivate --sync "$WID" key x > /dev/null 2>&1
        wait_for exists "$WORK/download/key-88.txt" && ok "the page stayed after the download" ||
            fail "the page did not answer after the download"
    fi
    kill $PID 2> /dev/null
    wait $PID 2> /dev/null
fi

# 10. The page's own calls: appMinimize and appRestore act on the program's windows, and
# window.close() is a close request that asks appCanClose first.
make_program scripted 'AppTitle=Scripted' 'document.addEventListener("keydown", function (e) {
  if (e.keyCode == 77) { ext.appMinimize(); setTimeout(function () { ext.appRestore(); note("restored.txt"); }, 1500); }
  if (e.keyCode == 67) { window.close(); }
});
function appCanClose() { note("asked.txt"); return true; }'
hidden() { xprop -id "$WID" _NET_WM_STATE | grep -q _NET_WM_STATE_HIDDEN; }
if start scripted; then
    xdotool key m
    wait_for hidden && ok "appMinimize minimises the window" || fail "appMinimize did nothing"
    wait_for exists "$WORK/scripted/restored.txt"
    wait_for eval '! hidden' && ok "appRestore restores it" || fail "appRestore did not restore"
    xdotool windowactivate --sync "$WID" key c > /dev/null 2>&1
    ends_cleanly scripted
    [ -e "$WORK/scripted/asked.txt" ] && ok "window.close() closes after asking the page" ||
        fail "window.close() closed without asking"
fi

# 11. An unknown style: the error box with its icon before the window, then the book in the
# native look. The icon is the only red in the box.
make_program nostyle 'AppTitle=No style
AppTheme=Nonexistent' ''
launch nostyle
BOX=
wait_for eval 'BOX=$(window_named Error); [ -n "$BOX" ]'
if [ -n "$BOX" ]; then
    sleep 0.5
    import -window "$BOX" "$SHOTS/app-style-error.png" 2> /dev/null
    import -window root "$SHOTS/app-style-error-screen.png" 2> /dev/null
    red=$(convert "$SHOTS/app-style-error.png" -fuzz 25% -fill lime -opaque '#cc0000' -fuzz 0 \
        -fill black +opaque lime -fill white -opaque lime -format '%[fx:int(10000*mean)]' info:- \
        2> /dev/null)
    [ "${red:-0}" -gt 20 ] && ok "the style error box shows the error icon" ||
        fail "the style error box shows no error icon (red share ${red:-none})"
    xdotool windowactivate --sync "$BOX" key Return > /dev/null 2>&1
    if wait_for exists "$WORK/nostyle/loaded.txt"; then
        ok "the book opens after the style error"
        WID=$(xdotool search --sync --onlyvisible --pid $PID 2> /dev/null | head -n 1)
        close_window "$WID"
        ends_cleanly nostyle
    else
        fail "the book did not open after the style error"
        kill $PID 2> /dev/null
    fi
else
    fail "an unknown style showed no Error box"
    kill $PID 2> /dev/null
fi

# 12. A zero-length archive: the error box, then exit code 0 and no feature values.
mkdir -p "$WORK/empty"
: > "$WORK/empty/empty.zip"
"$PACK" attach "$WORK/empty/empty.zip" -o "$WORK/empty/empty" --runtime "$RUNTIME" 2> /dev/null
launch empty
BOX=
wait_for eval 'BOX=$(window_named Error); [ -n "$BOX" ]'
if [ -n "$BOX" ]; then
    ok "a zero-length archive shows the Error box"
    import -window root "$SHOTS/app-empty.png" 2> /dev/null
    xdotool windowactivate --sync "$BOX" key Return > /dev/null 2>&1
else
    fail "a zero-length archive showed no Error box"
fi
ends_cleanly empty
grep -q '"empty"=' "$REGISTRY" 2> /dev/null && fail "the empty program left feature values"

conclude

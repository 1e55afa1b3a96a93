#!/bin/sh
# Windows that pages open and close, text selection, and links to files that are saved or started
# instead of shown, under Xvfb and openbox. Pages report through appWriteFile; the shell drives
# them by creating flag files beside the program.
set -u
BUILD=$1
NEEDED=python3
. "$(dirname "$0")/lib/harness.sh"

# A saved download is handed to the shell's "open": a handler notes it.
use_test_handler application/zip

# make_program NAME SETTINGS: the book's pages follow the flag files that the shell creates.
make_program() {
    dir=$WORK/$1
    mkdir -p "$dir/pub/site/files"
    printf '[Quillmark]\nAppTitle=%s\nRootDirName=site\nIndexPage=site/index.html\nAppWindowWidth=700\nAppWindowHeight=500\n%s\n' \
        "$1" "$2" > "$dir/pub/qm-config"
    cat > "$dir/pub/site/common.js" << 'EOF'
var ext = window.external;
function note(name, text) { ext.appWriteFile(name, text || ''); }
function waitFile(name, then) {
    if (ext.appFileExists(name) == 1) { then(); } else { setTimeout(function () { waitFile(name, then); }, 100); }
}
EOF
    cat > "$dir/pub/site/index.html" << 'EOF'
<!DOCTYPE html><html><head><script src="common.js"></script></head>
<body style="background:#e8f0e0; font: 18px sans-serif">
<h1>Windows and files</h1>
<p id="text">A paragraph that a reader may want to copy into a letter.</p>
<a id="zip" href="files/pack.zip">pack.zip</a> <a id="exe" href="files/tool.exe">tool.exe</a>
<script>
waitFile('go-selection.txt', function () { note('selection.txt', String(window.getSelection().toString().length)); });
function openWhenAsked(name, features) {
    waitFile('go-' + name + '.txt', function () { window.open('child.html?' + name, name, features); });
}
openWhenAsked('sized', 'width=500,height=260');
openWhenAsked('plain', '');
openWhenAsked('fixed', 'width=320,height=240,resizable=no');
waitFile('go-zip.txt', function () { document.getElementById('zip').click(); note('zip-clicked.txt'); });
waitFile('go-zip2.txt', function () { document.getElementById('zip').click(); note('zip2-clicked.txt'); });
waitFile('go-exe.txt', function () { document.getElementById('exe').click(); note('exe-clicked.txt'); });
waitFile('go-alive.txt', function () { note('alive-' + location.pathname.split('/').pop() + '.txt'); });
waitFile('go-end.txt', function () { window.close(); window.close(); });
note('loaded.txt');
</script></body></html>
EOF
    cat > "$dir/pub/site/child.html" << 'EOF'
<!DOCTYPE html><html><head><script src="common.js"></script></head>
<body style="background:#f0e0e8"><p>Child window</p><script>
var name = location.search.slice(1);
note('child-' + name + '.txt', window.innerWidth + 'x' + window.innerHeight);
waitFile('close-' + name + '.txt', function () { window.close(); window.close(); });
</script></body></html>
EOF
    printf 'PK\005\006%018d' 0 | tr 0 '\000' > "$dir/pub/site/files/pack.zip"
    printf 'bytes of the pack \001\002\377' >> "$dir/pub/site/files/pack.zip"
    cat > "$dir/pub/site/files/tool.exe" << EOF
#!/bin/sh
printf '%s\n' "\$0" >> "$WORK/started.log"
EOF
    "$PACK" build "$dir/pub" -o "$dir/$1" --runtime "$RUNTIME" > /dev/null || fail "$1: packing failed"
}

finish() { # NAME: the page closes its window twice; the program ends with exit code 0
    touch "$WORK/$1/go-end.txt"
    ends_cleanly "$1" && ok "$1: closing the main window twice ends with exit code 0"
}

other_window() { # the visible window of the program that is not the main window
    xdotool search --onlyvisible --pid $PID 2> /dev/null | grep -vx "$WID" | head -n 1
}

# 1. Windows opened by the page: with a size, without one, and without resizing.
make_program windows ''
if start windows; then
    for case in sized:500x260 plain:411x302 fixed:320x240; do
        name=${case%%:*}
        want=${case#*:}
        touch "$WORK/windows/go-$name.txt"
        CHILD=
        if wait_for exists "$WORK/windows/child-$name.txt" &&
            wait_for eval 'CHILD=$(other_window); [ -n "$CHILD" ]'; then
            size=$(geometry "$CHILD")
            [ "$size" = "$want" ] && ok "window.open $name: a window of $size" ||
                fail "window.open $name: $size, not $want"
            [ "$(xdotool getwindowname "$CHILD")" = windows ] && ok "$name: captioned with the title" ||
                fail "$name: caption '$(xdotool getwindowname "$CHILD")'"
        else
            fail "window.open $name: no new window"
            continue
        fi
        if [ $name = fixed ]; then
            import -window root "$SHOTS/windows-fixed.png" 2> /dev/null
            xprop -id "$CHILD" _NET_WM_ALLOWED_ACTIONS | grep -q RESIZE &&
                fail "resizable=no: the window manager may resize it"
            xdotool windowsize --sync "$CHILD" 600 500 > /dev/null 2>&1
            sleep 0.5
            [ "$(geometry "$CHILD")" = 320x240 ] && ok "resizable=no keeps a fixed size" ||
                fail "resizable=no window became $(geometry "$CHILD")"
        fi
        if [ $name = sized ]; then
            # The page closes its own window twice; the book goes on.
            touch "$WORK/windows/close-$name.txt"
            wait_for eval '[ -z "$(other_window)" ]' && ok "the page closed its window twice" ||
                fail "the child window is still shown after window.close()"
        else
            close_window "$CHILD"
            wait_for eval '[ -z "$(other_window)" ]' || fail "$name: the child window did not close"
        fi
        gone $PID && { fail "closing the $name window ended the program"; break; }
    done
    rm -f "$WORK/windows/loaded.txt"
    touch "$WORK/windows/go-alive.txt"
    wait_for exists "$WORK/windows/alive-index.html.txt" && ok "the main page goes on" ||
        fail "the main page stopped answering"
    finish windows
fi

# 2. Text selection: off by default, on with AllowCopyText.
for case in off:'' on:'AllowCopyText=1'; do
    name=select_${case%%:*}
    make_program $name "${case#*:}"
    if start $name; then
        xdotool mousemove --window "$WID" 30 120 click 1 > /dev/null 2>&1
        xdotool key ctrl+a > /dev/null 2>&1
        sleep 0.5
        touch "$WORK/$name/go-selection.txt"
        if wait_for exists "$WORK/$name/selection.txt"; then
            length=$(tr -d '\r\357\273\277' < "$WORK/$name/selection.txt")
            import -window "$WID" "$SHOTS/windows-$name.png" 2> /dev/null
            if [ $name = select_off ]; then
                [ "$length" = 0 ] && ok "without AllowCopyText nothing is selected" ||
                    fail "without AllowCopyText $length characters were selected"
            else
                [ "${length:-0}" -gt 40 ] && ok "with AllowCopyText select all takes $length characters" ||
                    fail "with AllowCopyText only '$length' characters were selected"
            fi
        else
            fail "$name: the page did not report its selection"
        fi
        finish $name
    fi
done

# 3. A .zip link opens the save dialog: the entry's bytes are saved and opened; cancelling saves
# nothing. A .exe link starts a temporary copy, which is gone after the end.
dialog() { window_named 'Save As'; }
make_program files ''
if start files; then
    touch "$WORK/files/go-zip.txt"
    DIALOG=
    if wait_for eval 'DIALOG=$(dialog); [ -n "$DIALOG" ]'; then
        ok "a .zip link opens the save dialog"
        sleep 1
        import -window root "$SHOTS/windows-save.png" 2> /dev/null
        xdotool windowactivate --sync "$DIALOG" key ctrl+a type --delay 20 saved.zip
        sleep 1 # the name entry's completion settles before Return
        xdotool key Return
        # The dialog starts in the program's current folder.
        if wait_for exists "$WORK/files/saved.zip" &&
            wait_for cmp -s "$WORK/files/saved.zip" "$WORK/files/pub/site/files/pack.zip"; then
            ok "the entry's bytes are saved"
        else
            fail "the saved file differs from the entry"
        fi
        wait_for eval 'opened_paths | grep -qx "$WORK/files/saved.zip"' &&
            ok "the saved file is opened" || fail "the saved file was not opened"
    else
        fail "no save dialog for a .zip link"
    fi
    touch "$WORK/files/go-zip2.txt"
    DIALOG=
    if wait_for eval 'DIALOG=$(dialog); [ -n "$DIALOG" ]'; then
        xdotool windowactivate --sync "$DIALOG" key ctrl+a type --delay 20 cancelled.zip
        xdotool key Escape
        wait_for eval '[ -z "$(dialog)" ]' || fail "Escape did not close the save dialog"
        sleep 1
        [ -e "$WORK/files/cancelled.zip" ] && fail "cancelling wrote a file" || ok "cancelling saves nothing"
    else
        fail "no save dialog for the second .zip link"
    fi
    touch "$WORK/files/go-exe.txt"
    if wait_for exists "$WORK/started.log"; then
        copy=$(head -n 1 "$WORK/started.log")
        echo "$copy" | grep -Eq "^$TMPDIR/+[A-Za-z]{10}\.exe$" &&
            ok "a .exe link starts a temporary copy" || fail "the started program is '$copy'"
    else
        copy=
        fail "the .exe link started nothing"
    fi
    # Downloads cancel the navigation: the start page stays.
    touch "$WORK/files/go-alive.txt"
    wait_for exists "$WORK/files/alive-index.html.txt" && ok "the start page stays after the links" ||
        fail "the start page is gone after the links"
    finish files
    [ -n "$copy" ] && [ -e "$copy" ] && fail "the temporary copy is left after the end"
    [ -n "$copy" ] && [ ! -e "$copy" ] && ok "the temporary copy is gone after the end"
fi

conclude

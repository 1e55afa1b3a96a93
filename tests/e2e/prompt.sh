#!/bin/sh
# The access password prompt under Xvfb, driven by keys and the clipboard: its size and caption,
# no prompt without a password, only the exact text accepted (case and blanks count) whether
# typed, corrected or pasted; and the prompt and a page's message box in a dark style.
set -u
BUILD=$1
NEEDED=xclip
. "$(dirname "$0")/lib/harness.sh"

# make_program NAME SETTINGS [PAGE-SCRIPT]: the start page writes "loaded.txt" beside the program.
make_program() {
    mkdir -p "$WORK/$1/pub/site"
    printf '[Quillmark]\nAppTitle=%s\nRootDirName=site\nIndexPage=site/index.html\n%s\n' "$1" "$2" \
        > "$WORK/$1/pub/qm-config"
    cat > "$WORK/$1/pub/site/index.html" << EOF
<!DOCTYPE html><html><body style="background:#f4ecd8"><h1>$1</h1><script>
window.external.appWriteFile('loaded.txt', '');
${3:-}
</script></body></html>
EOF
    "$PACK" build "$WORK/$1/pub" -o "$WORK/$1/$1" --runtime "$RUNTIME" > /dev/null ||
        fail "$1: packing failed"
}

# find_prompt NAME: sets WID to the visible window captioned NAME, the prompt before the book.
find_prompt() {
    WID=
    CAPTION=$1
    wait_for eval 'WID=$(window_named "$CAPTION"); [ -n "$WID" ]'
}

# still_locked NAME WHAT: after the accepting delay has passed, the book must not be open.
still_locked() {
    sleep 1.5
    if [ -e "$WORK/$1/loaded.txt" ] || gone $PID; then
        fail "$1: $2 was accepted"
    else
        ok "$1: $2 is not accepted"
    fi
}

opened() { # NAME WHAT
    if wait_for exists "$WORK/$1/loaded.txt"; then
        ok "$1: $2 opens the book"
    else
        fail "$1: $2 did not open the book"
    fi
}

finish() { # NAME: close the book's window and expect exit code 0
    BOOK=$(xdotool search --onlyvisible --pid $PID 2> /dev/null | head -n 1)
    [ -n "$BOOK" ] && close_window "$BOOK"
    ends_cleanly "$1"
}

# 1. No prompt without a password: missing, empty, or blanks only.
for case in missing:'' empty:'AppPassword=' blanks:'AppPassword=    '; do
    name=${case%%:*}
    make_program "$name" "${case#*:}"
    launch "$name"
    if wait_for exists "$WORK/$name/loaded.txt"; then
        ok "$name password: the book opens without a prompt"
    else
        fail "$name password: the book did not open"
    fi
    finish "$name"
done

# 2. A wrong case and a leading blank are refused; deleting the blank accepts. The prompt is
# 313 x 54, captioned with the title, and the field has the focus from the start.
make_program typed 'AppPassword=open Sesame'
launch typed
if find_prompt typed; then
    size=$(geometry "$WID")
    [ "$size" = 313x54 ] && ok "the prompt's client area is 313x54" || fail "the prompt is $size"
    # Motif functions 0x24: move and close only; no maximising for a fixed size.
    xprop -id "$WID" _MOTIF_WM_HINTS | grep -q '= 0x3, 0x24,' &&
        ! xprop -id "$WID" _NET_WM_ALLOWED_ACTIONS | grep -q MAXIMIZE &&
        ok "the prompt offers only moving and closing" ||
        fail "the prompt's border: $(xprop -id "$WID" _MOTIF_WM_HINTS _NET_WM_ALLOWED_ACTIONS)"
    xdotool type --delay 30 'open sesame'
    still_locked typed 'another letter case'
    xdotool key ctrl+a
    xdotool type --delay 30 ' open Sesame'
    still_locked typed 'a leading blank'
    import -window root "$SHOTS/prompt-typed.png" 2> /dev/null
    xdotool key Home Delete
    opened typed 'deleting back to the password'
    finish typed
else
    fail "typed: no prompt captioned with the title"
    kill $PID 2> /dev/null
fi

# 3. Pasting: with a trailing blank refused, then the blank deleted; the exact text at once.
make_program pasted 'AppPassword=Quill & Mark'
launch pasted
if find_prompt pasted; then
    printf 'Quill & Mark ' | xclip -selection clipboard 2> /dev/null
    xdotool key ctrl+v
    still_locked pasted 'a pasted trailing blank'
    xdotool key BackSpace
    opened pasted 'deleting the pasted blank'
    finish pasted
else
    fail "pasted: no prompt"
    kill $PID 2> /dev/null
fi
launch pasted
if find_prompt pasted; then
    printf 'Quill & Mark' | xclip -selection clipboard 2> /dev/null
    xdotool key ctrl+v
    opened pasted 'pasting the password'
    finish pasted
else
    fail "pasted: no second prompt"
    kill $PID 2> /dev/null
fi

# 4. A dark style reaches the prompt and the page's message box. The pictures are for a reader to
# look at; the checks make sure that they show the dark colours and not the light default.
dark() { # IMAGE: the mean brightness of the image, 0 to 100
    convert "$1" -colorspace Gray -format '%[fx:int(100*mean)]' info:- 2> /dev/null
}
message_box() { # TITLE: the visible dialog window captioned TITLE
    for w in $(xdotool search --onlyvisible --name "^$1\$" 2> /dev/null); do
        xprop -id "$w" _NET_WM_WINDOW_TYPE | grep -q DIALOG && { echo "$w"; return; }
    done
}
make_program darkbox 'AppTheme=Charcoal Dark Slate
AppPassword=night' '(function ask() {
    if (window.external.appFileExists("go-alert.txt") == 1) { alert("Chapter three is ready."); }
    else { setTimeout(ask, 100); }
})();'
make_program lightbox 'AppPassword=night' ''
launch lightbox
if find_prompt lightbox; then
    import -window "$WID" "$WORK/prompt-light.png" 2> /dev/null
    close_window "$WID"
fi
wait_for gone $PID
wait $PID 2> /dev/null
launch darkbox
if find_prompt darkbox; then
    import -window "$WID" "$SHOTS/prompt-dark.png" 2> /dev/null
    light=$(dark "$WORK/prompt-light.png")
    darkness=$(dark "$SHOTS/prompt-dark.png")
    [ -n "$light" ] && [ -n "$darkness" ] && [ "$darkness" -lt "$light" ] &&
        ok "the prompt shows the dark style ($darkness against $light)" ||
        fail "the styled prompt is not darker ($darkness against $light)"
    xdotool type --delay 30 night
    opened darkbox 'the password'
    # The message box comes once the page is painted, so that the picture shows both.
    BOOK=
    wait_for eval 'BOOK=$(xdotool search --onlyvisible --pid $PID 2> /dev/null | head -n 1); [ -n "$BOOK" ] &&
        import -window "$BOOK" "$WORK/book.png" 2> /dev/null &&
        convert "$WORK/book.png" -format "%[pixel:p{100,200}]" info:- | grep -qi "srgb(244,236,216)"' &&
        ok "the page keeps its own colours under the style" ||
        fail "the book under the dark style does not show its page colours"
    touch "$WORK/darkbox/go-alert.txt"
    BOX=
    wait_for eval 'BOX=$(message_box darkbox); [ -n "$BOX" ]'
    sleep 1
    import -window root "$SHOTS/messagebox-dark.png" 2> /dev/null
    if [ -n "$BOX" ]; then
        ok "the page's message box is captioned with the title"
        box=$(dark "$SHOTS/messagebox-dark.png[$(geometry "$BOX")+$(xwininfo -id "$BOX" | awk '/Absolute upper-left X/ { x = $4 } /Absolute upper-left Y/ { y = $4 } END { print x "+" y }')]")
        [ -n "$box" ] && [ "$box" -lt 50 ] && ok "the message box is dark ($box)" ||
            fail "the message box is not in the dark style ($box)"
        xdotool windowactivate --sync "$BOX" key Return > /dev/null 2>&1
    else
        fail "no message box from alert()"
    fi
    finish darkbox
else
    fail "darkbox: no prompt"
    kill $PID 2> /dev/null
fi

conclude

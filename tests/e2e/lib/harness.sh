# Shared start of the end-to-end scripts that run the packed program under Xvfb and openbox.
# Sourced with BUILD set; needs the tools named in NEEDED. Gives WORK (a fresh folder with its own
# home, configuration, data and temporary folders), SHOTS, DISPLAY, and the helpers below.
# QM_E2E_SHOTS keeps the screenshots in a folder of your choice; QM_E2E_KEEP keeps WORK.
PACK=$BUILD/quillmark-pack
RUNTIME=$BUILD/quillmark-runtime
[ -x "$PACK" ] && [ -x "$RUNTIME" ] || exit 77
for tool in Xvfb openbox xdotool xwininfo xprop import convert ${NEEDED:-}; do
    command -v $tool > /dev/null || { echo "SKIP: $tool is missing"; exit 77; }
done

WORK=$(mktemp -d)
export XDG_CONFIG_HOME="$WORK/config" XDG_DATA_HOME="$WORK/data" HOME="$WORK/home"
export TMPDIR="$WORK/tmp"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME/applications" "$HOME" "$TMPDIR"
SHOTS=${QM_E2E_SHOTS:-$WORK/shots}
mkdir -p "$SHOTS"

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3> "$WORK/display" 2> /dev/null &
XVFB=$!
tries=0
while [ ! -s "$WORK/display" ] && [ $tries -lt 100 ]; do sleep 0.1; tries=$((tries + 1)); done
export DISPLAY=":$(cat "$WORK/display")"
openbox > /dev/null 2>&1 &
WM=$!
# EXTRA_PIDS: further helpers of a script, ended with the servers.
EXTRA_PIDS=
cleanup() {
    kill $EXTRA_PIDS $WM $XVFB 2> /dev/null
    wait $WM $XVFB 2> /dev/null
    [ -n "${QM_E2E_KEEP:-}" ] || rm -rf "$WORK"
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }

# wait_for CONDITION...: true once the command succeeds, false after about 60 seconds. A condition
# given to eval sees wait_for's own arguments as $1...: pass values through variables.
wait_for() {
    tries=0
    until "$@"; do
        tries=$((tries + 1))
        [ $tries -ge 300 ] && return 1
        sleep 0.2
    done
}
exists() { [ -e "$1" ]; }
gone() { ! kill -0 "$1" 2> /dev/null; }

# window_named TITLE: the first visible window captioned exactly TITLE, or nothing.
window_named() { xdotool search --onlyvisible --name "^$1\$" 2> /dev/null | head -n 1; }

# A close request the way the window manager sends it (openbox binds Alt+F4 to Close).
close_window() { xdotool windowactivate --sync "$1" key --clearmodifiers alt+F4 > /dev/null 2>&1; }

# launch NAME: runs $WORK/NAME/NAME in its own folder, output in run.out and run.err; sets PID.
launch() {
    rm -f "$WORK/$1/loaded.txt"
    ( cd "$WORK/$1" && ASAN_OPTIONS=detect_leaks=0 exec "./$1" > run.out 2> run.err ) &
    PID=$!
}

# start NAME: launches the program; sets WID (its main window) once the start page has written
# loaded.txt beside it.
start() {
    launch "$1"
    WID=
    if ! wait_for exists "$WORK/$1/loaded.txt"; then
        fail "$1: the start page did not load ($(head -c 300 "$WORK/$1/run.err"))"
        return 1
    fi
    WID=$(xdotool search --sync --onlyvisible --pid $PID 2> /dev/null | head -n 1)
    [ -n "$WID" ] || { fail "$1: no visible window"; return 1; }
    xdotool windowactivate --sync "$WID" > /dev/null 2>&1
}

# ends_cleanly NAME: the program $PID must end by itself with exit code 0; it is killed if not.
ends_cleanly() {
    if ! wait_for gone $PID; then
        fail "$1: still running"
        kill $PID 2> /dev/null
    fi
    wait $PID
    code=$?
    [ $code -eq 0 ] || { fail "$1: exit code $code ($(head -c 300 "$WORK/$1/run.err"))"; return 1; }
}

geometry() { # WID: "WIDTHxHEIGHT" of the window itself, without the frame
    xwininfo -id "$1" 2> /dev/null | awk '/Width:/ { w = $2 } /Height:/ { h = $2 } END { print w "x" h }'
}
# outer_geometry WID: "WIDTHxHEIGHT+X+Y" of the window with the window manager's frame around it
# (_NET_FRAME_EXTENTS: left, right, top, bottom), X and Y those of the frame's top-left corner.
outer_geometry() {
    extents=$(xprop -id "$1" _NET_FRAME_EXTENTS 2> /dev/null | sed -n 's/.*= //p' | tr -d ' ')
    xwininfo -id "$1" 2> /dev/null | awk -v e="${extents:-0,0,0,0}" 'BEGIN { split(e, f, ",") }
        /Absolute upper-left X:/ { x = $4 } /Absolute upper-left Y:/ { y = $4 }
        /Width:/ { w = $2 } /Height:/ { h = $2 }
        END { printf "%dx%d+%d+%d\n", w + f[1] + f[2], h + f[3] + f[4], x - f[1], y - f[3] }'
}
outer_size() { outer_geometry "$1" | cut -d+ -f1; }

# A handler for the shell's "open" that notes its arguments in $WORK/opened.log, one a line
# followed by "|" and the file's text, made the default for the given types.
use_test_handler() { # MIME-TYPE...
    cat > "$WORK/handler" << EOF
#!/bin/sh
for argument in "\$@"; do printf '%s|%s\n' "\$argument" "\$(cat "\$argument" 2> /dev/null)"; done \
    >> "$WORK/opened.log"
EOF
    chmod +x "$WORK/handler"
    {
        printf '[Desktop Entry]\nType=Application\nName=Test handler\nExec=%s %%u\nMimeType=' "$WORK/handler"
        printf '%s;' "$@"
        printf '\n'
    } > "$XDG_DATA_HOME/applications/qm-test-handler.desktop"
    {
        printf '[Default Applications]\n'
        for type in "$@"; do printf '%s=qm-test-handler.desktop\n' "$type"; done
    } > "$XDG_CONFIG_HOME/mimeapps.list"
}

# The end of a script: its exit code from the failures counted.
conclude() {
    [ $failures -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
    echo "all passed"
}

# opened_paths: the first field of each line of $WORK/opened.log, file: URIs as paths.
opened_paths() {
    [ -e "$WORK/opened.log" ] || return 0
    cut -d'|' -f1 "$WORK/opened.log" | python3 -c 'import sys, urllib.parse
for line in sys.stdin:
    line = line.rstrip("\n")
    print(urllib.parse.unquote(line[7:]) if line.startswith("file://") else line)'
}

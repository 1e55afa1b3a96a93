#!/bin/sh
# The Windows host with the project's stand-in for the WebView2 runtime (fakewebview2), under
# Wine: the sample book packed into quillmark-runtime.exe serves its pages, templates expanded,
# byte for byte as the Linux program does; a missing entry and requests from another origin are
# refused; a bridge call gets the answer the Linux host gives; the qmp: scheme is registered
# secure and with an authority; the engine is only called on the window's thread. Without any
# runtime the book says what to install and ends with its exit code.
# usage: engine.sh HOST_PACKER RUNTIME_EXE DRIVER_EXE FAKE_ROOT FAKE_VERSION SOURCE_DIR EXIT_CODE
set -eu
# The host's windows need a display.
if [ -z "${DISPLAY:-}" ]; then
    exec xvfb-run -a -s "-screen 0 1280x1024x24" sh "$0" "$@"
fi
packer=$1 runtime=$2 driver=$3 fakeRoot=$4 fakeVersion=$5 source=$6 noEngine=$7
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

fail() {
    echo "FAIL: $*" >&2
    failed=1
}
pass() {
    echo "PASS: $*"
}
windows() { # a Linux path as the Windows program sees it
    winepath -w "$1" 2>/dev/null
}

book=$source/examples/sample-book
"$packer" build "$book" --runtime "$runtime" -o "$work/book.exe" >/dev/null 2>"$work/pack.err" ||
    { cat "$work/pack.err" >&2; exit 1; }
root=$(sed -n 's/^RootDirName=//p' "$book/qm-config" | tr -d '\r')
index=$(sed -n 's/^IndexPage=//p' "$book/qm-config" | tr -d '\r')

# What the stand-in engine does once the book's first page is answered.
pages="$root/gallery.html $root/cinema.html $root/desk.html $root/downloads.html
$root/assets/book.css $root/pictures/sea.png $root/contents.txt"
{
    for page in $pages; do
        echo "get qmp://$page"
    done
    echo "get qmp://$root/no-such-page.html"
    echo "post qmp://$root/.quillmark-host/call/SayHello qmp://$root [\"Wine \\u00e9\"]"
    # A frame of another origin: no bridge, no content.
    echo "post qmp://$root/.quillmark-host/call/SayHello https://elsewhere.example [\"x\"]"
    echo "post qmp://$root/.quillmark-host/call/SayHello null [\"x\"]"
    echo "get qmp://$index https://elsewhere.example"
    # window.open, with a size and without.
    echo "open qmp://$root/gallery.html 500x400"
    echo "open qmp://$root/desk.html"
    echo "quit"
} >"$work/script"

log=$work/fake.log
WEBVIEW2_BROWSER_EXECUTABLE_FOLDER=$(windows "$fakeRoot/$fakeVersion") \
    QM_FAKE_WEBVIEW2_LOG=$(windows "$log") QM_FAKE_WEBVIEW2_SCRIPT=$(windows "$work/script") \
    wine "$driver" "$(windows "$work/book.exe")" 90 2>"$work/run.err" | tr -d '\r' >"$work/run.out" || true
if ! grep -q '^exit: 0' "$work/run.out"; then
    fail "the book with the stand-in engine did not end with 0: $(tr '\n' ' ' <"$work/run.out")"
    cat "$log" >&2 2>/dev/null || true
fi

# The answer to a request: its number in the log, whose body is in LOG.N.
answer_of() { # URL: the log's answer line for it
    grep " $1\$" "$log" | grep '^answer ' | head -n 1
}
check_page() { # PAGE: served as the Linux program serves it
    line=$(answer_of "qmp://$1")
    number=$(echo "$line" | cut -d ' ' -f 2)
    status=$(echo "$line" | cut -d ' ' -f 3)
    "$packer" get "$work/book.exe" "qmp://$1" >"$work/linux.out" 2>/dev/null || true
    if [ "$status" != 200 ]; then
        fail "qmp://$1 answered ${status:-nothing} under Wine"
    elif ! cmp -s "$log.$number" "$work/linux.out"; then
        fail "qmp://$1 differs from the Linux program's bytes"
    else
        pass "qmp://$1: $(wc -c <"$work/linux.out") bytes as on Linux"
    fi
}
if [ -f "$log" ]; then
    check_page "$index"
    for page in $pages; do
        check_page "$page"
    done
    grep -q '<!--template:' "$log.$(answer_of "qmp://$index" | cut -d ' ' -f 2)" &&
        fail "the index page still holds a template reference"

    status=$(answer_of "qmp://$root/no-such-page.html" | cut -d ' ' -f 3)
    [ "$status" = 404 ] && pass "a missing entry is refused" || fail "a missing entry answered $status"

    bridge() { # N: the Nth answer of the bridge's SayHello
        grep '^answer .*/.quillmark-host/call/SayHello$' "$log" | sed -n "${1}p"
    }
    hello=$(bridge 1)
    number=$(echo "$hello" | cut -d ' ' -f 2)
    # The Linux host answers the same call with this JSON text.
    printf '"Hello Wine \303\251!"' >"$work/hello.expected"
    if [ "$(echo "$hello" | cut -d ' ' -f 3)" = 200 ] && cmp -s "$log.$number" "$work/hello.expected"; then
        pass "a bridge call is answered as on Linux"
    else
        fail "the bridge call answered: $hello / $(cat "$log.$number" 2>/dev/null)"
    fi
    for n in 2 3; do
        status=$(bridge $n | cut -d ' ' -f 3)
        number=$(bridge $n | cut -d ' ' -f 2)
        if [ "$status" = 200 ] && [ -n "$(cat "$log.$number")" ]; then
            fail "a bridge call from another origin was answered: $(cat "$log.$number")"
        else
            pass "a bridge call from another origin is refused ($status)"
        fi
    done
    foreign=$(grep "^answer " "$log" | grep " qmp://$index\$" | sed -n 2p)
    number=$(echo "$foreign" | cut -d ' ' -f 2)
    if [ -z "$foreign" ] || { [ "$(echo "$foreign" | cut -d ' ' -f 3)" != 200 ] &&
        ! cmp -s "$log.$number" "$log.$(answer_of "qmp://$index" | cut -d ' ' -f 2)"; }; then
        pass "a page request from another origin gets no page"
    else
        fail "a page request from another origin was answered: $foreign"
    fi

    # A page's window: a window of the program's own whose view gets the page, titled as the
    # main window, at the page's size or the stored 411 x 302.
    title=$(sed -n 's/^AppTitle=//p' "$book/qm-config" | tr -d '\r')
    for opened in "gallery.html 500x400" "desk.html 411x302"; do
        page=${opened% *} size=${opened#* }
        if grep -q "^new-window view qmp://$root/$page\$" "$log" &&
            [ "$(grep -c "^answer .* 200 .* qmp://$root/$page\$" "$log")" -ge 2 ] &&
            grep -q "^controller-window client=$size title=$title\$" "$log"; then
            pass "window.open of $page: a window of the book's own, $size"
        else
            fail "window.open of $page: $(grep -E '^(new-window|controller-window)' "$log" | tr '\n' ' ')"
        fi
    done

    grep -q '^scheme qmp secure=1 authority=1 ' "$log" && pass "qmp: registered secure, with an authority" ||
        fail "qmp: registered as: $(grep '^scheme' "$log" || echo nothing)"
    grep -q '^create runtime-type=1 ' "$log" && pass "started as a fixed-version runtime" ||
        fail "created as: $(grep '^create' "$log")"
    # The engine's storage follows the book's identity, not its file name.
    id=$(tr -d '\r\n' <"$book/qm-id")
    grep -qi "^create .*user-data=.*\\\\quillmark\\\\book-$id\\\\engine\$" "$log" &&
        pass "user data in the book's own folder" || fail "user data: $(grep '^create' "$log")"
    grep -q '^filter qmp:' "$log" || fail "no qmp: filter"
    grep -q '^document-script .* bridge' "$log" || fail "the bridge script is not added"
    grep -q 'placeholder-left' "$log" && fail "a document script keeps its placeholder"
    if grep -q '^wrong-thread' "$log"; then
        fail "the engine was called off the window's thread: $(grep '^wrong-thread' "$log" | sort -u | tr '\n' ' ')"
    else
        pass "every engine call on the window's thread"
    fi
else
    fail "the stand-in engine was never started"
fi

# No runtime anywhere: the box says what to install, and the book ends with its code.
env -u WEBVIEW2_BROWSER_EXECUTABLE_FOLDER wine "$driver" "$(windows "$work/book.exe")" 60 \
    2>/dev/null | tr -d '\r' >"$work/none.out" || true
if grep -q 'Microsoft Edge WebView2 Runtime 110.0.1587.40 or later' "$work/none.out" &&
    grep -q 'https://developer.microsoft.com/microsoft-edge/webview2/' "$work/none.out"; then
    pass "without a runtime the reader is told what to install"
else
    fail "without a runtime: $(tr '\n' ' ' <"$work/none.out")"
fi
grep -q "^exit: $noEngine\$" "$work/none.out" && pass "without a runtime the exit code is $noEngine" ||
    fail "without a runtime the exit code is not $noEngine: $(grep '^exit' "$work/none.out")"
exit $failed

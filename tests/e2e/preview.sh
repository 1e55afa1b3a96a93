#!/bin/sh
# `quillmark-pack preview DIR` under Xvfb: the real runtime reads the publication straight from
# its folder (templates and settings as in a packed book), its page files go to the per-user
# folder, and a change to a page file shows in the window without a restart. Then `check` on a
# sound and a broken folder.
set -u
BUILD=$1
SRC=${2:-.}
. "$(dirname "$0")/lib/harness.sh"

PUB=$WORK/preview-book
mkdir -p "$PUB/site/parts"
printf '[Quillmark]\nAppTitle=Preview Test\nRootDirName=site\nIndexPage=site/index.html\n' > "$PUB/qm-config"
printf '<span id="part">from a template</span>' > "$PUB/site/parts/part.html"
page() { # TEXT: the start page, which keeps what it shows in seen.txt
    {
        printf '<!DOCTYPE html><html><body><p id="text">%s</p><!--template:parts/part.html-->\n' "$1"
        printf '<script>window.external.appWriteFile("seen.txt", document.getElementById("text").textContent'
        printf ' + " / " + document.getElementById("part").textContent);</script></body></html>\n'
    } > "$PUB/site/index.html.new"
    mv "$PUB/site/index.html.new" "$PUB/site/index.html"
}
page "version one"

SEEN=$XDG_DATA_HOME/quillmark/preview-book/seen.txt
seen_is() { [ -e "$SEEN" ] && [ "$(tr -d '\r\357\273\277' < "$SEEN")" = "$WANT" ]; }

(ASAN_OPTIONS=detect_leaks=0 exec "$PACK" preview "$PUB" > "$WORK/preview.out" 2> "$WORK/preview.err") &
PID=$!
WANT="version one / from a template"
if wait_for seen_is; then ok "preview shows the folder's page with its template"; else
    fail "preview: first page not seen ($(head -c 300 "$WORK/preview.err"))"
fi
WID=$(window_named 'Preview Test')
[ -n "$WID" ] && ok "preview window titled from the settings" || fail "preview: no window titled Preview Test"
if [ ! -e "$PUB/seen.txt" ] && [ ! -e "$PUB/site/seen.txt" ]; then ok "page files stay out of the folder"; else
    fail "preview wrote into the publication folder"
fi

page "version two"
WANT="version two / from a template"
if wait_for seen_is; then ok "a changed page file shows without a restart"; else
    fail "preview: the change was not shown ($(cat "$SEEN" 2> /dev/null))"
fi
mkdir -p "$PUB/site/parts/new"
printf '<span id="part">a new template text</span>' > "$PUB/site/parts/new/part.html"
sed 's|parts/part.html|parts/new/part.html|' "$PUB/site/index.html" > "$PUB/site/index.html.new"
mv "$PUB/site/index.html.new" "$PUB/site/index.html"
WANT="version two / a new template text"
if wait_for seen_is; then ok "a file in a new folder is found"; else fail "preview: new folder's template not shown"; fi
kill -0 $PID 2> /dev/null && ok "the same process kept running" || fail "preview process ended"
[ -n "$WID" ] && import -window "$WID" "$SHOTS/preview.png" 2> /dev/null
[ -n "$WID" ] && close_window "$WID"
wait_for gone $PID || kill $PID 2> /dev/null
wait $PID 2> /dev/null

# A packed program never reads the preview variable: it shows its own archive.
mkdir -p "$WORK/packed"
"$PACK" build "$PUB" -o "$WORK/packed/packed" 2> /dev/null
OTHER=$WORK/other
mkdir -p "$OTHER/site"
printf '[Quillmark]\nAppTitle=Other\nRootDirName=site\nIndexPage=site/index.html\n' > "$OTHER/qm-config"
printf '<script>window.external.appWriteFile("seen.txt", "other")</script>' > "$OTHER/site/index.html"
(cd "$WORK/packed" && QUILLMARK_PREVIEW=$OTHER ASAN_OPTIONS=detect_leaks=0 exec ./packed > run.out 2> run.err) &
PID=$!
packed_seen() { [ -e "$WORK/packed/seen.txt" ]; }
if wait_for packed_seen && grep -q "version two" "$WORK/packed/seen.txt"; then
    ok "a packed book ignores QUILLMARK_PREVIEW"
else
    fail "packed book: $(cat "$WORK/packed/seen.txt" 2> /dev/null)"
fi
kill $PID 2> /dev/null
wait $PID 2> /dev/null

# check: the sample book is sound; a broken folder gives one line a finding and exit code 1.
# The book as `run` packs it: its film and tune are made, not kept in the sources.
sh "$SRC/quillmark.sh" sample-book "$WORK/sample-book"
if out=$("$PACK" check "$WORK/sample-book") && [ -z "$out" ]; then ok "check: the sample book is sound"; else
    fail "check on the sample book: $out"
fi
printf '<img src="missing.png">\n' > "$OTHER/site/index.html"
printf 'AppTitel=x\n' >> "$OTHER/qm-config"
out=$("$PACK" check "$OTHER")
code=$?
expected="qm-config:5: error: unknown key AppTitel (did you mean AppTitle?)
site/index.html:1: error: address missing.png names no file (site/missing.png)"
[ $code -eq 1 ] && [ "$out" = "$expected" ] && ok "check: findings and exit code 1" ||
    fail "check on a broken folder gave $code: $out"
if "$PACK" build "$OTHER" -o "$WORK/other.bin" 2> "$WORK/build.err" &&
    grep -q "warning: site/index.html:1: address missing.png names no file" "$WORK/build.err"; then
    ok "build warns with the checks and still builds"
else
    fail "build: $(cat "$WORK/build.err")"
fi

conclude

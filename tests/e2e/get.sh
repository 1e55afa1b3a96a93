#!/bin/sh
# quillmark-pack get: the exact bytes the runtime serves for a URL, and refusals as one line
# with exit code 1.
set -u
BUILD=$1
PACK=$BUILD/quillmark-pack
RUNTIME=$BUILD/quillmark-runtime
[ -x "$PACK" ] && [ -x "$RUNTIME" ] || exit 77

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

mkdir -p "$work/pub/site/sub"
printf '[Quillmark]\nAppTitle=Get test\nRootDirName=site\nIndexPage=site/index.html\n' \
    >"$work/pub/qm-config"
printf '<html><!--template:header.htm-->body</html>' >"$work/pub/site/index.html"
printf '<h1>Head</h1>' >"$work/pub/site/header.htm"
printf '<!--template:header.htm-->' >"$work/pub/site/UPPER.HTM"
printf 'blank' >"$work/pub/site/a b.html"
printf 'caf\351' >"$work/pub/site/$(printf 'Caf\303\251.html')"
printf '\200\351\377<!--template:header.htm-->\r\n' >"$work/pub/site/high.html"
printf '<!--template:self.htm-->' >"$work/pub/site/self.html"
printf '(<!--template:self.htm-->)' >"$work/pub/site/self.htm"
head -c 100000 /dev/urandom >"$work/pub/site/sub/picture.bin"

if ! "$PACK" build "$work/pub" -o "$work/program" --runtime "$RUNTIME" >/dev/null 2>"$work/err"; then
    echo "packing failed: $(cat "$work/err")"
    exit 1
fi

# expect URL FILE-WITH-EXPECTED-BYTES
expect() {
    "$PACK" get "$work/program" "$1" >"$work/out" 2>"$work/err"
    rc=$?
    if [ "$rc" -ne 0 ]; then
        fail "$1: exit code $rc: $(cat "$work/err")"
    elif ! cmp -s "$2" "$work/out"; then
        fail "$1: other bytes than expected"
    fi
}
expect_text() {
    printf "$2" >"$work/expected"
    expect "$1" "$work/expected"
}

expect_text 'qmp://site/index.html' '<html><h1>Head</h1>body</html>'
expect_text 'qmp://site/index.html?x=1#top' '<html><h1>Head</h1>body</html>'
expect_text 'QMP://site/index.html' '<html><h1>Head</h1>body</html>'
expect_text 'qmp://site/a%20b.html' 'blank'
# A non-ASCII name: as typed, as the browser escapes it in UTF-8, and as a one-byte escape.
expect_text "$(printf 'qmp://site/Caf\303\251.html')" 'caf\351'
expect_text 'qmp://site/Caf%C3%A9.html' 'caf\351'
expect_text 'qmp://site/Caf%E9.html' 'caf\351'
# A page in any letter case is expanded.
expect_text 'qmp://site/UPPER.HTM' '<h1>Head</h1>'
expect_text 'qmp://site/upper.htm' '<h1>Head</h1>'
expect_text 'qmp://site/high.html' '\200\351\377<h1>Head</h1>\r\n'
expect 'qmp://site/sub/picture.bin' "$work/pub/site/sub/picture.bin"
# A self-referring template stops after 16 passes.
expect_text 'qmp://site/self.html' \
    '((((((((((((((((<!--template:self.htm-->))))))))))))))))'

# refused URL: exit code 1, nothing on standard output, one line on standard error
refused() {
    "$PACK" get "$work/program" "$1" >"$work/out" 2>"$work/err"
    rc=$?
    [ "$rc" -eq 1 ] || fail "$1: exit code $rc, expected 1"
    [ -s "$work/out" ] && fail "$1: output on refusal"
    [ "$(wc -l <"$work/err")" -eq 1 ] || fail "$1: message is not one line: $(cat "$work/err")"
}
refused 'qmp://site/missing.html'
refused 'qmp://site/a%zz.html'
refused 'qmp://'
refused 'site/index.html'
refused 'http://site/index.html'

# A damaged entry, and a page whose template is damaged: the reason, exit code 1, no output.
mkdir -p "$work/bad/site"
printf '[Quillmark]\nRootDirName=site\n' >"$work/bad/qm-config"
head -c 3000 /dev/urandom >"$work/bad/site/broken.htm"
printf 'x<!--template:broken.htm-->' >"$work/bad/site/uses.html"
"$PACK" archive "$work/bad" -o "$work/bad.zip" >/dev/null 2>&1 || fail "archive of bad"
# The local header's name is followed by the entry's data (no extra field).
at=$(grep -obUa 'site/broken.htm' "$work/bad.zip" | head -n 1 | cut -d: -f1)
flip=$((at + 15 + 100))
byte=$(od -An -tu1 -j "$flip" -N 1 "$work/bad.zip" | tr -d ' ')
# shellcheck disable=SC2059
printf "\\$(printf %o $((255 - byte)))" | dd of="$work/bad.zip" bs=1 seek="$flip" conv=notrunc 2>/dev/null
"$PACK" attach "$work/bad.zip" -o "$work/bad-program" --runtime "$RUNTIME" >/dev/null 2>&1 ||
    fail "attach of bad"
for url in 'qmp://site/broken.htm' 'qmp://site/uses.html'; do
    "$PACK" get "$work/bad-program" "$url" >"$work/out" 2>"$work/err"
    rc=$?
    [ "$rc" -eq 1 ] || fail "$url: damaged entry gives exit code $rc, expected 1"
    [ -s "$work/out" ] && fail "$url: output for a damaged entry"
    grep -q 'site/broken.htm: \(damaged entry data\|CRC-32 mismatch\)' "$work/err" ||
        fail "$url: no reason given: $(cat "$work/err")"
done

# A large stored entry goes out in pieces: damaged in its middle, the output stops short of
# the whole and the exit code is 1, so that it never looks complete.
mkdir -p "$work/film/site"
printf '[Quillmark]\nRootDirName=site\n' >"$work/film/qm-config"
head -c 3500000 /dev/urandom >"$work/film/site/film.webm"
"$PACK" archive "$work/film" -o "$work/film.zip" >/dev/null 2>&1 || fail "archive of film"
"$PACK" get "$work/film.zip" 'qmp://site/film.webm' | cmp -s - "$work/film/site/film.webm" ||
    fail "film.webm: other bytes than expected"
at=$(grep -obUa 'site/film.webm' "$work/film.zip" | head -n 1 | cut -d: -f1)
flip=$((at + 14 + 2000000))
byte=$(od -An -tu1 -j "$flip" -N 1 "$work/film.zip" | tr -d ' ')
# shellcheck disable=SC2059
printf "\\$(printf %o $((255 - byte)))" | dd of="$work/film.zip" bs=1 seek="$flip" conv=notrunc 2>/dev/null
"$PACK" get "$work/film.zip" 'qmp://site/film.webm' >"$work/out" 2>"$work/err"
rc=$?
[ "$rc" -eq 1 ] || fail "damaged film: exit code $rc, expected 1"
[ "$(wc -c <"$work/out")" -lt 3500000 ] || fail "damaged film: the whole length came out"
grep -q 'site/film.webm: CRC-32 mismatch' "$work/err" || fail "damaged film: $(cat "$work/err")"

"$PACK" get "$work/program" >/dev/null 2>&1
[ $? -eq 2 ] || fail "a missing URL is no usage error"
"$PACK" get "$work/missing-program" 'qmp://site/index.html' >/dev/null 2>&1
[ $? -eq 1 ] || fail "a missing program does not fail"

[ "$failures" -eq 0 ] || exit 1
echo "get: all passed"

#!/bin/sh
# A reader's data (the engine's local storage here) follows the book, not its file: kept across
# a rename, a copy and the author's next edition, never shared by two books of the same file
# name, and taken over once from where a book without an identity kept it.
set -u
BUILD=$1
NEEDED=zip
. "$(dirname "$0")/lib/harness.sh"

# make_folder NAME TITLE: a publication in $WORK/NAME whose page counts its starts in local
# storage and writes the count it found into seen.txt beside the program, then closes.
make_folder() {
    mkdir -p "$WORK/$1/site"
    printf '[Quillmark]\nAppTitle=%s\nRootDirName=site\nIndexPage=site/index.html\n' "$2" \
        > "$WORK/$1/qm-config"
    cat > "$WORK/$1/site/index.html" << 'EOF2'
<!DOCTYPE html><html><body><script>
var n = Number(localStorage.getItem('count') || 0);
localStorage.setItem('count', String(n + 1));
window.external.appWriteFile('seen.txt', String(n));
setTimeout(function () { window.close(); }, 800);
</script></body></html>
EOF2
}

# seen PROGRAM: runs it in its folder and prints the count its page found.
seen() {
    dir=$(dirname "$1")
    rm -f "$dir/seen.txt"
    (cd "$dir" && ASAN_OPTIONS=detect_leaks=0 timeout 60 "./$(basename "$1")" \
        > "$dir/run.out" 2> "$dir/run.err")
    tr -dc '0-9' < "$dir/seen.txt" 2> /dev/null
}

expect_seen() { # PROGRAM COUNT WHAT
    got=$(seen "$1")
    [ "$got" = "$2" ] && ok "$3" || fail "$3: the page found '$got', not '$2' ($(head -c 300 "$(dirname "$1")/run.err"))"
}

make_folder first "First"
mkdir -p "$WORK/a"
"$PACK" build "$WORK/first" -o "$WORK/a/book" --runtime "$RUNTIME" 2> "$WORK/build.err" ||
    fail "packing: $(cat "$WORK/build.err")"
grep -q "qm-id is this book's new identity" "$WORK/build.err" && [ "$(wc -l < "$WORK/build.err")" -eq 1 ] &&
    ok "the first build gives the folder its identity, in one line" ||
    fail "first build said: $(cat "$WORK/build.err")"
ID=$(cat "$WORK/first/qm-id")
expect_seen "$WORK/a/book" 0 "a new book starts with nothing"
[ -d "$XDG_DATA_HOME/quillmark/book-$ID/engine" ] && [ ! -e "$XDG_DATA_HOME/book" ] &&
    ok "the engine keeps its data under the book's identity" ||
    fail "engine data: $(ls "$XDG_DATA_HOME" "$XDG_DATA_HOME/quillmark" 2> /dev/null | tr '\n' ' ')"

mv "$WORK/a/book" "$WORK/a/renamed"
expect_seen "$WORK/a/renamed" 1 "data kept across a rename"
mkdir -p "$WORK/copy"
cp "$WORK/a/renamed" "$WORK/copy/another name"
expect_seen "$WORK/copy/another name" 2 "data kept across a copy"

sed -i 's/<body>/<body><p>Second edition<\/p>/' "$WORK/first/site/index.html"
mkdir -p "$WORK/a2"
"$PACK" build "$WORK/first" -o "$WORK/a2/book" --runtime "$RUNTIME" 2> "$WORK/build2.err" ||
    fail "packing the next edition"
[ -s "$WORK/build2.err" ] && fail "the next edition's build said: $(cat "$WORK/build2.err")"
[ "$(cat "$WORK/first/qm-id")" = "$ID" ] || fail "the folder's identity changed"
expect_seen "$WORK/a2/book" 3 "data kept in the author's next edition"

# Another book, with the same file name, the same root folder and so the same origin.
make_folder second "Second"
mkdir -p "$WORK/b"
"$PACK" build "$WORK/second" -o "$WORK/b/book" --runtime "$RUNTIME" 2> /dev/null || fail "packing"
[ "$(cat "$WORK/second/qm-id")" != "$ID" ] || fail "two folders got the same identity"
expect_seen "$WORK/b/book" 0 "another book of the same file name shares nothing"
expect_seen "$WORK/a2/book" 4 "and left the first book's data alone"

# A book in a system folder, where a package would install it, keeps its page files in the
# per-user folder whoever runs it: root too, who could write beside it.
if [ "$(id -u)" = 0 ]; then
    OPT=$(mktemp -d /opt/qm-e2e.XXXXXX)
    cp "$WORK/a2/book" "$OPT/book"
    FILES=$XDG_DATA_HOME/quillmark/book-$ID/files
    (cd "$WORK" && ASAN_OPTIONS=detect_leaks=0 timeout 60 "$OPT/book" > "$WORK/opt.out" 2> "$WORK/opt.err")
    [ "$(tr -dc '0-9' < "$FILES/seen.txt" 2> /dev/null)" = 5 ] && [ ! -e "$OPT/seen.txt" ] &&
        ok "a book under /opt run by root keeps its page files in the per-user folder" ||
        fail "page files of a book under /opt: $(ls "$OPT" "$FILES" 2> /dev/null | tr '\n' ' ') ($(head -c 300 "$WORK/opt.err"))"
    rm -rf "$OPT"
else
    echo "skipped: a book under /opt run by root (not root)"
fi

# A book built before identities: its data stays under its file name, and its next edition,
# which has one, takes that data over once.
make_folder old "Old"
mkdir -p "$WORK/c" "$WORK/c2"
"$PACK" archive "$WORK/old" -o "$WORK/old.zip" 2> /dev/null &&
    zip -q -d "$WORK/old.zip" qm-id &&
    "$PACK" attach "$WORK/old.zip" -o "$WORK/c/legacy" --runtime "$RUNTIME" 2> /dev/null ||
    fail "making a book without an identity"
"$PACK" list "$WORK/c/legacy" | grep -q '^qm-id$' && fail "the old book has an identity"
expect_seen "$WORK/c/legacy" 0 "an old book starts with nothing"
expect_seen "$WORK/c/legacy" 1 "an old book keeps its data"
[ -d "$XDG_DATA_HOME/legacy/localstorage" ] && ok "an old book's engine data stays under its file name" ||
    fail "no $XDG_DATA_HOME/legacy/localstorage"
"$PACK" build "$WORK/old" -o "$WORK/c2/legacy" --runtime "$RUNTIME" 2> /dev/null || fail "packing"
OLD_ID=$(cat "$WORK/old/qm-id")
expect_seen "$WORK/c2/legacy" 2 "the next edition takes the old book's data over"
[ ! -e "$XDG_DATA_HOME/legacy" ] && [ -d "$XDG_DATA_HOME/quillmark/book-$OLD_ID/engine" ] &&
    ok "the old folder has moved under the identity" || fail "the old folder is still there"
expect_seen "$WORK/c/legacy" 0 "the old edition, run again, starts afresh"

conclude

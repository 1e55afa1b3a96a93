#!/bin/sh
# Sealed books: keygen, build --sign, verify's exit codes, minisign's check of the detached
# signature, a secret key left in the folder, a book repacked with stock tools and sealed
# again by another key, and the program's own check: a changed byte shows the message and
# ends with exit code 3; a copy sealed by another key than the one first seen is refused with
# exit code 4.
set -u
BUILD=$1
SOURCE=$2
NEEDED="minisign zip unzip"
. "$SOURCE/tests/e2e/lib/harness.sh"
export QUILLMARK_KEY_PASSWORD=correct-horse

mkdir -p "$WORK/folder/site" "$WORK/keys"
printf '[Quillmark]\r\nAppTitle=Sealed e2e\r\nRootDirName=site\r\nIndexPage=site/index.html\r\n' \
    > "$WORK/folder/qm-config"
printf '<html><body><script>%s</script>The sealed start page</body></html>' \
    'window.external.appWriteFile("loaded.txt", "yes")' > "$WORK/folder/site/index.html"
head -c 3000000 /dev/urandom > "$WORK/folder/site/film.webm"

# keygen: 0600, a second run refuses to replace it, -f replaces it.
"$PACK" keygen -o "$WORK/keys/author.key" --comment "Ann Author" 2> "$WORK/keygen.err" ||
    fail "keygen: $(cat "$WORK/keygen.err")"
[ "$(stat -c %a "$WORK/keys/author.key")" = 600 ] || fail "the secret key is not mode 0600"
grep -q "Back up" "$WORK/keygen.err" || fail "keygen gave no reminder to back the key up"
before=$(cat "$WORK/keys/author.key")
"$PACK" keygen -o "$WORK/keys/author.key" 2> /dev/null && fail "keygen replaced a key without -f"
[ "$(cat "$WORK/keys/author.key")" = "$before" ] || fail "keygen changed a key without -f"
"$PACK" keygen -o "$WORK/keys/other.key" --no-password --comment Mallory 2> /dev/null ||
    fail "keygen --no-password"

# build --sign with --minisig; a wrong password signs nothing.
mkdir -p "$WORK/book"
QUILLMARK_KEY_PASSWORD=wrong "$PACK" build "$WORK/folder" -o "$WORK/book/bad" --runtime "$RUNTIME" \
    --sign "$WORK/keys/author.key" 2> /dev/null && fail "a wrong password sealed a book"
"$PACK" build "$WORK/folder" -o "$WORK/book/book" --runtime "$RUNTIME" \
    --sign "$WORK/keys/author.key" --minisig 2> "$WORK/build.err" ||
    fail "build --sign: $(cat "$WORK/build.err")"

# verify_code FILE KEY EXPECTED WHAT
verify_code() {
    "$PACK" verify "$1" --key "$2" > "$WORK/verify.out" 2>&1
    code=$?
    [ $code -eq "$3" ] && ok "verify: $4" || fail "verify $4: exit code $code ($(cat "$WORK/verify.out"))"
}
verify_code "$WORK/book/book" "$WORK/keys/author.key.pub" 0 "intact"
verify_code "$WORK/book/book" "$WORK/keys/other.key.pub" 5 "sealed by another key"
minisign -Vq -p "$WORK/keys/author.key.pub" -m "$WORK/book/book" ||
    fail "minisign does not verify the book's detached signature"

cp "$WORK/book/book" "$WORK/changed"
size=$(stat -c %s "$WORK/changed")
# One byte in the middle of the film.
python3 -c 'import sys
f = open(sys.argv[1], "r+b"); f.seek(int(sys.argv[2])); b = f.read(1); f.seek(int(sys.argv[2]))
f.write(bytes([b[0] ^ 1]))' "$WORK/changed" $((size - 1500000))
verify_code "$WORK/changed" "$WORK/keys/author.key.pub" 3 "one changed byte differs"
minisign -Vq -p "$WORK/keys/author.key.pub" -m "$WORK/changed" -x "$WORK/book/book.minisig" \
    2> /dev/null && fail "minisign verified a changed book"

"$PACK" build "$WORK/folder" -o "$WORK/plain" --runtime "$RUNTIME" 2> /dev/null
verify_code "$WORK/plain" "$WORK/keys/author.key.pub" 4 "unsealed"

# A secret key in the folder is never packed.
cp "$WORK/keys/other.key" "$WORK/folder/site/key.txt"
"$PACK" build "$WORK/folder" -o "$WORK/leak" --runtime "$RUNTIME" 2> "$WORK/leak.err" &&
    fail "build packed a folder holding a secret key"
grep -q "secret key" "$WORK/leak.err" || fail "build named no secret key: $(cat "$WORK/leak.err")"
rm "$WORK/folder/site/key.txt"

# --seal-info: who and when, without a window.
"$WORK/book/book" --seal-info > "$WORK/info.out" 2>&1
grep -q "comment: Ann Author" "$WORK/info.out" && grep -q "state: intact" "$WORK/info.out" ||
    fail "--seal-info: $(cat "$WORK/info.out")"

# The program itself: the intact book opens, and its key is remembered.
start book && { close_window "$WID"; ends_cleanly book; }
grep -q "	" "$XDG_DATA_HOME/quillmark/sealed-books" 2> /dev/null ||
    fail "the book's key was not remembered"

# A changed byte of the start page: the message, no page, exit code 3.
mkdir -p "$WORK/broken"
cp "$WORK/book/book" "$WORK/broken/broken"
# The start page's local header: its name 30 bytes after the header's signature.
offset=$(python3 -c 'import sys
data = open(sys.argv[1], "rb").read()
at = data.find(b"PK\x03\x04")
while at >= 0 and data[at + 30:at + 45] != b"site/index.html":
    at = data.find(b"PK\x03\x04", at + 1)
print(at + 30 + 15 + 12 + 2)' "$WORK/broken/broken")
python3 -c 'import sys
f = open(sys.argv[1], "r+b"); f.seek(int(sys.argv[2])); b = f.read(1); f.seek(int(sys.argv[2]))
f.write(bytes([b[0] ^ 1]))' "$WORK/broken/broken" "$offset"
launch broken
BOX=
wait_for eval 'BOX=$(window_named "Sealed book"); [ -n "$BOX" ]'
if [ -n "$BOX" ]; then
    ok "a changed start page shows the sealed book's message"
    import -window root "$SHOTS/seal-broken.png" 2> /dev/null
    xdotool windowactivate --sync "$BOX" key Return > /dev/null 2>&1
else
    fail "a changed start page showed no message ($(head -c 300 "$WORK/broken/run.err"))"
fi
wait_for gone $PID || kill $PID 2> /dev/null
wait $PID
code=$?
[ $code -eq 3 ] || fail "a changed book ended with exit code $code, not 3"
[ -e "$WORK/broken/loaded.txt" ] && fail "the changed start page ran"

# Repacked with stock tools and sealed again by another key: the program refuses it.
PASS=$(sed -n 's/^QUILLMARK_PASSPHRASE:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
mkdir -p "$WORK/unpacked" "$WORK/book3"
(cd "$WORK/unpacked" && unzip -qq -P "$PASS" "$WORK/book/book" 2> /dev/null)
printf '<html><body><script>%s</script>Changed!</body></html>' \
    'window.external.appWriteFile("loaded.txt", "yes")' > "$WORK/unpacked/site/index.html"
rm -f "$WORK/unpacked/qm-keys"
(cd "$WORK/unpacked" && zip -qq -r -P "$PASS" "$WORK/repacked.zip" .)
# A book without an identity is pinned by its file name, which the copy carries too.
"$PACK" attach "$WORK/repacked.zip" -o "$WORK/book3/book" --runtime "$RUNTIME" 2> /dev/null
"$PACK" sign "$WORK/book3/book" --key "$WORK/keys/other.key" 2> /dev/null ||
    fail "sign with the other key"
verify_code "$WORK/book3/book" "$WORK/keys/author.key.pub" 5 "a resealed copy names its other key"
( cd "$WORK/book3" && ASAN_OPTIONS=detect_leaks=0 exec ./book > run.out 2> run.err ) &
PID=$!
BOX=
wait_for eval 'BOX=$(window_named "Sealed book"); [ -n "$BOX" ]'
if [ -n "$BOX" ]; then
    ok "a copy sealed by another key is questioned"
    xdotool windowactivate --sync "$BOX" key Return > /dev/null 2>&1
else
    fail "a copy sealed by another key opened without a question"
fi
wait_for gone $PID || kill $PID 2> /dev/null
wait $PID
code=$?
[ $code -eq 4 ] || fail "a refused copy ended with exit code $code, not 4"
[ -e "$WORK/book3/loaded.txt" ] && fail "the copy sealed by another key ran its page"
grep -q "another key\|sealed by key" "$WORK/book3/run.err" || fail "no warning on standard error"

conclude

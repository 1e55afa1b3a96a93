#!/bin/sh
# quillmark-pack and the runtime's archive start-up, run as the user runs them.
#   sh pack.sh BUILD_DIR SOURCE_DIR
set -u

BUILD=$(cd "$1" && pwd)
PACK="$BUILD/quillmark-pack"
RUNTIME="$BUILD/quillmark-runtime"
WORK=$(mktemp -d /tmp/qm-e2e-pack.XXXXXX)
trap 'rm -rf "$WORK"' EXIT INT TERM
failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
ok() {
    echo "ok: $*"
}
# expect_one_line FILE WHAT: the file holds exactly one line of text.
expect_one_line() {
    lines=$(wc -l < "$1")
    if [ "$lines" -eq 1 ] && [ -s "$1" ]; then
        ok "$2: $(cat "$1")"
    else
        fail "$2: expected one line of message, got $lines:"
        cat "$1" >&2
    fi
}

for program in "$PACK" "$RUNTIME"; do
    if [ ! -x "$program" ]; then
        echo "SKIP: $program is not built" >&2
        exit 77
    fi
done

# A small publication with a nested folder, a non-ASCII name, an empty file and binary data.
PUB="$WORK/pub"
mkdir -p "$PUB/site/css" "$PUB/site/média"
printf '[Quillmark]\r\nAppTitle=End to end\r\nRootDirName=site\r\nIndexPage=site/index.html\r\n' \
    > "$PUB/qm-config"
printf '<html><body><!--template:menu.html--><p>Index</p></body></html>\n' > "$PUB/site/index.html"
printf '<nav>menu</nav>' > "$PUB/site/menu.html"
printf 'p { color: red; }\n' > "$PUB/site/css/style.css"
head -c 65536 /dev/urandom > "$PUB/site/média/noise.bin"
: > "$PUB/site/empty.txt"

# build, list, cat
if "$PACK" build "$PUB" -o "$WORK/book" 2> "$WORK/build.err"; then
    ok "build"
else
    fail "build exited $?: $(cat "$WORK/build.err")"
fi
# The first build gives the folder its identity and says so in one line; later builds are quiet.
[ "$(wc -l < "$WORK/build.err")" -eq 1 ] && grep -q "$PUB/qm-id is this book's new identity" "$WORK/build.err" &&
    [ -s "$PUB/qm-id" ] && ok "the first build writes the book's identity into the folder" ||
    fail "first build: $(cat "$WORK/build.err")"
"$PACK" build "$PUB" -o "$WORK/book" 2> "$WORK/build.err" || fail "second build exited $?"
[ -s "$WORK/build.err" ] && fail "build printed on a quiet run: $(cat "$WORK/build.err")"
[ -x "$WORK/book" ] || fail "the program is not executable"
ls -a "$WORK" | grep -q '^\.book\.' && fail "a temporary file was left beside the program"

"$PACK" list "$WORK/book" > "$WORK/list.txt" || fail "list exited $?"
printf '%s\n' qm-config qm-id site/css/style.css site/empty.txt site/index.html site/menu.html \
    'site/média/noise.bin' > "$WORK/list.expected"
if cmp -s "$WORK/list.txt" "$WORK/list.expected"; then
    ok "list: the settings entry first, then every file by name"
else
    fail "list gave:"
    cat "$WORK/list.txt" >&2
fi
"$PACK" list -l "$WORK/book" > "$WORK/list-long.txt" || fail "list -l exited $?"
# Random bytes do not shrink and are stored; the settings entry keeps deflate.
grep -Eq '^ +65536 +65548  stored +site/média/noise\.bin$' "$WORK/list-long.txt" &&
    grep -Eq '^ +[0-9]+ +[0-9]+  deflate +qm-config$' "$WORK/list-long.txt" &&
    ok "list -l shows sizes and method" || fail "list -l: $(cat "$WORK/list-long.txt")"

for entry in qm-config site/index.html site/css/style.css site/empty.txt 'site/média/noise.bin'; do
    "$PACK" cat "$WORK/book" "$entry" > "$WORK/cat.out" || fail "cat $entry exited $?"
    cmp -s "$WORK/cat.out" "$PUB/$entry" && ok "cat $entry" || fail "cat $entry differs"
done
"$PACK" cat "$WORK/book" SITE/CSS/STYLE.CSS > "$WORK/cat.out" &&
    cmp -s "$WORK/cat.out" "$PUB/site/css/style.css" && ok "cat ignores ASCII letter case" ||
    fail "cat SITE/CSS/STYLE.CSS"
for missing in /site/index.html 'site\index.html' site/nothing.html; do
    if "$PACK" cat "$WORK/book" "$missing" > "$WORK/cat.out" 2> "$WORK/cat.err"; then
        fail "cat $missing succeeded"
    else
        [ -s "$WORK/cat.out" ] && fail "cat $missing wrote output"
        expect_one_line "$WORK/cat.err" "cat $missing"
    fi
done

# A damaged byte deep in a stored entry: cat streams what it read, then fails with the reason
# rather than ending as if the entry were whole.
mkdir "$WORK/lone"
head -c 300000 /dev/urandom > "$WORK/lone/film.bin"
"$PACK" archive "$WORK/lone" -o "$WORK/lone.zip" 2> /dev/null || fail "archive of one file"
at=$((30 + 8 + 12 + 200000)) # local header, name, encryption header, into the data
byte=$(od -An -tu1 -j "$at" -N1 "$WORK/lone.zip" | tr -d ' ')
if [ "$byte" = 0 ]; then flipped='\001'; else flipped='\000'; fi
printf "$flipped" | dd of="$WORK/lone.zip" bs=1 seek="$at" conv=notrunc 2> /dev/null
if "$PACK" cat "$WORK/lone.zip" film.bin > "$WORK/cat.out" 2> "$WORK/cat.err"; then
    fail "cat of a damaged entry succeeded"
else
    expect_one_line "$WORK/cat.err" "cat of a damaged entry"
    [ "$(wc -c < "$WORK/cat.out")" -lt 300000 ] || fail "cat wrote all of a damaged entry"
fi

# archive and attach make the same program; Info-ZIP checks every entry.
"$PACK" archive "$PUB" -o "$WORK/pub.zip" || fail "archive exited $?"
[ -x "$WORK/pub.zip" ] && fail "the archive is executable"
"$PACK" attach "$WORK/pub.zip" -o "$WORK/book2" --runtime "$RUNTIME" || fail "attach exited $?"
"$PACK" list "$WORK/book2" | cmp -s - "$WORK/list.expected" && ok "archive + attach" ||
    fail "archive + attach lists differently"
"$PACK" list "$WORK/pub.zip" | cmp -s - "$WORK/list.expected" && ok "list reads a plain archive" ||
    fail "list of the plain archive"
PASS=$(sed -n 's/^QUILLMARK_PASSPHRASE:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
if command -v unzip > /dev/null && [ -n "$PASS" ]; then
    unzip -tqq -P "$PASS" "$WORK/pub.zip" > /dev/null 2>&1 && ok "unzip -t verifies every entry" ||
        fail "unzip -t"
fi
# A built program serves as the runtime of another: its own archive is dropped.
cp -r "$PUB/site/css" "$WORK/css"
"$PACK" build "$WORK/css" -o "$WORK/book3" --runtime "$WORK/book" 2> /dev/null &&
    [ "$("$PACK" list "$WORK/book3" | tr '\n' ' ')" = "qm-id style.css " ] &&
    ok "a program as the runtime" ||
    fail "a program as the runtime"

# Failures: one line naming the path, a non-zero exit, nothing left behind.
echo previous > "$WORK/kept"
check_failure() { # WHAT COMMAND...
    what=$1
    shift
    if "$@" > "$WORK/fail.out" 2> "$WORK/fail.err"; then
        fail "$what succeeded"
    else
        expect_one_line "$WORK/fail.err" "$what"
    fi
}
check_failure "build of a missing folder" "$PACK" build "$WORK/missing" -o "$WORK/kept"
grep -q "$WORK/missing" "$WORK/fail.err" || fail "the message does not name the folder"
mkfifo "$WORK/pub/site/pipe"
check_failure "build of a folder with a pipe" "$PACK" build "$PUB" -o "$WORK/kept"
rm "$WORK/pub/site/pipe"
check_failure "build into a missing folder" "$PACK" build "$PUB" -o "$WORK/no/such/program"
check_failure "build with a missing runtime" "$PACK" build "$PUB" -o "$WORK/kept" --runtime "$WORK/none"
check_failure "list of a program without an archive" "$PACK" list "$RUNTIME"
check_failure "list of a missing program" "$PACK" list "$WORK/none"
check_failure "an unknown command" "$PACK" unpack "$WORK/book"
check_failure "build without -o" "$PACK" build "$PUB"
# An output inside the publication folder, also through a link, is refused before anything is
# written: the page and the settings stay as they were.
cp "$PUB/qm-config" "$WORK/qm-config.before"
ln -s "$PUB/site" "$WORK/site-link"
for output in "$PUB/qm-config" "$PUB/site/new-program" "$WORK/site-link/new-program" "$PUB"; do
    check_failure "build into $output" "$PACK" build "$PUB" -o "$output" --runtime "$RUNTIME"
    check_failure "archive into $output" "$PACK" archive "$PUB" -o "$output"
done
cmp -s "$PUB/qm-config" "$WORK/qm-config.before" && [ ! -e "$PUB/site/new-program" ] &&
    ! ls -a "$PUB" "$PUB/site" | grep -q '^\.[^.]' &&
    ok "an output inside the folder is refused" || fail "an output inside the folder was written"
rm "$WORK/site-link"
[ "$(cat "$WORK/kept")" = previous ] && ok "a failed build leaves the output as it was" ||
    fail "a failed build changed the output"
[ -z "$(ls -a "$WORK" | grep '^\.kept\.')" ] || fail "a temporary output was left behind"

# A stored film of more than 1 MiB gets its key states into the archive's own qm-keys entry,
# which stays inside: list shows it only in its long form, cat and the content road refuse
# it. The folder's own file of that name is left out.
MEDIA="$WORK/media"
mkdir -p "$MEDIA/site"
printf '[Quillmark]\r\nRootDirName=site\r\nIndexPage=site/index.html\r\n' > "$MEDIA/qm-config"
printf '<video src="film.webm"></video>' > "$MEDIA/site/index.html"
head -c 1500000 /dev/urandom > "$MEDIA/site/film.webm"
printf 'not key states' > "$MEDIA/qm-keys"
"$PACK" build "$MEDIA" -o "$WORK/media-book" --runtime "$RUNTIME" 2> "$WORK/media.err" ||
    fail "build of the media folder exited $?"
grep -q 'qm-keys is a name of the program.s own; the file is left out' "$WORK/media.err" &&
    ok "the folder's own qm-keys is left out with a warning" ||
    fail "no warning about the folder's qm-keys: $(cat "$WORK/media.err")"
[ "$("$PACK" list "$WORK/media-book" | tr '\n' ' ')" = "qm-config qm-id site/film.webm site/index.html " ] &&
    ok "list leaves the key index out" || fail "list: $("$PACK" list "$WORK/media-book")"
"$PACK" list -l "$WORK/media-book" | grep -Eq '^ +[0-9]+ +[0-9]+  deflate +qm-keys$' &&
    "$PACK" list -l "$WORK/media-book" | grep -Eq '^ +1500000 +1500012  stored +site/film\.webm$' &&
    ok "list -l shows the key index after the stored film" ||
    fail "list -l: $("$PACK" list -l "$WORK/media-book")"
"$PACK" cat "$WORK/media-book" site/film.webm | cmp -s - "$MEDIA/site/film.webm" &&
    ok "cat of the indexed film" || fail "cat of the indexed film differs"
for entry in qm-keys QM-KEYS; do
    check_failure "cat $entry" "$PACK" cat "$WORK/media-book" "$entry"
    [ -s "$WORK/fail.out" ] && fail "cat $entry wrote output"
done
for url in qmp://qm-keys qmp://site/qm-keys; do
    check_failure "get $url" "$PACK" get "$WORK/media-book" "$url"
done
"$PACK" archive "$MEDIA" -o "$WORK/media.zip" 2> /dev/null || fail "archive of the media folder"
if command -v unzip > /dev/null && [ -n "$PASS" ]; then
    unzip -tqq -P "$PASS" "$WORK/media.zip" > /dev/null 2>&1 &&
        ok "unzip -t verifies the key index too" || fail "unzip -t of the media archive"
fi

# Options in their long forms.
"$PACK" build --output="$WORK/book4" --runtime="$RUNTIME" -- "$PUB" &&
    "$PACK" list "$WORK/book4" | cmp -s - "$WORK/list.expected" && ok "--output= and --runtime=" ||
    fail "--output= and --runtime="

# An interrupted build leaves no temporary file; the output is either whole or absent.
mkdir -p "$WORK/large"
for i in 1 2 3 4 5 6 7 8; do
    head -c 3000000 /dev/urandom > "$WORK/large/part$i.bin"
done
"$PACK" build "$WORK/large" -o "$WORK/large-program" 2> /dev/null &
pid=$!
sleep 1
kill -INT $pid 2> /dev/null
wait $pid
if ls -a "$WORK" | grep -q '^\.large-program\.'; then
    fail "an interrupted build left its temporary file"
elif [ -e "$WORK/large-program" ] && ! "$PACK" list "$WORK/large-program" > /dev/null 2>&1; then
    fail "an interrupted build left a broken program"
else
    ok "an interrupted build leaves nothing half-written"
fi

# The runtime itself. Until the window exists, messages go to standard error; once it does,
# a message dialog may appear, which is closed with Return.
# GTK and fontconfig keep memory until exit; that is not the program's leak.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
run_runtime() { # PROGRAM: sets status, writes $WORK/run.err
    attempt=0
    while :; do
        run_runtime_once "$1"
        # Servers of parallel test runs can race for a display number; try another one.
        grep -q "cannot open display" "$WORK/run.err" && [ $attempt -lt 3 ] || break
        attempt=$((attempt + 1))
    done
}
run_runtime_once() {
    if command -v xvfb-run > /dev/null && command -v xdotool > /dev/null; then
        timeout 120 xvfb-run -a -n $((200 + ($$ + attempt * 37) % 600)) sh -c '
            "$1" 2> "$2" &
            pid=$!
            tries=0
            while kill -0 $pid 2> /dev/null && [ $tries -lt 100 ]; do
                sleep 0.2
                tries=$((tries + 1))
                xdotool search --onlyvisible --name "^Error$" windowfocus --sync key Return \
                    > /dev/null 2>&1
            done
            kill $pid 2> /dev/null
            wait $pid' sh "$1" "$WORK/run.err"
    else
        timeout 60 "$1" 2> "$WORK/run.err"
    fi
    status=$?
}

: > "$WORK/empty.zip"
"$PACK" attach "$WORK/empty.zip" -o "$WORK/empty-program" --runtime "$RUNTIME" 2> /dev/null ||
    fail "attach of an empty archive"
run_runtime "$WORK/empty-program"
if [ "$status" -ne 0 ]; then
    fail "a zero-length archive: exit code $status ($(cat "$WORK/run.err"))"
elif [ -s "$WORK/run.err" ] && ! grep -q "This is not a valid Windows application" "$WORK/run.err"; then
    fail "a zero-length archive: unexpected message: $(cat "$WORK/run.err")"
else
    ok "a zero-length archive: exit code 0"
fi

cp "$RUNTIME" "$WORK/bare-runtime"
run_runtime "$WORK/bare-runtime"
if [ "$status" -eq 0 ]; then
    fail "a program without an archive exited with 0"
elif [ ! -s "$WORK/run.err" ]; then
    fail "a program without an archive said nothing"
else
    ok "a program without an archive: exit code $status, $(head -n 1 "$WORK/run.err")"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)" >&2
    exit 1
fi
echo "all passed"

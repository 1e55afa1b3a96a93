#!/bin/sh
# Debian packages: the tools' package from cpack and a book's package from `quillmark-pack deb`,
# their fields and files read back with dpkg-deb, lintian on the book's package, and, as root
# where the dependencies are present, both installed and removed again. The installed book runs
# under Xvfb as an ordinary user, whose page files go to the per-user folder.
set -u
BUILD=$1
SRC=${2:-.}
NEEDED="dpkg-deb dpkg-shlibdeps cpack strip desktop-file-validate"
. "$(dirname "$0")/lib/harness.sh"

field() { dpkg-deb -f "$1" "$2"; }
has_file() { dpkg-deb -c "$1" | awk '{ print $6 }' | grep -qx "$2"; }
depends_on() { field "$1" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -qx "$2"; }

# --- The tools' package ---
(cd "$BUILD" && cpack -G DEB -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip -B "$WORK/cpack" > "$WORK/cpack.log" 2>&1)
TOOLS=$(ls "$WORK"/cpack/quillmark_*.deb 2> /dev/null | head -n 1)
if [ -z "$TOOLS" ]; then
    fail "cpack made no package ($(tail -c 400 "$WORK/cpack.log"))"
else
    [ "$(field "$TOOLS" Package)" = quillmark ] && ok "tools: package quillmark" || fail "tools: Package field"
    for dep in libc6 libwebkit2gtk-4.1-0 libgtk-3-0 libdeflate0 gstreamer1.0-plugins-good; do
        depends_on "$TOOLS" $dep && ok "tools: depends on $dep" || fail "tools: no $dep in $(field "$TOOLS" Depends)"
    done
    field "$TOOLS" Recommends | grep -q libgl1-mesa-dri && ok "tools: recommends libgl1-mesa-dri" ||
        fail "tools: Recommends is $(field "$TOOLS" Recommends)"
    for f in ./usr/bin/quillmark-pack ./usr/bin/quillmark-runtime ./usr/bin/quillmark-styles \
        ./usr/share/man/man1/quillmark-pack.1.gz ./usr/share/man/man1/quillmark-runtime.1.gz \
        ./usr/share/man/man1/quillmark-styles.1.gz ./usr/share/doc/quillmark/README.md; do
        has_file "$TOOLS" "$f" && ok "tools: holds $f" || fail "tools: $f missing"
    done
fi

# --- A book's package ---
PUB=$WORK/pub
mkdir -p "$PUB/site"
printf '[Quillmark]\nAppTitle=Deb Test Book\nRootDirName=site\nIndexPage=site/index.html\n' > "$PUB/qm-config"
cat > "$PUB/site/index.html" << 'EOF'
<!DOCTYPE html><html><body><p>installed</p>
<script>window.external.appWriteFile('note.txt', 'kept by the reader');</script></body></html>
EOF
convert -size 48x48 xc:'#c03020' "$WORK/icon.png"
mkdir -p "$WORK/book"
"$PACK" build "$PUB" --icon "$WORK/icon.png" -o "$WORK/book/deb-test-book" 2> "$WORK/build.err" ||
    fail "build: $(cat "$WORK/build.err")"
BOOK=$WORK/deb-test-book_1.2_test.deb
if "$PACK" deb "$WORK/book/deb-test-book" -o "$BOOK" --version 1.2 \
    --maintainer 'Book Author <author@example.org>' > "$WORK/deb.out" 2> "$WORK/deb.err"; then
    ok "deb made $(wc -c < "$BOOK") bytes"
else
    fail "deb: $(cat "$WORK/deb.err")"
fi
[ -s "$BOOK" ] || conclude
[ "$(field "$BOOK" Package)" = deb-test-book ] && ok "book: name from AppTitle" || fail "book: Package is $(field "$BOOK" Package)"
[ "$(field "$BOOK" Version)" = 1.2 ] && ok "book: version" || fail "book: Version"
[ "$(field "$BOOK" Maintainer)" = 'Book Author <author@example.org>' ] && ok "book: maintainer" || fail "book: Maintainer"
# The maintainer from the environment is one line too: a line break in it adds no field.
EVIL=$WORK/evil.deb
if DEBFULLNAME="$(printf 'Eve\nPre-Depends: evil')" DEBEMAIL="$(printf 'eve@example.org\nEssential: yes')" \
    "$PACK" deb "$WORK/book/deb-test-book" -o "$EVIL" > "$WORK/evil.out" 2> "$WORK/evil.err"; then
    [ -z "$(field "$EVIL" Pre-Depends)" ] && [ "$(field "$EVIL" Essential)" != yes ] &&
        [ "$(field "$EVIL" Maintainer)" = 'Eve Pre-Depends: evil <eve@example.org Essential: yes>' ] &&
        ok "book: DEBFULLNAME and DEBEMAIL stay in the Maintainer field" ||
        fail "book: fields from the environment: $(dpkg-deb -f "$EVIL")"
else
    fail "deb with DEBFULLNAME: $(cat "$WORK/evil.err")"
fi
[ "$(field "$BOOK" Description | head -n 1)" = "Deb Test Book - a Quillmark book" ] && ok "book: summary from AppTitle" || fail "book: Description"
for dep in libc6 libwebkit2gtk-4.1-0 libgtk-3-0 libgstreamer1.0-0 gstreamer1.0-plugins-base gstreamer1.0-plugins-good; do
    depends_on "$BOOK" $dep && ok "book: depends on $dep" || fail "book: no $dep in $(field "$BOOK" Depends)"
done
echo "book Depends: $(field "$BOOK" Depends)"
for f in ./usr/bin/deb-test-book ./usr/share/applications/deb-test-book.desktop \
    ./usr/share/icons/hicolor/48x48/apps/deb-test-book.png ./usr/share/doc/deb-test-book/copyright \
    ./usr/share/doc/deb-test-book/changelog.gz ./usr/share/man/man1/deb-test-book.1.gz; do
    has_file "$BOOK" "$f" && ok "book: holds $f" || fail "book: $f missing"
done
dpkg-deb -x "$BOOK" "$WORK/unpacked"
DESKTOP=$WORK/unpacked/usr/share/applications/deb-test-book.desktop
desktop-file-validate "$DESKTOP" && ok "book: desktop entry is valid" || fail "book: desktop entry"
grep -qx 'Name=Deb Test Book' "$DESKTOP" && grep -qx 'Icon=deb-test-book' "$DESKTOP" &&
    grep -qx 'Exec=deb-test-book' "$DESKTOP" && ok "book: desktop entry names the book" || fail "book: $(cat "$DESKTOP")"
cmp -s "$WORK/icon.png" "$WORK/unpacked/usr/share/icons/hicolor/48x48/apps/deb-test-book.png" &&
    ok "book: the icon carried in the program" || fail "book: another icon"
# The packed archive arrives unchanged, whatever was done to the runtime part.
"$PACK" list -l "$WORK/book/deb-test-book" > "$WORK/list.before"
"$PACK" list -l "$WORK/unpacked/usr/bin/deb-test-book" > "$WORK/list.after" &&
    cmp -s "$WORK/list.before" "$WORK/list.after" &&
    [ "$("$PACK" cat "$WORK/unpacked/usr/bin/deb-test-book" site/index.html)" = "$(cat "$PUB/site/index.html")" ] &&
    ok "book: the installed program carries the same archive" || fail "book: archive changed"
if command -v lintian > /dev/null; then
    lintian --no-tag-display-limit "$BOOK" > "$WORK/lintian.out" 2>&1
    echo "lintian: $(wc -l < "$WORK/lintian.out") line(s)"
    cat "$WORK/lintian.out"
    grep -q '^E:' "$WORK/lintian.out" && fail "lintian reports errors" || ok "lintian: no error"
else
    echo "SKIP: lintian is missing"
fi

# --- Install, run and remove, as root only ---
if [ "$(id -u)" -ne 0 ] || ! command -v runuser > /dev/null; then
    echo "SKIP: installing needs root"
    conclude
fi
if [ -n "$TOOLS" ] && ! dpkg-query -W quillmark > /dev/null 2>&1; then
    if dpkg -i "$TOOLS" > "$WORK/dpkg.log" 2>&1 && /usr/bin/quillmark-pack --help | grep -q "quillmark-pack check DIR"; then
        ok "tools: installed and run"
    else
        fail "tools: dpkg -i ($(tail -c 300 "$WORK/dpkg.log"))"
    fi
    dpkg -r quillmark > /dev/null 2>&1
    [ ! -e /usr/bin/quillmark-pack ] && ok "tools: removed" || fail "tools: still installed"
fi

if DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$BOOK" > "$WORK/apt.log" 2>&1 &&
    [ -x /usr/bin/deb-test-book ]; then
    ok "book: installed with apt-get"
    # An ordinary reader, who cannot write into /usr/bin.
    READER=$(mktemp -d -p /tmp qm-reader.XXXXXX)
    chmod 755 "$READER"
    chown nobody "$READER"
    (cd "$READER" && exec runuser -u nobody -- env HOME="$READER" XDG_DATA_HOME="$READER/data" \
        XDG_CONFIG_HOME="$READER/config" XDG_CACHE_HOME="$READER/cache" DISPLAY="$DISPLAY" \
        ASAN_OPTIONS=detect_leaks=0 deb-test-book > "$WORK/reader.out" 2> "$WORK/reader.err") &
    PID=$!
    # Named by the book's identity, which the build wrote into the folder.
    NOTE=$READER/data/quillmark/book-$(cat "$PUB/qm-id")/files/note.txt
    if wait_for exists "$NOTE" && grep -q "kept by the reader" "$NOTE"; then
        ok "book: page files go to the per-user folder"
    else
        fail "book: no $NOTE ($(head -c 300 "$WORK/reader.err"))"
    fi
    [ ! -e /usr/bin/note.txt ] && ok "book: nothing written beside the program" || fail "book: /usr/bin/note.txt"
    WID=$(window_named 'Deb Test Book')
    ICON=$([ -n "$WID" ] && xprop -id "$WID" _NET_WM_ICON 2> /dev/null | head -n 2)
    case "$ICON" in
    *"48 x 48"*) ok "book: the window shows the book's icon" ;;
    *) fail "book: window icon is $ICON" ;;
    esac
    [ -n "$WID" ] && import -window "$WID" "$SHOTS/installed-book.png" 2> /dev/null
    [ -n "$WID" ] && close_window "$WID"
    wait_for gone $PID || kill $PID 2> /dev/null
    wait $PID 2> /dev/null
    rm -rf "$READER"
else
    fail "book: apt-get install ($(tail -c 400 "$WORK/apt.log"))"
fi
DEBIAN_FRONTEND=noninteractive apt-get remove -y -q deb-test-book > /dev/null 2>&1
[ ! -e /usr/bin/deb-test-book ] && ok "book: removed" || fail "book: still installed"

conclude

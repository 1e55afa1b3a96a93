#!/bin/sh
# A packed publication's pages under Xvfb: templates, style sheets, scripts, pictures and fetch
# through qmp:, every window.external function as a script sees it, the shell's "open" through a
# desktop handler of the test's own, and frames of other origins that must get nothing.
# The pages write "ok NAME" or "FAIL NAME: why" lines through appWriteFile.
set -u
BUILD=$1
NEEDED=python3
. "$(dirname "$0")/lib/harness.sh"

# The shell's "open" for text files and web addresses goes to a handler that notes its arguments.
use_test_handler text/plain x-scheme-handler/https

# A page of another origin, served over http on a free port.
PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$WORK/http"
cat > "$WORK/http/page.html" << 'EOF'
<!DOCTYPE html><html><body>http page<script>
var seen = [];
try { seen.push(typeof window.external.appReadFile); } catch (e) { seen.push('throws'); }
fetch('qmp://site/.quillmark-host/call/appWriteFile', { method: 'POST', mode: 'no-cors',
      body: '["http-wrote.txt","x"]' }).catch(function () {}).then(function () {
    parent.postMessage('http:' + seen.join(','), '*');
});
</script></body></html>
EOF
( cd "$WORK/http" && exec python3 -m http.server --bind 127.0.0.1 "$PORT" > /dev/null 2>&1 ) &
EXTRA_PIDS=$!

# The publication.
PUB=$WORK/book/pub
mkdir -p "$PUB/site/parts" "$PUB/site/media"
printf '[Quillmark]\nAppTitle=Pages\nRootDirName=site\nIndexPage=site/index.html\nAppWindowWidth=800\nAppWindowHeight=600\nHideJsErrors=%s\n' "${QM_E2E_HIDE_ERRORS:-1}" \
    > "$PUB/qm-config"
printf '<div id="header">Shared header</div>' > "$PUB/site/parts/header.html"
printf '<div id="footer">Shared footer</div>' > "$PUB/site/parts/footer.html"
printf 'body { background: #d8e8f4; font-family: sans-serif; } #header { color: #8b0000; }\n' \
    > "$PUB/site/style.css"
printf 'var fromScriptFile = 42;\n' > "$PUB/site/lib.js"
printf 'text in the archive\n' > "$PUB/site/data.txt"
printf 'opened from the archive\n' > "$PUB/site/media/leaflet.txt"
printf '<p id="other">other page</p><!--template:parts/footer.html-->' > "$PUB/site/other.html"
convert -size 24x16 xc:'#3060c0' "$PUB/site/media/picture.png"
# One second of silence as 8 kHz 8-bit mono PCM.
python3 - "$PUB/site/media/chime.wav" << 'EOF'
import struct, sys
data = b'\x80' * 8000
with open(sys.argv[1], 'wb') as f:
    f.write(b'RIFF' + struct.pack('<I', 36 + len(data)) + b'WAVEfmt ' +
            struct.pack('<IHHIIHH', 16, 1, 1, 8000, 8000, 1, 8) + b'data' +
            struct.pack('<I', len(data)) + data)
EOF
cat > "$PUB/site/index.html" << EOF
<!DOCTYPE html><html><head><link rel="stylesheet" href="style.css">
<script src="lib.js"></script></head><body>
<!--template:parts/header.html-->
<h1>Pages</h1><p>Quillmark page checks</p>
<img id="picture" src="media/picture.png">
<iframe id="dataframe" width="200" height="60"></iframe>
<iframe id="httpframe" width="200" height="60" src="http://127.0.0.1:$PORT/page.html"></iframe>
<!--template:parts/footer.html-->
<script>
var ext = window.external;
var lines = [];
function check(name, good, detail) {
    lines.push((good ? 'ok ' : 'FAIL ') + name + (good ? '' : ': ' + String(detail).replace(/\\s+/g, ' ')));
}
function attempt(name, body) {
    try { body(); } catch (e) { check(name, false, 'threw ' + e.message); }
}
function report(file) { ext.appWriteFile(file, lines.join('\\n')); lines = []; }
function waitFile(name, then) {
    if (ext.appFileExists(name) == 1) { then(); } else { setTimeout(function () { waitFile(name, then); }, 100); }
}
function throwsWith(body, text) {
    try { body(); } catch (e) { return String(e.message).indexOf(text) >= 0 ? '' : 'message: ' + e.message; }
    return 'no exception';
}

attempt('templates', function () {
    var h = document.getElementById('header'), f = document.getElementById('footer');
    check('templates', h && h.textContent === 'Shared header' && f && f.textContent === 'Shared footer' &&
          document.body.innerHTML.indexOf('<' + '!--template') < 0, document.body.innerHTML.slice(0, 200));
});
attempt('stylesheet', function () {
    var colour = getComputedStyle(document.body).backgroundColor;
    check('stylesheet', colour === 'rgb(216, 232, 244)', colour);
});
check('script file', typeof fromScriptFile !== 'undefined' && fromScriptFile === 42, typeof fromScriptFile);
attempt('runtime', function () {
    check('appIsRuntime read', ext.appIsRuntime == 1, String(ext.appIsRuntime + 0));
    check('appIsRuntime call', ext.appIsRuntime() == 1, String(ext.appIsRuntime()));
});
attempt('params', function () {
    var count = ext.appParamCount();
    check('appParamCount', count === '3', typeof count + ' ' + count);
    var got = [ext.appParamStr(1), ext.appParamStr(2), ext.appParamStr(3)];
    check('appParamStr', got.join('|') === 'alpha|two words|gamma', got.join('|'));
    var zero = ext.appParamStr(0);
    check('appParamStr 0', /\\/book\$/.test(zero) && zero.charAt(0) === '/', zero);
    check('appParamStr past the end', ext.appParamStr(4) === undefined, String(ext.appParamStr(4)));
    check('appParamStr -1', ext.appParamStr(-1) === '', String(ext.appParamStr(-1)));
});
attempt('files', function () {
    check('appFileExists before writing', ext.appFileExists('note.txt') == 0, 'exists');
    check('appWriteFile result', ext.appWriteFile('note.txt', 'first line\\nzweite Zeile \\u00e4') === undefined, 'a value');
    var text = ext.appReadFile('note.txt');
    check('appReadFile round trip', text === '\\ufefffirst line\\r\\nzweite Zeile \\u00e4\\r\\n', JSON.stringify(text));
    check('APPREADFILE', ext.APPREADFILE('note.txt') === text, 'differs');
    check('AppFileExists', ext.AppFileExists('note.txt') == 1, 'not found');
    check('appReadFile archive', ext.appReadFile('data.txt') === 'text in the archive\\n', JSON.stringify(ext.appReadFile('data.txt')));
    check('appFileExists archive only', ext.appFileExists('data.txt') == 0, 'exists');
    check('appReadFile nothing', ext.appReadFile('nothing.txt') === '', 'not empty');
});
check('service failure', throwsWith(function () { ext.appWriteFile('/no/such/folder/x.txt', 'x'); },
      'Cannot create file') === '', throwsWith(function () { ext.appWriteFile('/no/such/folder/x.txt', 'x'); }, 'Cannot create file'));
check('unknown name', throwsWith(function () { ext.appNoSuchThing(); }, '') === '', 'no exception');
check('trailing blank', throwsWith(function () { ext['appReadFile '](); }, '') === '', 'no exception');
attempt('shell', function () {
    ext.appOpenFile('media/leaflet.txt');
    ext.appShellExec('ignored', 'https://example.invalid/quillmark');
    ext.appOpenFileWith('recorder', 'note.txt');
    check('shell calls', true, '');
});
attempt('sound', function () {
    check('appPlayWav', ext.appPlayWav('media/chime.wav', true) === undefined, 'a value');
    check('appStopWav', ext.appStopWav() === undefined, 'a value');
    check('appPlayWav missing', ext.appPlayWav('media/none.wav') === undefined, 'a value');
});

var picture = document.getElementById('picture');
function pictureLoaded() {
    check('picture', picture.naturalWidth === 24 && picture.naturalHeight === 16,
          picture.naturalWidth + 'x' + picture.naturalHeight);
}
var frames = {};
window.addEventListener('message', function (e) {
    var text = String(e.data);
    frames[text.slice(0, text.indexOf(':'))] = text.slice(text.indexOf(':') + 1);
});
document.getElementById('dataframe').src = 'data:text/html,' + encodeURIComponent(
    '<script>var seen = []; try { seen.push(typeof window.external.appReadFile); } catch (e) { seen.push("throws"); }' +
    'var r = new XMLHttpRequest(); try { r.open("POST", "qmp://site/.quillmark-host/call/appWriteFile", false);' +
    'r.send(\'["data-wrote.txt","x"]\'); seen.push("status " + r.status); } catch (e) { seen.push("refused"); }' +
    'parent.postMessage("data:" + seen.join(","), "*");<\\/script>');

fetch('other.html').then(function (r) { return r.text(); }).then(function (text) {
    check('fetch', text.indexOf('other page') >= 0 && text.indexOf('Shared footer') >= 0, text);
}, function (e) { check('fetch', false, e.message); }).then(function () {
    if (picture.complete) { pictureLoaded(); } else { picture.onload = pictureLoaded; picture.onerror = pictureLoaded; }
    report('report-1.txt');
    // The shell takes a picture, then asks for the find bar.
    waitFile('go-find.txt', function () {
        ext.webFind();
        ext.appWriteFile('find-asked.txt', '');
        waitFile('go-minimize.txt', function () {
            ext.appMinimize();
            ext.appWriteFile('minimized.txt', String(document.hidden));
            waitFile('go-restore.txt', function () {
                ext.appRestore();
                ext.appWriteFile('restored.txt', '');
                waitFile('go-preview.txt', function () {
                ext.webPreview();
                ext.appWriteFile('preview-asked.txt', '');
                waitFile('go-frames.txt', function () {
                    check('data frame', frames.data !== undefined && frames.data.indexOf('function') < 0,
                          String(frames.data));
                    check('http frame', frames.http !== undefined && frames.http.indexOf('function') < 0,
                          String(frames.http));
                    report('report-2.txt');
                    window.close();
                });
                });
            });
        });
    });
});
document.addEventListener('keydown', function (e) { ext.appWriteFile('key-' + e.keyCode + '.txt', ''); });
</script></body></html>
EOF
"$PACK" build "$PUB" -o "$WORK/book/book" --runtime "$RUNTIME" > /dev/null || fail "packing failed"
# appOpenFileWith starts a program found beside the book.
cat > "$WORK/book/recorder" << EOF
#!/bin/sh
printf 'recorder|%s\n' "\$@" >> "$WORK/opened.log"
EOF
chmod +x "$WORK/book/recorder"

( cd "$WORK" && ASAN_OPTIONS=detect_leaks=0 exec ./book/book alpha 'two words' '' gamma \
    > book/run.out 2> book/run.err ) &
PID=$!

# page_report FILE NAMES...: every named check must be reported "ok".
page_report() {
    file=$1
    shift
    if ! wait_for exists "$WORK/book/$file"; then
        fail "no $file ($(head -c 400 "$WORK/book/run.err"))"
        return
    fi
    sleep 0.3
    tr -d '\r' < "$WORK/book/$file" | sed 's/^\xef\xbb\xbf//' > "$WORK/report.txt"
    grep '^FAIL' "$WORK/report.txt" | while read -r line; do echo "$line"; done
    failures=$((failures + $(grep -c '^FAIL' "$WORK/report.txt")))
    for name in "$@"; do
        grep -qx "ok $name" "$WORK/report.txt" && ok "$name" ||
            { grep -q "^FAIL $name" "$WORK/report.txt" || fail "$name: not reported"; }
    done
}
page_report report-1.txt templates stylesheet 'script file' 'appIsRuntime read' \
    'appIsRuntime call' appParamCount appParamStr 'appParamStr 0' 'appParamStr past the end' \
    'appParamStr -1' 'appFileExists before writing' 'appWriteFile result' \
    'appReadFile round trip' APPREADFILE AppFileExists 'appReadFile archive' \
    'appFileExists archive only' 'appReadFile nothing' 'service failure' 'unknown name' \
    'trailing blank' 'shell calls' appPlayWav appStopWav 'appPlayWav missing' fetch picture

WID=$(window_named Pages)
if [ -n "$WID" ]; then
    import -window "$WID" "$SHOTS/pages-start.png" 2> /dev/null
    convert "$SHOTS/pages-start.png" -format '%[pixel:p{400,300}]' info:- 2> /dev/null |
        grep -qi 'srgb(216,232,244)' && ok "the page is painted" || fail "the window shows no page"
else
    fail "no window titled Pages"
fi

# The written note is UTF-8 with a byte-order mark and CR LF line ends, beside the program.
expected=$(printf '\357\273\277first line\r\nzweite Zeile \303\244\r\n' | od -An -tx1)
[ "$(od -An -tx1 "$WORK/book/note.txt" 2> /dev/null)" = "$expected" ] &&
    ok "appWriteFile bytes beside the program" || fail "note.txt holds $(od -c "$WORK/book/note.txt")"
[ -e /no/such/folder/x.txt ] && fail "the failed write created a file"

# The shell's "open": the archive file as a temporary copy, the web address, the program beside
# the book with the file's program-folder path.
wait_for eval '[ $(cat "$WORK/opened.log" 2> /dev/null | wc -l) -ge 3 ]'
copy=$(opened_paths | grep -E "^$TMPDIR/+[A-Za-z]{10}\\.txt$" | head -n 1)
if [ -n "$copy" ] && [ "$(cat "$copy" 2> /dev/null)" = 'opened from the archive' ]; then
    ok "appOpenFile opens a temporary copy of the archive file"
else
    fail "appOpenFile: handler saw '$(cat "$WORK/opened.log" 2> /dev/null)'"
fi
grep -q '^https://example.invalid/quillmark|' "$WORK/opened.log" 2> /dev/null &&
    ok "appShellExec opens its last argument" || fail "appShellExec: nothing opened"
grep -qx "recorder|$WORK/book/note.txt" "$WORK/opened.log" 2> /dev/null &&
    ok "appOpenFileWith starts the program with the file" || fail "appOpenFileWith: not started"

# webFind: the find bar takes the keys, the page does not get them.
touch "$WORK/book/go-find.txt"
if wait_for exists "$WORK/book/find-asked.txt" && [ -n "$WID" ]; then
    sleep 1
    xdotool windowactivate --sync "$WID" > /dev/null 2>&1
    xdotool type --delay 50 'checks'
    sleep 1
    import -window "$WID" "$SHOTS/pages-find.png" 2> /dev/null
    [ -e "$WORK/book/key-67.txt" ] && fail "webFind: the page got the typed keys" ||
        ok "webFind: the find bar has the keys"
fi

# appMinimize and appRestore, as the window manager sees them.
state() { xprop -id "$WID" WM_STATE 2> /dev/null | grep -i 'window state'; }
touch "$WORK/book/go-minimize.txt"
if wait_for exists "$WORK/book/minimized.txt"; then
    wait_for eval 'state | grep -qi iconic' && ok "appMinimize minimises the window" ||
        fail "appMinimize: $(state)"
fi
touch "$WORK/book/go-restore.txt"
if wait_for exists "$WORK/book/restored.txt"; then
    wait_for eval 'state | grep -qi normal' && ok "appRestore restores the window" ||
        fail "appRestore: $(state)"
fi

# webPreview: the engine's print dialog over the book's window.
touch "$WORK/book/go-preview.txt"
PRINT=
if wait_for exists "$WORK/book/preview-asked.txt" &&
    wait_for eval 'PRINT=$(window_named Print); [ -n "$PRINT" ]'; then
    ok "webPreview opens the print dialog"
    sleep 1
    import -window root "$SHOTS/pages-preview.png" 2> /dev/null
    xdotool windowactivate --sync "$PRINT" key Escape > /dev/null 2>&1
    wait_for eval '[ -z "$(window_named Print)" ]' ||
        fail "the print dialog did not close"
else
    fail "webPreview showed no print dialog"
fi

touch "$WORK/book/go-frames.txt"
page_report report-2.txt 'data frame' 'http frame'
for file in data-wrote.txt http-wrote.txt; do
    [ -e "$WORK/book/$file" ] && fail "a frame of another origin wrote $file"
done

ends_cleanly book
[ -n "$copy" ] && [ -e "$copy" ] && fail "the temporary copy $copy is left after the end"
[ -n "$copy" ] && [ ! -e "$copy" ] && ok "the temporary copy is gone after the end"

conclude

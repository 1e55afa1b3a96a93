#!/bin/sh
# What qmp: answers carry: a WebAssembly module compiles while it streams, a module script
# loads, and fetch() sees the content type of the extensions that need one and the length of
# every answer (pages with their templates expanded); pages, text and unknown extensions carry
# no type and are sniffed.
set -u
BUILD=$1
. "$(dirname "$0")/lib/harness.sh"

PUB=$WORK/types/pub
mkdir -p "$PUB/site/lib"
printf '[Quillmark]\nRootDirName=site\nIndexPage=site/index.html\n' > "$PUB/qm-config"
# (module (func (export "add") (param i32 i32) (result i32) local.get 0 local.get 1 i32.add))
printf '\000asm\001\000\000\000\001\007\001\140\002\177\177\001\177\003\002\001\000\007\007\001\003add\000\000\012\011\001\007\000\040\000\040\001\152\013' \
    > "$PUB/site/lib/add.wasm"
printf 'export const value = 42;\n' > "$PUB/site/lib/app.mjs"
printf 'body { margin: 0; }\n' > "$PUB/site/style.css"
printf '{"a": 1}\n' > "$PUB/site/data.json"
printf '<svg xmlns="http://www.w3.org/2000/svg" width="1" height="1"/>\n' > "$PUB/site/pic.svg"
head -c 1000 /dev/urandom > "$PUB/site/font.woff2"
printf 'plain words\n' > "$PUB/site/notes.txt"
head -c 300 /dev/urandom > "$PUB/site/blob.xyz"
printf 'var upper = 1;\n' > "$PUB/site/UPPER.JS"
printf '<p>menu</p>' > "$PUB/site/menu.html"
printf '<html><body><!--template:menu.html--></body></html>' > "$PUB/site/page.html"
cat > "$PUB/site/index.html" << 'EOF2'
<!DOCTYPE html><html><head><link rel="stylesheet" href="style.css"></head><body><script>
async function probe() {
    const lines = [];
    try {
        const wasm = await WebAssembly.instantiateStreaming(fetch('lib/add.wasm'));
        lines.push('wasm ' + wasm.instance.exports.add(2, 3));
    } catch (e) {
        lines.push('wasm failed: ' + e);
    }
    try {
        const module = await import('./lib/app.mjs');
        lines.push('module ' + module.value);
    } catch (e) {
        lines.push('module failed: ' + e);
    }
    for (const name of ['lib/add.wasm', 'lib/app.mjs', 'style.css', 'data.json', 'pic.svg',
                        'font.woff2', 'UPPER.JS', 'notes.txt', 'blob.xyz', 'page.html']) {
        try {
            const answer = await fetch(name);
            const body = await answer.arrayBuffer();
            lines.push(name + ' ' + answer.headers.get('content-type') + ' ' +
                       answer.headers.get('content-length') + ' ' + body.byteLength);
        } catch (e) {
            lines.push(name + ' failed: ' + e);
        }
    }
    window.external.appWriteFile('probe.txt', lines.join('\n'));
}
probe();
</script></body></html>
EOF2
"$PACK" build "$PUB" -o "$WORK/types/types" --runtime "$RUNTIME" > /dev/null 2>&1 || fail "packing"
launch types
if wait_for exists "$WORK/types/probe.txt"; then
    # appWriteFile's text: a byte order mark and CR LF line ends.
    sed '1s/^\xEF\xBB\xBF//' "$WORK/types/probe.txt" | tr -d '\r' > "$WORK/probe.txt"
    size() { wc -c < "$PUB/site/$1" | tr -d ' '; }
    page=$(printf '<html><body><p>menu</p></body></html>' | wc -c | tr -d ' ')
    {
        echo "wasm 5"
        echo "module 42"
        echo "lib/add.wasm application/wasm $(size lib/add.wasm) $(size lib/add.wasm)"
        echo "lib/app.mjs text/javascript $(size lib/app.mjs) $(size lib/app.mjs)"
        echo "style.css text/css $(size style.css) $(size style.css)"
        echo "data.json application/json $(size data.json) $(size data.json)"
        echo "pic.svg image/svg+xml $(size pic.svg) $(size pic.svg)"
        echo "font.woff2 font/woff2 1000 1000"
        echo "UPPER.JS text/javascript $(size UPPER.JS) $(size UPPER.JS)"
        echo "notes.txt null $(size notes.txt) $(size notes.txt)"
        echo "blob.xyz null 300 300"
        echo "page.html null $page $page"
    } > "$WORK/probe.expected"
    while IFS= read -r line; do
        grep -qxF "$line" "$WORK/probe.txt" && ok "$line" || fail "expected '$line'"
    done < "$WORK/probe.expected"
    cmp -s "$WORK/probe.txt" "$WORK/probe.expected" || fail "the probe saw: $(cat "$WORK/probe.txt")"
else
    fail "the probe page wrote nothing ($(head -c 300 "$WORK/types/run.err"))"
fi
kill $PID 2> /dev/null
wait $PID 2> /dev/null

conclude

#!/bin/sh
# Large texts through window.external in the packed program: a page hands a text of MB megabytes
# to SayHello and takes its answer, keeps it with appWriteFile and reads it back with appReadFile,
# RUNS times, for a text of Latin-1 letters and for one with wider characters (the engine keeps
# the two kinds differently). Prints ms per round trip, the rate over the four crossings, each
# call's share, and the CPU time that the program and its web process spent in the loop. It
# measures the route the program falls back to (synchronous XMLHttpRequests, taken when the
# module's socket path is too long) and then the web process module, in one run.
#   bench/bridge.sh [BUILD-DIR] [RUNS] [MB]     (default build/release, 5 runs, 50 MB)
set -eu
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
RUNS=${2:-5}
MB=${3:-50}
PACK=$BUILD/quillmark-pack
RUNTIME=$BUILD/quillmark-runtime
[ -x "$PACK" ] && [ -x "$RUNTIME" ] || { echo "build $BUILD first"; exit 2; }
if [ -z "${QM_BRIDGE_BENCH_DISPLAY:-}" ]; then
    exec xvfb-run -a env QM_BRIDGE_BENCH_DISPLAY=1 sh "$0" "$@"
fi

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/book/site"
printf '[Quillmark]\nAppTitle=Bridge bench\nRootDirName=site\nIndexPage=site/index.html\n' \
    > "$WORK/book/qm-config"
# The page says "ready" and waits, so that the CPU clocks are read before the loop, then writes
# its figures (ms per call and run) and waits again for the clocks to be read after it.
cat > "$WORK/book/site/index.html" << EOF
<html><body><script>
var size = $MB * 1048576, runs = $RUNS, ext = window.external;
var kinds = {
    latin: 'x'.repeat(size - 1) + '\u00e9',
    wide: 'abcdefghijklmnopqrstuvwxyz\u20ac\u0416'.repeat(Math.floor(size / 28)).padEnd(size, '.')
};
var lines = [], last = {};
function run(kind) {
    var big = kinds[kind];
    for (var i = 0; i < runs; ++i) {
        last = {};
        var t0 = performance.now();
        last.hello = ext.SayHello(big);
        var t1 = performance.now();
        ext.appWriteFile('big.txt', big);
        var t2 = performance.now();
        last.read = ext.appReadFile('big.txt');
        var t3 = performance.now();
        lines.push([kind, t1 - t0, t2 - t1, t3 - t2].join(' '));
    }
}
// Checked once the clocks are read: the file holds the text after a byte-order mark, with a
// line end.
function check(kind) {
    var big = kinds[kind];
    var ok = last.hello === 'Hello ' + big + '!' && last.read === '\ufeff' + big + '\r\n';
    last = {};
    write(kind + '-check.txt', ok ? 'ok' : 'error: the ' + kind + ' text came back changed');
}
function write(name, text) { ext.appWriteFile(name, text); }
window.addEventListener('load', function () {
    write('phase.txt', 'ready');
    setTimeout(function () {
        run('latin');
        write('latin.txt', lines.join('\n'));
        lines = [];
        setTimeout(function () {
            check('latin');
            setTimeout(function () {
                run('wide');
                write('wide.txt', lines.join('\n'));
                setTimeout(function () { check('wide'); }, 1000);
            }, 1500);
        }, 1000);
    }, 1500);
});
</script></body></html>
EOF
"$PACK" build "$WORK/book" -o "$WORK/bridge-book" --runtime "$RUNTIME" > /dev/null

tree() { # PID and every process below it
    echo "$1"
    for child in $(pgrep -P "$1"); do
        tree "$child"
    done
}
cpu() { # clock ticks of user and system time of the program and the processes it started
    for pid in $(tree "$1"); do
        sed 's/^.*) //' "/proc/$pid/stat" 2> /dev/null | awk -v pid="$pid" '{print pid, $12 + $13}'
    done
}
wait_for() { # FILE SECONDS
    i=0
    while [ ! -s "$1" ]; do
        i=$((i + 1))
        [ "$i" -le $(($2 * 10)) ] || { echo "no $(basename "$1") after $2 s"; exit 1; }
        sleep 0.1
    done
}
name_of() { cat "/proc/$1/comm" 2> /dev/null || echo "$1"; }

measure() { # ROUTE: xhr or module
    route=$1
    rm -rf "$WORK/data" "$WORK"/*.txt
    if [ "$route" = xhr ]; then
        # No room for a socket path: the program goes through the engine's requests.
        long=$WORK/tmp/$(printf '%0100d' 0)
        mkdir -p "$long"
        set -- env -u XDG_RUNTIME_DIR TMPDIR="$long"
    else
        set -- env
    fi
    HOME=$WORK XDG_DATA_HOME=$WORK/data XDG_CACHE_HOME=$WORK/cache XDG_CONFIG_HOME=$WORK/config \
        "$@" "$WORK/bridge-book" > /dev/null 2> "$WORK/stderr" &
    PROGRAM=$!
    wait_for "$WORK/phase.txt" 60
    if grep -q 'slower way' "$WORK/stderr"; then taken=xhr; else taken=module; fi
    [ "$taken" = "$route" ] || { echo "asked for the $route route, the program took $taken"; exit 1; }
    echo "== $route route: $MB MB text, $RUNS round trips each (SayHello there and back, appWriteFile, appReadFile), load $(cut -d' ' -f1-3 /proc/loadavg)"
    for kind in latin wide; do
        before=$(cpu "$PROGRAM")
        wait_for "$WORK/$kind.txt" 900
        sleep 0.3
        after=$(cpu "$PROGRAM")
        awk -v mb="$MB" -v kind="$kind" '
            { say += $2; write += $3; read += $4; n++ }
            END {
                total = (say + write + read) / n
                printf "%-6s %8.0f ms per round trip, %6.1f MB/s over the four crossings " \
                       "(SayHello %.0f, appWriteFile %.0f, appReadFile %.0f ms)\n",
                       kind, total, 4 * mb * 1000 / total, say / n, write / n, read / n
            }' "$WORK/$kind.txt"
        echo "$before" > "$WORK/before"
        echo "$after" | while read -r pid ticks; do
            old=$(awk -v pid="$pid" '$1 == pid {print $2}' "$WORK/before")
            spent=$((ticks - ${old:-0}))
            printf '       CPU per round trip: %-16s %6d ms\n' "$(name_of "$pid")" \
                $((spent * 1000 / TICKS / RUNS))
        done
        wait_for "$WORK/$kind-check.txt" 120
        if ! grep -q 'ok' "$WORK/$kind-check.txt"; then
            cat "$WORK/$kind-check.txt"
            kill "$PROGRAM"
            exit 1
        fi
    done
    kill "$PROGRAM"
    wait "$PROGRAM" 2> /dev/null || true
}

TICKS=$(getconf CLK_TCK)
measure xhr
measure module

#!/bin/sh
# Packing a large folder: wall time and peak resident memory of `quillmark-pack archive` beside
# Info-ZIP's `zip -r -P` on the same folder, in one run. The folder holds one big file of random
# bytes (media, which does not shrink) and 300 small pages; it is made in a scratch folder and
# removed at the end, outputs included.
#   bench/pack_compare.sh [BUILD-DIR] [BIG-FILE-MiB]     (default build/release, 3072)
set -eu
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
MIB=${2:-3072}
PACK=$BUILD/quillmark-pack
[ -x "$PACK" ] || { echo "build $BUILD first"; exit 2; }
command -v zip > /dev/null || { echo "Info-ZIP zip is not installed"; exit 2; }
[ -x /usr/bin/time ] || { echo "GNU time is not installed (apt-get install time)"; exit 2; }

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/pub/site/pages"
printf '[Quillmark]\r\nIndexPage=site/pages/p1.html\r\n' > "$WORK/pub/qm-config"
for i in $(seq 1 300); do
    seq -f "<p>Line %g of page $i of the publication.</p>" 1 800 > "$WORK/pub/site/pages/p$i.html"
done
head -c "${MIB}M" /dev/urandom > "$WORK/pub/site/film.webm"
du -sh "$WORK/pub" | sed 's/\t.*//; s/^/folder: /'

# Runs a command with GNU time; prints seconds, peak RSS and the output's size.
measure() {
    label=$1 output=$2
    shift 2
    /usr/bin/time -f '%e %M' -o "$WORK/time" "$@" > /dev/null
    read -r seconds kib < "$WORK/time"
    printf '%-16s %8.1f s %8d MiB peak RSS %8d MiB output\n' "$label" "$seconds" \
        $((kib / 1024)) $(($(stat -c %s "$output") / 1048576))
    rm -f "$output"
}

# The page cache holds the folder for both (it was just written), so neither reads the disk.
measure quillmark-pack "$WORK/out-pack.zip" "$PACK" archive "$WORK/pub" -o "$WORK/out-pack.zip"
PASS=Bench-pass-phrase-0123456789-abcdefg
measure "zip -P" "$WORK/out-zip.zip" sh -c "cd '$WORK/pub' && exec zip -q -r -P $PASS ../out-zip.zip ."

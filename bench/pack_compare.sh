#!/bin/sh
# The author's loop beside Info-ZIP, in one run, on folders made here:
#  - packing a documentation-like folder (about 1,000 pages, 60 MB: pages of words and links, a
#    search index, style sheets) and a folder with a film of random bytes (1 GiB by default):
#    `quillmark-pack archive` against `zip -r -9 -P` (wall, CPU, peak resident memory, size);
#  - extraction of a 64 MiB page and of 64 MiB of stored media: `quillmark-pack cat` against
#    `unzip -p` (best wall time of RUNS; then one run's peak memory), and `get` of the film
#    (peak memory);
#  - `check` of the documentation folder.
# Everything is made in a scratch folder and removed at the end.
#   bench/pack_compare.sh [BUILD-DIR] [FILM-MiB] [RUNS]     (default build/release, 1024, 5)
set -eu
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
FILM_MIB=${2:-1024}
RUNS=${3:-5}
PACK=$(cd "$BUILD" && pwd)/quillmark-pack
[ -x "$PACK" ] || { echo "build $BUILD first"; exit 2; }
for tool in zip unzip python3; do
    command -v $tool > /dev/null || { echo "$tool is not installed"; exit 2; }
done
[ -x /usr/bin/time ] || { echo "GNU time is not installed (apt-get install time)"; exit 2; }

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
# The pass phrase the packer was built with, so that unzip reads the packer's archives.
PASS=$(sed -n 's/^QUILLMARK_PASSPHRASE:STRING=//p' "$BUILD/CMakeCache.txt")

python3 - "$WORK" << 'EOF'
import os, random, sys
work = sys.argv[1]
rng = random.Random(19)
syllables = ["ab", "ca", "de", "fi", "go", "hu", "ja", "ke", "li", "mo", "nu", "pa", "qui",
             "re", "si", "to", "vu", "wa", "xe", "yo", "za", "str", "ing", "ion", "ent"]
words = ["".join(rng.choice(syllables) for _ in range(rng.randint(1, 4))) for _ in range(6000)]

def text(n):
    return " ".join(rng.choice(words) for _ in range(n))

def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(data)

doc = os.path.join(work, "doc")
write(os.path.join(doc, "qm-config"), "[Quillmark]\r\nRootDirName=book\r\nIndexPage=book/index.html\r\n")
write(os.path.join(doc, "book/_static/basic.css"),
      "".join(".c%d { margin: %dpx; background: url(\"bg.png\") }\n" % (i, i) for i in range(2000)))
write(os.path.join(doc, "book/_static/bg.png"), "png")
names = ["book/%s/page%d.html" % (rng.choice(["library", "reference", "howto", "tutorial"]), i)
         for i in range(1000)]
for i, name in enumerate(names):
    depth = "../"
    parts = ['<!DOCTYPE html>\n<html><head><title>%s</title>'
             '<link rel="stylesheet" href="%s_static/basic.css"></head><body>\n' % (text(4), depth)]
    for s in range(rng.randint(20, 60)):
        parts.append('<h2 id="s%d">%s</h2>\n<p>%s <a href="%s%s#s1">%s</a></p>\n'
                     % (s, text(5), text(rng.randint(70, 260)), depth,
                        rng.choice(names)[5:], text(2)))
        if s % 7 == 0:
            parts.append('<pre>&lt;a href=&quot;example.html&quot;&gt;%s</pre>\n' % text(30))
    parts.append("</body></html>\n")
    write(os.path.join(doc, name), "".join(parts))
write(os.path.join(doc, "book/index.html"),
      "".join('<a href="%s">%d</a>\n' % (n[5:], i) for i, n in enumerate(names)))
write(os.path.join(doc, "book/searchindex.js"),
      "Search.setIndex({" + ",".join('"%s":[%d,%d]' % (w, rng.randint(0, 999), rng.randint(0, 99))
                                   for w in words * 50) + "})")

# One page of 64 MiB for extraction.
big = os.path.join(work, "big/site/big.html")
os.makedirs(os.path.dirname(big))
with open(big, "w") as f:
    size = 0
    while size < 64 << 20:
        p = "<p>%s <a href=\"p%d.html\">%s</a></p>\n" % (text(rng.randint(20, 80)), size, text(2))
        f.write(p)
        size += len(p)
    f.truncate(64 << 20)
write(os.path.join(work, "big/qm-config"), "[Quillmark]\r\nIndexPage=site/big.html\r\n")
EOF
head -c 64M /dev/urandom > "$WORK/big/site/media.webm"
mkdir -p "$WORK/film/site"
printf '[Quillmark]\r\nIndexPage=site/index.html\r\n' > "$WORK/film/qm-config"
printf '<video src="film.webm" controls></video>\n' > "$WORK/film/site/index.html"
head -c "${FILM_MIB}M" /dev/urandom > "$WORK/film/site/film.webm"

# measure LABEL OUTPUT COMMAND...: wall, CPU (user + system), peak RSS and the output's size.
measure() {
    label=$1 output=$2
    shift 2
    /usr/bin/time -f '%e %U %S %M' -o "$WORK/time" "$@" > /dev/null
    read -r seconds user system kib < "$WORK/time"
    size=-
    [ -f "$output" ] && size=$(stat -c %s "$output")
    printf '%-24s %7.2f s wall %7.2f s CPU %7d MiB peak %12s bytes\n' "$label" "$seconds" \
        "$(awk "BEGIN { print $user + $system }")" $((kib / 1024)) "$size"
}

for folder in doc film; do
    echo "== packing $folder: $(du -sb "$WORK/$folder" | cut -f1) bytes, $(find "$WORK/$folder" -type f | wc -l) files"
    # The page cache holds the folder for both (it was just written).
    measure "quillmark-pack archive" "$WORK/$folder-pack.zip" \
        "$PACK" archive "$WORK/$folder" -o "$WORK/$folder-pack.zip"
    measure "zip -r -9 -P" "$WORK/$folder-zip.zip" \
        sh -c "cd '$WORK/$folder' && exec zip -q -r -9 -P '$PASS' '../$folder-zip.zip' ."
done

echo "== check of the documentation folder"
measure "quillmark-pack check" /dev/null sh -c "'$PACK' check '$WORK/doc' || true"

# best NAME LABEL COMMAND...: the best wall time of RUNS runs, output to /dev/null, kept as NAME.
best() {
    name=$1 label=$2
    shift 2
    bestTime=
    for _ in $(seq "$RUNS"); do
        /usr/bin/time -f '%e' -o "$WORK/time" "$@" > /dev/null
        t=$(cat "$WORK/time")
        if [ -z "$bestTime" ] || awk "BEGIN { exit !($t < $bestTime) }"; then bestTime=$t; fi
    done
    printf '%-24s %7.2f s best of %d\n' "$label" "$bestTime" "$RUNS"
    echo "$bestTime" > "$WORK/best-$name"
}

echo "== extraction"
"$PACK" archive "$WORK/big" -o "$WORK/big.zip" 2> /dev/null
for entry in big.html media.webm; do
    best cat "cat $entry" "$PACK" cat "$WORK/big.zip" "site/$entry"
    best unzip "unzip -p $entry" unzip -p -P "$PASS" "$WORK/big.zip" "site/$entry"
    printf '%-24s %7.2fx\n' "unzip -p / cat" \
        "$(awk "BEGIN { print $(cat "$WORK/best-unzip") / $(cat "$WORK/best-cat") }")"
    measure "cat $entry" /dev/null "$PACK" cat "$WORK/big.zip" "site/$entry"
done
measure "get film.webm" /dev/null "$PACK" get "$WORK/film-pack.zip" qmp://site/film.webm

#!/bin/sh
# `quillmark-pack verify` of a sealed book of about 1 GiB beside `sha256sum` of the same file
# (the floor: one pass of SHA-256 over every byte), and `minisign -V` of its detached
# signature, with hyperfine in one run.
# usage: bench/seal_verify.sh [BUILD-DIR (build/release)] [MiB (1024)]
set -eu
BUILD=${1:-build/release}
MIB=${2:-1024}
PACK=$BUILD/quillmark-pack
RUNTIME=$BUILD/quillmark-runtime
command -v hyperfine > /dev/null || { echo "hyperfine is missing (apt-get install hyperfine)"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/book/site"
printf '[Quillmark]\r\nIndexPage=site/index.html\r\n' > "$work/book/qm-config"
printf '<video src="film.webm"></video>' > "$work/book/site/index.html"
head -c $((MIB * 1024 * 1024)) /dev/urandom > "$work/book/site/film.webm"
"$PACK" keygen -o "$work/key" --no-password 2> /dev/null
"$PACK" build "$work/book" -o "$work/sealed" --runtime "$RUNTIME" --sign "$work/key" --minisig \
    2> /dev/null
ls -l "$work/sealed"
hyperfine -w 1 -r 5 \
    "$PACK verify $work/sealed --key $work/key.pub" \
    "sha256sum $work/sealed" \
    "minisign -Vq -p $work/key.pub -m $work/sealed"

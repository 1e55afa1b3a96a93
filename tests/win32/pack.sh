#!/bin/sh
# quillmark-pack builds a Windows program from the sample book with a cross-built runtime
# (--runtime), and that program, run under Wine, serves the same bytes that the Linux program
# serves: the entry list and the start page with its templates expanded.
# usage: pack.sh HOST_PACKER WINDOWS_RUNTIME SOURCE_DIR
set -eu
packer=$1 runtime=$2 source=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

book=$source/examples/sample-book
"$packer" build "$book" --runtime "$runtime" -o "$work/book.exe" 2>"$work/pack.err" ||
    fail "packing for Windows: $(cat "$work/pack.err")"
"$packer" archive "$book" -o "$work/book.zip" 2>/dev/null
"$packer" list "$work/book.exe" >"$work/list.packer" || fail "the packer cannot read the program back"
"$packer" list "$work/book.zip" >"$work/list.zip"
cmp -s "$work/list.packer" "$work/list.zip" || fail "the packer reads back other entries"

wine "$work/book.exe" >"$work/list.wine" || fail "the Windows program did not start"
cmp -s "$work/list.wine" "$work/list.zip" || fail "the Windows program lists other entries"

index=$(sed -n 's/^IndexPage=//p' "$book/qm-config" | tr -d '\r')
wine "$work/book.exe" "qmp://$index" >"$work/index.wine" || fail "qmp://$index refused under Wine"
"$packer" attach "$work/book.zip" -o "$work/book" --runtime "$packer" 2>/dev/null
"$packer" get "$work/book" "qmp://$index" >"$work/index.linux"
[ -s "$work/index.linux" ] || fail "the Linux program serves nothing for qmp://$index"
cmp -s "$work/index.wine" "$work/index.linux" || fail "qmp://$index differs between Windows and Linux"

# Packing the program again replaces its publication.
"$packer" build "$source/examples/sample-book" --runtime "$work/book.exe" -o "$work/again.exe" \
    2>/dev/null
[ "$(wc -c <"$work/again.exe")" -eq "$(wc -c <"$work/book.exe")" ] ||
    fail "a second build does not replace the first publication"
echo "PASS: $(wc -l <"$work/list.wine") entries and qmp://$index read back under Wine"

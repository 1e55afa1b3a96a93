#!/bin/sh
# The Windows host under Wine, driven through Win32 by HostDriver.exe: the password prompt, and
# the main window's outer size, limits and stay-on-top read back. Wine has no WebView2 runtime,
# so each book ends with the message box that says what to install and its exit code.
# usage: host.sh HOST_PACKER RUNTIME_EXE DRIVER_EXE NO_ENGINE_EXIT_CODE
set -eu
packer=$1 runtime=$2 driver=$3 noEngine=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# book NAME SETTINGS...: a book with one page and these settings lines.
book() {
    name=$1
    shift
    mkdir -p "$work/$name/site"
    printf '[Quillmark]\r\nAppTitle=Host test %s\r\nRootDirName=site\r\nIndexPage=site/index.html\r\n' \
        "$name" >"$work/$name/qm-config"
    for line in "$@"; do
        printf '%s\r\n' "$line" >>"$work/$name/qm-config"
    done
    printf '<!DOCTYPE html><html><body><p>%s</p></body></html>\n' "$name" >"$work/$name/site/index.html"
    "$packer" build "$work/$name" --runtime "$runtime" -o "$work/$name.exe" >/dev/null
}

drive() { # what, then the driver's arguments
    what=$1
    shift
    if wine "$driver" "$@" >"$work/driver.log" 2>&1; then
        echo "PASS: $what"
    else
        echo "FAIL: $what" >&2
        cat "$work/driver.log" >&2
        failed=1
    fi
}

book password AppPassword=Open-Sesame AppWindowWidth=640 AppWindowHeight=480
drive "password prompt" password "$work/password.exe" open-sesame Open-Sesame "$noEngine"

# Settings, then the outer size, minimum, maximum and stay-on-top they give.
book sizeable AppWindowWidth=640 AppWindowHeight=480 AppWindowMinWidth=500 \
    AppWindowMinHeight=400 AppWindowMaxWidth=700 AppWindowMaxHeight=520 AppWindowOrder=1
drive "sizeable window with limits, on top" shape "$work/sizeable.exe" 640 480 500 400 700 520 1 "$noEngine"
book narrow AppBorderStyle=1 AppWindowWidth=800 AppWindowHeight=600 AppWindowMaxWidth=250
drive "a maximum width below the minimum lowers it" shape "$work/narrow.exe" 250 600 250 200 250 0 0 "$noEngine"
book borderless AppBorderStyle=0 AppWindowWidth=100 AppWindowHeight=50
drive "borderless window kept at the least size" shape "$work/borderless.exe" 300 200 300 200 0 0 0 "$noEngine"
exit $failed

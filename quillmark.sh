#!/bin/sh
# Set up, build and run Quillmark on Debian 12.
#   ./quillmark.sh run    install what is missing, build, pack examples/sample-book and open it
#   ./quillmark.sh test   install what is missing, build with sanitizers and run every test
set -eu

cd "$(dirname "$0")"
JOBS=$(nproc 2>/dev/null || echo 2)

PACKAGES="build-essential cmake pkg-config git googletest libgtest-dev libgmock-dev libbenchmark-dev
libdeflate-dev zlib1g-dev libpcre2-dev libglib2.0-dev libgtk-3-dev libwebkit2gtk-4.1-dev
libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-plugins-base gstreamer1.0-plugins-good
gstreamer1.0-tools libsoup-3.0-dev
libgl1-mesa-dri xvfb xauth xdotool openbox imagemagick zip unzip p7zip-full libarchive-tools
desktop-file-utils shared-mime-info dbus-daemon fonts-dejavu-core locales xclip trayer"

install_packages() {
    missing=""
    for p in $PACKAGES; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
            missing="$missing $p"
        fi
    done
    [ -z "$missing" ] && return 0
    echo "Installing:$missing"
    if [ "$(id -u)" -eq 0 ]; then
        SUDO=""
    else
        SUDO="sudo"
    fi
    $SUDO apt-get update -q
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends $missing
}

build() { # build-dir build-type extra-args...
    dir=$1 type=$2
    shift 2
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" "$@"
    cmake --build "$dir" -j "$JOBS"
}

case "${1:-}" in
run)
    install_packages
    build build/release Release -DQUILLMARK_BUILD_TESTS=OFF
    out=build/release/sample-book
    build/release/quillmark-pack build examples/sample-book -o "$out"
    echo "Packed $out:"
    build/release/quillmark-pack list "$out"
    if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
        exec "$out"
    else
        echo "No display: starting $out under Xvfb (close it with Ctrl+C)."
        exec xvfb-run -a "$out"
    fi
    ;;
test)
    install_packages
    build build/debug Debug -DQUILLMARK_WERROR=ON
    cd build/debug
    ctest --output-on-failure -j "$JOBS"
    ;;
*)
    echo "usage: $0 run|test" >&2
    exit 2
    ;;
esac

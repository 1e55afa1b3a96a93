#!/bin/sh
# Set up, build and run Quillmark on Debian 12.
#   ./quillmark.sh run    install what is missing, build, pack examples/sample-book and open it
#   ./quillmark.sh test   install what is missing, build with sanitizers and run every test,
#                         the window tests again on the release program, then each fuzz
#                         target for a few seconds
#   ./quillmark.sh fuzz [SECONDS]   build the fuzz targets with clang and run each SECONDS (60)
#   ./quillmark.sh sample-book DIR  the sample book with its made media in DIR (absolute)
#   ./quillmark.sh test-windows   install mingw-w64 and Wine, restore the WebView2 SDK with dotnet,
#                                 cross-build the core and its unit tests for Windows and run
#                                 them under Wine
set -eu

cd "$(dirname "$0")"
JOBS=$(nproc 2>/dev/null || echo 2)
if [ "$(id -u)" -eq 0 ]; then
    SUDO=""
else
    SUDO="sudo"
fi

PACKAGES="build-essential cmake pkg-config git googletest libgtest-dev libgmock-dev libbenchmark-dev
libdeflate-dev zlib1g-dev libisal-dev libpcre2-dev libglib2.0-dev libgtk-3-dev libwebkit2gtk-4.1-dev
libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev gstreamer1.0-plugins-base gstreamer1.0-plugins-good
gstreamer1.0-tools libsoup-3.0-dev libssl-dev minisign
libgl1-mesa-dri xvfb xauth xdotool openbox imagemagick zip unzip p7zip-full libarchive-tools
desktop-file-utils shared-mime-info dbus-daemon fonts-dejavu-core locales xclip trayer
clang libclang-rt-dev lintian"

# The Windows build: Debian's cross compiler and zlib, Wine to run the result, and the tools to
# unpack Debian's source packages of PCRE2, libdeflate and libsodium and to make libsodium's
# configure script (GoogleTest's sources come with googletest).
WINDOWS_PACKAGES="g++-mingw-w64-x86-64-posix mingw-w64-tools libz-mingw-w64-dev wine wine64
dpkg-dev googletest cmake pkg-config build-essential ccache autoconf automake libtool"

install_packages() { # package list (default: $PACKAGES)
    missing=""
    for p in ${1:-$PACKAGES}; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
            missing="$missing $p"
        fi
    done
    [ -z "$missing" ] && return 0
    echo "Installing:$missing"
    $SUDO apt-get update -q
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends $missing
}

# The sample book with its film and tune, made here with GStreamer's encoders (no media file
# is kept in the sources): a copy of examples/sample-book in DIR.
sample_book() { # DIR
    rm -rf "$1"
    cp -r examples/sample-book "$1"
    mkdir -p "$1/book/media"
    gst-launch-1.0 -q videotestsrc num-buffers=300 pattern=ball ! \
        video/x-raw,width=480,height=270,framerate=30/1 ! vp8enc deadline=1 ! \
        queue ! webmmux name=mux ! filesink location="$1/book/media/film.webm" \
        audiotestsrc num-buffers=431 wave=sine freq=440 volume=0.2 ! audioconvert ! \
        vorbisenc ! queue ! mux.
    gst-launch-1.0 -q audiotestsrc num-buffers=130 wave=sine freq=660 volume=0.3 ! \
        audioconvert ! vorbisenc ! oggmux ! filesink location="$1/book/media/tune.ogg"
}

# Debian's source packages come from the mirror that the binary packages come from.
add_source_lists() {
    if grep -Rqs '^Types:.*deb-src\|^deb-src ' /etc/apt/sources.list /etc/apt/sources.list.d/; then
        return 0
    fi
    echo "Adding deb-src entries for Debian's own mirror"
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        # Only the main archive: its sources are the ones the mirror serves.
        awk 'BEGIN { RS = ""; ORS = "\n\n" } /debian-security/ { next } { print }' \
            /etc/apt/sources.list.d/debian.sources | sed 's/^Types: deb$/Types: deb-src/' |
            $SUDO tee /etc/apt/sources.list.d/quillmark-deb-src.sources >/dev/null
    else
        sed -n 's/^deb \(.*debian\/* .*\)/deb-src \1/p' /etc/apt/sources.list | grep -v security |
            $SUDO tee /etc/apt/sources.list.d/quillmark-deb-src.list >/dev/null
    fi
    $SUDO apt-get update -q
}

# PCRE2, libdeflate and GoogleTest built for Windows from Debian's sources into $1.
build_windows_deps() { # prefix
    prefix=$1
    src=build/windows-deps/src
    stamp=$prefix/.built
    [ -f "$stamp" ] && return 0
    add_source_lists
    mkdir -p "$src"
    if ! ls -d "$src"/pcre2-*/ >/dev/null 2>&1 || ! ls -d "$src"/libdeflate-*/ >/dev/null 2>&1; then
        (cd "$src" && apt-get source -q pcre2 libdeflate)
    fi
    pcre2=$(ls -d "$src"/pcre2-*/ | head -n 1)
    deflate=$(ls -d "$src"/libdeflate-*/ | head -n 1)
    for dep in "pcre2 $pcre2" "libdeflate cmake/windows/libdeflate" "gtest /usr/src/googletest"; do
        set -- $dep
        cmake -S "$2" -B "build/windows-deps/$1" -DCMAKE_TOOLCHAIN_FILE="$PWD/$TOOLCHAIN" \
            -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
            -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
            -DPCRE2_BUILD_PCRE2GREP=OFF -DPCRE2_BUILD_TESTS=OFF -DPCRE2_SUPPORT_JIT=ON \
            -DLIBDEFLATE_SOURCE_DIR="$PWD/$deflate" -Wno-dev >/dev/null
        cmake --build "build/windows-deps/$1" -j "$JOBS" >/dev/null
        cmake --install "build/windows-deps/$1" >/dev/null
    done
    touch "$stamp"
}

# The WebView2 SDK: NuGet's package restored by name with the .NET SDK into build/windows-deps,
# checked against the pinned checksum, and its C++ headers taken from that checked archive.
WEBVIEW2_VERSION=1.0.3719.77
WEBVIEW2_SHA512=0a9abb1068228e208dd258354654d9b99711933ca8fd4494f5c1093123e1e851b83cb8e64c4a49e4d2ae26a434e8e36755501109c4cb7f7d488e3845254ac0a7
restore_webview2() { # folder
    dir=$1
    [ -f "$dir/include/WebView2.h" ] && [ "$(cat "$dir/.version" 2>/dev/null)" = "$WEBVIEW2_VERSION" ] &&
        return 0
    command -v dotnet >/dev/null ||
        { echo "The WebView2 SDK is restored with the .NET SDK: install dotnet first" >&2; exit 1; }
    rm -rf "$dir"
    mkdir -p "$dir"
    # A project that only downloads: no framework, no build.
    cat >"$dir/restore.csproj" <<EOF
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup>
    <TargetFramework>netstandard2.0</TargetFramework>
    <DisableImplicitFrameworkReferences>true</DisableImplicitFrameworkReferences>
  </PropertyGroup>
  <ItemGroup>
    <PackageDownload Include="Microsoft.Web.WebView2" Version="[$WEBVIEW2_VERSION]" />
  </ItemGroup>
</Project>
EOF
    dotnet restore "$dir/restore.csproj" --packages "$dir/packages" -v quiet
    nupkg=$dir/packages/microsoft.web.webview2/$WEBVIEW2_VERSION/microsoft.web.webview2.$WEBVIEW2_VERSION.nupkg
    sum=$(sha512sum "$nupkg" | cut -d ' ' -f 1)
    if [ "$sum" != "$WEBVIEW2_SHA512" ]; then
        echo "$nupkg: SHA-512 $sum, expected $WEBVIEW2_SHA512" >&2
        exit 1
    fi
    unzip -q -j "$nupkg" 'build/native/include/*.h' -d "$dir/include"
    echo "$WEBVIEW2_VERSION" >"$dir/.version"
}

# libsodium for Windows (SHA-256 and Ed25519 of sealed books) from Debian's sources into $1;
# apart from the others, so that a prefix made before it gains it without a rebuild of them.
build_windows_sodium() { # prefix
    prefix=$1
    [ -f "$prefix/lib/libsodium.a" ] && return 0
    add_source_lists
    src=build/windows-deps/src
    mkdir -p "$src"
    if ! ls -d "$src"/libsodium-*/ >/dev/null 2>&1; then
        (cd "$src" && apt-get source -q libsodium)
    fi
    sodium=$(cd "$(ls -d "$src"/libsodium-*/ | head -n 1)" && pwd)
    # Debian's source keeps no generated configure script: it is made here, as Debian does.
    [ -x "$sodium/configure" ] || (cd "$sodium" && autoreconf -fi >/dev/null 2>&1)
    rm -rf build/windows-deps/libsodium
    mkdir -p build/windows-deps/libsodium
    (cd build/windows-deps/libsodium &&
        CC="ccache x86_64-w64-mingw32-gcc-posix" AR=x86_64-w64-mingw32-ar \
            RANLIB=x86_64-w64-mingw32-ranlib "$sodium/configure" --host=x86_64-w64-mingw32 \
            --prefix="$prefix" --disable-shared --enable-static --disable-dependency-tracking \
            >/dev/null &&
        make -j "$JOBS" >/dev/null && make install >/dev/null)
}

build() { # build-dir build-type extra-args...
    dir=$1 type=$2
    shift 2
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" "$@"
    cmake --build "$dir" -j "$JOBS"
}

FUZZ_TARGETS="zip keys attachment settings content template bridge style seal"

# libFuzzer needs clang; its own build folder keeps the GCC builds apart.
fuzz_build() {
    CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS=-O1 \
        -DCMAKE_CXX_FLAGS=-O1 -DQUILLMARK_FUZZ=ON -DQUILLMARK_BUILD_TESTS=OFF \
        -DQUILLMARK_BUILD_BENCH=OFF
    cmake --build build/fuzz -j "$JOBS" --target qm-fuzzers
}

# Each target runs for $1 seconds from its seeds and its regression inputs (fuzz/regressions/),
# which are run first. A fault stops with the input in build/fuzz/artifacts/.
fuzz_run() {
    out=build/fuzz/corpus
    build/fuzz/fuzz/qm-fuzz-seeds "$out/seeds" .
    mkdir -p build/fuzz/artifacts
    for t in $FUZZ_TARGETS; do
        mkdir -p "$out/$t"
        regressions=""
        [ -d "fuzz/regressions/$t" ] && regressions="fuzz/regressions/$t"
        echo "fuzzing $t for $1 s"
        # shellcheck disable=SC2086
        build/fuzz/fuzz/"$t"_fuzz -max_total_time="$1" -timeout=10 -rss_limit_mb=2048 \
            -print_final_stats=1 -dict="fuzz/dict/$t.dict" \
            -artifact_prefix="build/fuzz/artifacts/$t-" \
            "$out/$t" "$out/seeds/$t" $regressions 2>build/fuzz/"$t".log ||
            { tail -n 40 build/fuzz/"$t".log >&2; exit 1; }
        grep -E '^stat::number_of_executed_units' build/fuzz/"$t".log || true
    done
}

case "${1:-}" in
run)
    install_packages
    build build/release Release -DQUILLMARK_BUILD_TESTS=OFF
    out=build/release/sample-book
    sample_book build/release/sample-book-pages
    build/release/quillmark-pack build build/release/sample-book-pages -o "$out"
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
    (cd build/debug && ctest --output-on-failure -j "$JOBS")
    # The optimised program too: a fault on closing showed only there.
    build build/release Release -DQUILLMARK_BUILD_TESTS=OFF
    for script in app media; do
        sh "tests/e2e/$script.sh" build/release . || { echo "release $script: failed" >&2; exit 1; }
    done
    fuzz_build
    fuzz_run 4
    ;;
sample-book)
    sample_book "$2"
    ;;
fuzz)
    install_packages
    fuzz_build
    fuzz_run "${2:-60}"
    ;;
test-windows)
    install_packages "$PACKAGES $WINDOWS_PACKAGES"
    # The packer of this machine, to attach a publication to the Windows runtime.
    cmake -S . -B build/debug -DCMAKE_BUILD_TYPE=Debug -DQUILLMARK_WERROR=ON >/dev/null
    cmake --build build/debug --target quillmark-pack -j "$JOBS"
    TOOLCHAIN=cmake/windows/mingw-w64.cmake
    prefix=$PWD/build/windows-deps/prefix
    build_windows_deps "$prefix"
    restore_webview2 "$PWD/build/windows-deps/webview2"
    build_windows_sodium "$prefix"
    # Build steps run programs of the build under Wine too: a prefix of the build's own, made
    # without asking for Mono or Gecko.
    export WINEPREFIX="$PWD/build/windows/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    mkdir -p build/windows
    wineboot -i >/dev/null 2>&1 || true
    build build/windows Debug -DCMAKE_TOOLCHAIN_FILE="$PWD/$TOOLCHAIN" -DQM_WINDOWS_PREFIX="$prefix" \
        -DQUILLMARK_WERROR=ON -DQUILLMARK_BUILD_BENCH=OFF \
        -DQM_HOST_PACKER="$PWD/build/debug/quillmark-pack" \
        -DQM_WEBVIEW2_INCLUDE="$PWD/build/windows-deps/webview2/include"
    cd build/windows
    ctest --output-on-failure
    ;;
*)
    echo "usage: $0 run|test|test-windows|fuzz [SECONDS]|sample-book ABSOLUTE-DIR" >&2
    exit 2
    ;;
esac

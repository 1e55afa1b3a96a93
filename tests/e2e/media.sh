#!/bin/sh
# Audio and video of a packed publication played in the program under Xvfb: a WebM (VP8 and
# Vorbis), an Ogg Vorbis sound and a WAV sound, made here with GStreamer's encoders, reached by
# a src attribute, a <source> child with an absolute address, a source set from script, and
# new Audio(). Each must load its metadata, play, pause, seek near its end and end. The page
# writes "ok NAME" or "FAIL NAME: why" lines through appWriteFile.
set -u
BUILD=$1
NEEDED="gst-launch-1.0 python3"
. "$(dirname "$0")/lib/harness.sh"

PUB=$WORK/book/pub
mkdir -p "$PUB/site/media"
printf '[Quillmark]\nAppTitle=Media\nRootDirName=site\nIndexPage=site/index.html\nAppWindowWidth=800\nAppWindowHeight=600\n' \
    > "$PUB/qm-config"
gst-launch-1.0 -q videotestsrc num-buffers=60 ! video/x-raw,width=320,height=240,framerate=30/1 \
    ! vp8enc deadline=1 ! queue ! webmmux name=mux ! filesink location="$PUB/site/media/clip.webm" \
    audiotestsrc num-buffers=87 ! audioconvert ! vorbisenc ! queue ! mux. || fail "making the WebM"
gst-launch-1.0 -q audiotestsrc num-buffers=60 freq=660 ! audioconvert ! vorbisenc ! oggmux \
    ! filesink location="$PUB/site/media/tune.ogg" || fail "making the Ogg"
gst-launch-1.0 -q audiotestsrc num-buffers=40 freq=880 ! audioconvert ! audio/x-raw,format=S16LE \
    ! wavenc ! filesink location="$PUB/site/media/chime.wav" || fail "making the WAV"

cat > "$PUB/site/index.html" << 'EOF'
<!DOCTYPE html><html><body><h1>Media</h1>
<video id="attribute" src="media/clip.webm" width="160"></video>
<video id="child" width="160"><source src="qmp://site/media/nothing.webm" type="video/webm">
<source src="qmp://site/media/clip.webm" type="video/webm"></video>
<div id="more"></div>
<script>
var ext = window.external;
var lines = [];
var pending = 0;
function check(name, good, detail) {
    lines.push((good ? 'ok ' : 'FAIL ') + name + (good ? '' : ': ' + detail));
}
function finish() {
    if (--pending === 0) {
        ext.appWriteFile('results.txt', lines.join('\n'));
        ext.appWriteFile('loaded.txt', 'done');
    }
}
// metadata, play, pause, seek near the end, play again, ended; one report per element.
function exercise(name, media) {
    ++pending;
    var steps = [];
    var done = false;
    function end(good, detail) {
        if (done) { return; }
        done = true;
        check(name, good, detail + ' after ' + steps.join(','));
        finish();
    }
    media.addEventListener('error', function () {
        end(false, 'error ' + (media.error && media.error.code));
    });
    media.addEventListener('loadedmetadata', function () {
        steps.push('metadata');
        if (!(media.duration > 0.5)) { end(false, 'duration ' + media.duration); return; }
        media.play().catch(function (e) { end(false, 'play refused: ' + e); });
    }, {once: true});
    media.addEventListener('playing', function () {
        steps.push('playing');
        media.pause();
    }, {once: true});
    media.addEventListener('pause', function () {
        if (steps.indexOf('paused') >= 0 || media.ended) { return; }
        steps.push('paused');
        if (!media.paused) { end(false, 'not paused'); return; }
        media.currentTime = media.duration - 0.25;
    });
    media.addEventListener('seeked', function () {
        if (steps.indexOf('seeked') >= 0) { return; }
        steps.push('seeked');
        if (media.currentTime < media.duration - 0.5) {
            end(false, 'seeked to ' + media.currentTime + ' of ' + media.duration);
            return;
        }
        media.play().catch(function (e) { end(false, 'second play refused: ' + e); });
    });
    media.addEventListener('ended', function () {
        steps.push('ended');
        end(steps.indexOf('seeked') >= 0, 'ended before the seek');
    });
    setTimeout(function () { end(false, 'timed out'); }, 40000);
}

exercise('src attribute', document.getElementById('attribute'));
exercise('source child, absolute address', document.getElementById('child'));
var fromScript = document.createElement('video');
fromScript.src = 'media/clip.webm';
check('the page reads back its own address', fromScript.src === 'qmp://site/media/clip.webm',
      fromScript.src);
document.getElementById('more').appendChild(fromScript);
exercise('src set from script', fromScript);
exercise('new Audio', new Audio('media/tune.ogg'));
var wav = document.createElement('audio');
wav.setAttribute('src', 'media/chime.wav');
exercise('WAV through setAttribute', wav);
var missing = new Audio('media/none.ogg');
++pending;
missing.addEventListener('error', function () {
    check('a missing entry fails', true, '');
    finish();
});
</script></body></html>
EOF
mkdir -p "$WORK/media"
"$PACK" build "$PUB" -o "$WORK/media/media" --runtime "$RUNTIME" > /dev/null || fail "packing"

if start media; then
    results=$(cat "$WORK/media/results.txt" 2> /dev/null | tr -d '\357\273\277\r')
    echo "$results"
    echo "$results" | grep -q '^FAIL' && fail "a media check failed"
    [ "$(echo "$results" | grep -c '^ok')" -eq 7 ] || fail "not every media check reported"
    close_window "$WID"
    ends_cleanly media
fi
# No decrypted media is left on disk: no file outside the publication's folder (the temporary
# folder, the engine's caches, the home folder) holds a piece of the clip.
leftovers=$(python3 - "$WORK" "$PUB" << 'EOF'
import os, sys
work, pub = sys.argv[1], sys.argv[2]
clip = open(os.path.join(pub, 'site/media/clip.webm'), 'rb').read()
step = len(clip) // 8
pieces = [clip[at:at + 48] for at in range(step, len(clip) - 48, step)]
for root, dirs, files in os.walk(work):
    if root.startswith(pub):
        continue
    for name in files:
        path = os.path.join(root, name)
        try:
            with open(path, 'rb') as f:
                data = f.read()
        except OSError:
            continue
        if any(piece in data for piece in pieces):
            print(path)
EOF
)
[ -z "$leftovers" ] || fail "decrypted media on disk: $leftovers"
conclude

#!/bin/sh
# Media side by side in one run under one Xvfb: time from navigation to the first frame of a 60 s
# WebM of about 150 MB, and from asking for 55 s to the first frame there, in the packed program
# (loopback media route), in a bare WebKitGTK window from file:// (bench/bare_webkit.c) and in
# Chromium from disk; then the summed PSS of the program's processes while it plays a WebM of
# about 1 GiB against the same program showing a plain page.
#   bench/media.sh [BUILD-DIR] [RUNS]     (default build/release, 3 runs each)
set -eu
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
RUNS=${2:-3}
PACK=$BUILD/quillmark-pack
RUNTIME=$BUILD/quillmark-runtime
[ -x "$PACK" ] && [ -x "$RUNTIME" ] || { echo "build $BUILD first"; exit 2; }
command -v gst-launch-1.0 > /dev/null || { echo "gst-launch-1.0 is missing (gstreamer1.0-tools)"; exit 2; }
CHROMIUM=$(command -v chromium || true)
[ -n "$CHROMIUM" ] || echo "chromium is not installed (apt-get install chromium): measuring WebKit alone"

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

# Noise does not compress: the bit rate sets the size. 60 s at 20 Mbit/s is about 150 MB.
clip() { # SECONDS KBITS OUT
    gst-launch-1.0 -q videotestsrc num-buffers=$(($1 * 30)) pattern=snow ! \
        video/x-raw,width=640,height=360,framerate=30/1 ! \
        vp8enc deadline=1 cpu-used=16 target-bitrate=$(($2 * 1000)) end-usage=cbr \
        undershoot=100 buffer-size=60000 ! queue ! webmmux name=mux ! filesink location="$3" \
        audiotestsrc num-buffers=$(($1 * 44100 / 1024)) ! audioconvert ! vorbisenc ! queue ! mux.
}

page() { # DIR: the measuring page, reporting to the local listener
    cat > "$1/index.html" << EOF
<!DOCTYPE html><html><body style="margin:0;background:#000">
<video id="v" src="clip.webm" muted width="640" height="360"></video><script>
var v = document.getElementById('v');
function report(q) { new Image().src = 'http://127.0.0.1:$PORT/' + q; }
function nextFrame(then) {
    if (v.requestVideoFrameCallback) { v.requestVideoFrameCallback(function () { then(); }); }
    else { v.addEventListener('timeupdate', then, {once: true}); }
}
v.addEventListener('error', function () { report('error'); });
v.play().catch(function (e) { report('error'); });
nextFrame(function () {
    var first = performance.now();
    var asked = performance.now();
    v.addEventListener('seeked', function () {
        nextFrame(function () {
            report('result?first=' + first.toFixed(1) + '&seek=' + (performance.now() - asked).toFixed(1));
        });
    }, {once: true});
    v.currentTime = 55;
});
</script></body></html>
EOF
}

mkdir -p "$WORK/files" "$WORK/book/site" "$WORK/plain/site" "$WORK/big/site"
echo "making the 60 s clip..."
clip 60 20000 "$WORK/files/clip.webm"
page "$WORK/files"
cp "$WORK/files/clip.webm" "$WORK/files/index.html" "$WORK/book/site/"
printf '[Quillmark]\nAppTitle=Media bench\nRootDirName=site\nIndexPage=site/index.html\nAppWindowWidth=700\nAppWindowHeight=420\n' \
    | tee "$WORK/book/qm-config" "$WORK/plain/qm-config" > "$WORK/big/qm-config"
"$PACK" build "$WORK/book" -o "$WORK/media-book" --runtime "$RUNTIME" > /dev/null

# The memory pair: a plain page, and a page playing a clip of about 1 GiB.
printf '<html><body><p>A plain page.</p></body></html>' > "$WORK/plain/site/index.html"
"$PACK" build "$WORK/plain" -o "$WORK/plain-book" --runtime "$RUNTIME" > /dev/null
echo "making the 1 GiB clip..."
clip 140 61000 "$WORK/big/site/clip.webm"
cat > "$WORK/big/site/index.html" << 'EOF'
<html><body style="margin:0"><video src="clip.webm" muted autoplay loop width="640"></video></body></html>
EOF
"$PACK" build "$WORK/big" -o "$WORK/big-book" --runtime "$RUNTIME" > /dev/null
rm -rf "$WORK/big"

BARE=$WORK/bare-webkit
# shellcheck disable=SC2046
cc -O2 bench/bare_webkit.c -o "$BARE" $(pkg-config --cflags --libs webkit2gtk-4.1) || BARE=

export QM_PORT="$PORT" QM_WORK="$WORK" QM_RUNS="$RUNS" QM_CHROMIUM="$CHROMIUM" QM_BARE="$BARE"
exec python3 - << 'EOF'
import http.server, os, signal, socketserver, statistics, subprocess, threading, time, urllib.parse

work, runs, chromium = os.environ["QM_WORK"], int(os.environ["QM_RUNS"]), os.environ["QM_CHROMIUM"]
bare = os.environ["QM_BARE"]
result = {}
done = threading.Event()

class Listener(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        url = urllib.parse.urlparse(self.path)
        if url.path == "/result":
            result.update({k: float(v[0]) for k, v in urllib.parse.parse_qs(url.query).items()})
            done.set()
        elif url.path == "/error":
            done.set()
        self.send_response(204)
        self.end_headers()
    def log_message(self, *args):
        pass

socketserver.TCPServer.allow_reuse_address = True
server = socketserver.TCPServer(("127.0.0.1", int(os.environ["QM_PORT"])), Listener)
threading.Thread(target=server.serve_forever, daemon=True).start()

xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
env = dict(os.environ, DISPLAY=":" + xvfb.stdout.readline().decode().strip(),
           HOME=os.path.join(work, "home"), XDG_CONFIG_HOME=os.path.join(work, "config"),
           XDG_CACHE_HOME=os.path.join(work, "cache"), XDG_DATA_HOME=os.path.join(work, "data"))

def tree(pid):
    pids, frontier = {pid}, [pid]
    while frontier:
        parent = frontier.pop()
        try:
            with open(f"/proc/{parent}/task/{parent}/children") as f:
                children = [int(c) for c in f.read().split()]
        except OSError:
            children = []
        for child in children:
            if child not in pids:
                pids.add(child)
                frontier.append(child)
    return pids

def pss_mb(pid):
    total = 0
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                total += sum(int(line.split()[1]) for line in f if line.startswith("Pss:"))
        except OSError:
            pass
    return total / 1024

def stop(process):
    for p in tree(process.pid):
        try:
            os.kill(p, signal.SIGKILL)
        except OSError:
            pass
    process.wait()

def measure(command):
    result.clear()
    done.clear()
    process = subprocess.Popen(command, env=env, cwd=work, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True)
    done.wait(120)
    stop(process)
    time.sleep(1)
    return dict(result) if "first" in result else None

sides = [("Quillmark (loopback route)", [os.path.join(work, "media-book")])]
if bare:
    sides.append(("bare WebKitGTK, file://", [bare, "file://" + os.path.join(work, "files/index.html")]))
if chromium:
    sides.append(("Chromium, file://", [chromium, "--no-sandbox", "--no-first-run", "--disable-gpu",
                  "--autoplay-policy=no-user-gesture-required",
                  "--user-data-dir=" + os.path.join(work, "chromium"),
                  "--app=file://" + os.path.join(work, "files/index.html")]))
print(f"60 s WebM of {os.path.getsize(os.path.join(work, 'files/clip.webm')) / 1e6:.0f} MB, "
      f"median of {runs} runs (ms)")
print(f"{'':30} {'first frame':>12} {'seek to 55 s':>13}")
for name, command in sides:
    samples = [s for s in (measure(command) for _ in range(runs)) if s]
    if not samples:
        print(f"{name:30} {'failed':>12}")
        continue
    print(f"{name:30} {statistics.median(s['first'] for s in samples):12.0f} "
          f"{statistics.median(s['seek'] for s in samples):13.0f}")

def peak(book, seconds):
    process = subprocess.Popen([os.path.join(work, book)], env=env, cwd=work,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    highest = 0.0
    end = time.time() + seconds
    while time.time() < end:
        highest = max(highest, pss_mb(process.pid))
        time.sleep(0.25)
    stop(process)
    return highest

plain = peak("plain-book", 15)
big = peak("big-book", 30)
size = os.path.getsize(os.path.join(work, "big-book")) / 2**30
print(f"peak PSS of the program's processes: plain page {plain:.0f} MB, "
      f"playing a {size:.2f} GiB program's video {big:.0f} MB ({big - plain:+.0f} MB)")
xvfb.terminate()
EOF

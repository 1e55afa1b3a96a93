#!/bin/sh
# Media side by side in one run under one Xvfb: time from navigation to the first frame of a 60 s
# WebM of about 150 MB ('playing') and from asking for 55 s to the end of that seek ('seeked'),
# in the packed program (loopback media route), in a bare WebKitGTK window from file://
# (bench/bare_webkit.c) and in Chromium from disk; then the peak summed PSS of the program's
# processes while it plays a WebM of about 1 GiB, against the same program showing a plain page,
# with the bare window playing the same file from disk beside them. The bare window also plays
# both clips over HTTP from a plain loopback server (no decryption), which is what the engine's
# own network path costs: the program's route can do no better than that.
# With "program" as the third argument, only the program is timed: packed as the packer writes
# it, and with its key index renamed away, so that the first play learns the key states by
# decrypting the clip once (as every program packed before the index did).
#   bench/media.sh [BUILD-DIR] [RUNS] [program]     (default build/release, 3 runs each)
set -eu
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
RUNS=${2:-3}
ONLY=${3:-}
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
    # The same events in every engine: 'playing' for the first frame shown, 'seeked' for the
    # seek (WebKitGTK without compositing never calls requestVideoFrameCallback back).
    cat > "$1/index.html" << EOF
<!DOCTYPE html><html><body style="margin:0;background:#000">
<video id="v" src="clip.webm" muted width="640" height="360"></video><script>
var v = document.getElementById('v');
function report(q) { new Image().src = 'http://127.0.0.1:$PORT/' + q; }
v.addEventListener('error', function () { report('error?code=' + (v.error && v.error.code)); });
v.addEventListener('playing', function () {
    var first = performance.now();
    var asked = performance.now();
    v.addEventListener('seeked', function () {
        report('result?first=' + first.toFixed(1) + '&seek=' + (performance.now() - asked).toFixed(1) +
               '&at=' + v.currentTime.toFixed(2));
    }, {once: true});
    v.currentTime = 55;
}, {once: true});
v.play().catch(function (e) { report('error?play=' + encodeURIComponent(String(e))); });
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
if [ "$ONLY" = program ]; then
    # The same archive with the key index under a name the runtime does not look for.
    "$PACK" archive "$WORK/book" -o "$WORK/book.zip" > /dev/null
    python3 -c 'import sys; p = sys.argv[1]; d = open(p, "rb").read(); n = d.count(b"qm-keys")
assert n == 2, n; open(p, "wb").write(d.replace(b"qm-keys", b"qm-keyX"))' "$WORK/book.zip"
    "$PACK" attach "$WORK/book.zip" -o "$WORK/media-book-nokeys" --runtime "$RUNTIME"
fi

# The memory pair: a plain page, and a page playing a clip of about 1 GiB.
[ "$ONLY" = program ] || {
printf '<html><body><p>A plain page.</p></body></html>' > "$WORK/plain/site/index.html"
"$PACK" build "$WORK/plain" -o "$WORK/plain-book" --runtime "$RUNTIME" > /dev/null
# Encoding 1 GiB of noise would take many minutes: ten seconds at the encoder's finest
# quantizer, joined to itself (timestamps run on) until the clip passes 1 GiB.
echo "making the 1 GiB clip..."
gst-launch-1.0 -q videotestsrc num-buffers=300 pattern=snow ! \
    video/x-raw,width=640,height=360,framerate=30/1 ! \
    vp8enc deadline=1 cpu-used=16 min-quantizer=0 max-quantizer=0 end-usage=vbr \
    target-bitrate=200000000 ! webmmux ! filesink location="$WORK/piece.webm"
copies=$(((1073741824 + $(stat -c %s "$WORK/piece.webm") - 1) / $(stat -c %s "$WORK/piece.webm")))
branches=
i=0
while [ $i -lt "$copies" ]; do
    branches="$branches filesrc location=$WORK/piece.webm ! matroskademux ! c."
    i=$((i + 1))
done
mkdir -p "$WORK/bigfiles"
# Linking many demuxers as their pads appear now and then loses the race: try again.
for attempt in 1 2 3; do
    # shellcheck disable=SC2086
    gst-launch-1.0 -q concat name=c ! webmmux ! filesink location="$WORK/big/site/clip.webm" \
        $branches > /dev/null 2>&1 && break
    [ "$attempt" -lt 3 ] || { echo "the 1 GiB clip could not be made"; exit 1; }
done
rm "$WORK/piece.webm"
# It plays, says how far it got, and seeks to the middle ten seconds after it started.
cat > "$WORK/big/site/index.html" << EOF
<!DOCTYPE html><html><body style="margin:0">
<video id="v" src="clip.webm" muted autoplay width="640"></video><script>
var v = document.getElementById('v');
function report(q) { new Image().src = 'http://127.0.0.1:$PORT/' + q; }
v.addEventListener('error', function () { report('error?code=' + (v.error && v.error.code)); });
v.addEventListener('playing', function () {
    setTimeout(function () { v.currentTime = v.duration / 2; }, 10000);
}, {once: true});
setInterval(function () { report('progress?t=' + v.currentTime.toFixed(2)); }, 1000);
</script></body></html>
EOF
cp "$WORK/big/site/clip.webm" "$WORK/big/site/index.html" "$WORK/bigfiles/"
"$PACK" build "$WORK/big" -o "$WORK/big-book" --runtime "$RUNTIME" > /dev/null
rm -rf "$WORK/big"
}

BARE=$WORK/bare-webkit
# shellcheck disable=SC2046
cc -O2 bench/bare_webkit.c -o "$BARE" $(pkg-config --cflags --libs webkit2gtk-4.1) || BARE=

export QM_PORT="$PORT" QM_WORK="$WORK" QM_RUNS="$RUNS" QM_CHROMIUM="$CHROMIUM" QM_BARE="$BARE" \
    QM_ONLY="$ONLY"
exec python3 - << 'EOF'
import http.server, os, re, signal, socketserver, statistics, subprocess, threading, time, urllib.parse

work, runs, chromium = os.environ["QM_WORK"], int(os.environ["QM_RUNS"]), os.environ["QM_CHROMIUM"]
bare = os.environ["QM_BARE"]
result, progress = {}, []
done = threading.Event()

class Listener(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        url = urllib.parse.urlparse(self.path)
        query = {k: v[0] for k, v in urllib.parse.parse_qs(url.query).items()}
        if url.path == "/result":
            result.update({k: float(v) for k, v in query.items()})
            done.set()
        elif url.path == "/progress":
            progress.append(float(query.get("t", "0")))
        elif url.path == "/error":
            result["error"] = url.query
            done.set()
        self.send_response(204)
        self.end_headers()
    def log_message(self, *args):
        pass

class Files(http.server.BaseHTTPRequestHandler):
    """A plain loopback server of the clips with byte ranges, as the program's route answers."""
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        path = os.path.join(work, urllib.parse.urlparse(self.path).path.lstrip("/"))
        if not os.path.isfile(path):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        size = os.path.getsize(path)
        first, last = 0, size - 1
        asked = re.match(r"bytes=(\d+)-(\d*)$", self.headers.get("Range", ""))
        if asked and int(asked.group(1)) < size:
            first = int(asked.group(1))
            last = min(int(asked.group(2)), size - 1) if asked.group(2) else size - 1
            self.send_response(206)
            self.send_header("Content-Range", f"bytes {first}-{last}/{size}")
        else:
            self.send_response(200)
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Cache-Control", "no-store")
        self.send_header("Content-Type", "video/webm" if path.endswith(".webm") else "text/html")
        self.send_header("Content-Length", str(last - first + 1))
        self.end_headers()
        with open(path, "rb") as f:
            f.seek(first)
            left = last - first + 1
            try:
                while left > 0:
                    piece = f.read(min(256 * 1024, left))
                    if not piece:
                        break
                    self.wfile.write(piece)
                    left -= len(piece)
            except OSError:
                pass
    def log_message(self, *args):
        pass

socketserver.TCPServer.allow_reuse_address = True
server = socketserver.ThreadingTCPServer(("127.0.0.1", int(os.environ["QM_PORT"])), Listener)
threading.Thread(target=server.serve_forever, daemon=True).start()
files = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Files)
files.daemon_threads = True
threading.Thread(target=files.serve_forever, daemon=True).start()
files_url = f"http://127.0.0.1:{files.server_address[1]}/"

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

def pss_by_process(pid):
    """PSS in MB of each process of the tree, by its name."""
    sizes = {}
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{p}/smaps_rollup") as f:
                kb = sum(int(line.split()[1]) for line in f if line.startswith("Pss:"))
        except OSError:
            continue
        sizes[name] = sizes.get(name, 0) + kb / 1024
    return sizes

def stop(process):
    for p in tree(process.pid):
        try:
            os.kill(p, signal.SIGKILL)
        except OSError:
            pass
    process.wait()

def launch(command):
    return subprocess.Popen(command, env=env, cwd=work, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)

def measure(name, command):
    result.clear()
    done.clear()
    process = launch(command)
    if not done.wait(120):
        print(f"  {name}: no report within 120 s")
    stop(process)
    time.sleep(1)
    if "error" in result:
        print(f"  {name}: the page reported an error ({result['error']})")
    return dict(result) if "first" in result else None

def bare_command(page):
    return [bare, "file://" + os.path.join(work, page)]

sides = [("Quillmark (loopback route)", [os.path.join(work, "media-book")])]
only = os.environ["QM_ONLY"] == "program"
if only:
    sides = [("Quillmark, key index", [os.path.join(work, "media-book")]),
             ("Quillmark, no key index", [os.path.join(work, "media-book-nokeys")])]
if bare and not only:
    sides.append(("bare WebKitGTK, file://", bare_command("files/index.html")))
    sides.append(("bare WebKitGTK, plain http://", [bare, files_url + "files/index.html"]))
if chromium and not only:
    sides.append(("Chromium, file://", [chromium, "--no-sandbox", "--no-first-run", "--disable-gpu",
                  "--autoplay-policy=no-user-gesture-required",
                  "--user-data-dir=" + os.path.join(work, "chromium"),
                  "--app=file://" + os.path.join(work, "files/index.html")]))
print(f"load average before: {' '.join(open('/proc/loadavg').read().split()[:3])}")
print(f"60 s WebM of {os.path.getsize(os.path.join(work, 'files/clip.webm')) / 1e6:.0f} MB, "
      f"median of {runs} runs, runs taken in turn (ms)")
samples = {name: [] for name, _ in sides}
for _ in range(runs):
    for name, command in sides:
        sample = measure(name, command)
        if sample:
            samples[name].append(sample)
print(f"{'':30} {'first frame':>12} {'seek to 55 s':>13}")
for name, _ in sides:
    got = samples[name]
    if not got:
        print(f"{name:30} {'failed':>12}")
        continue
    each = " ".join("%.0f/%.0f" % (s["first"], s["seek"]) for s in got)
    print(f"{name:30} {statistics.median(s['first'] for s in got):12.0f} "
          f"{statistics.median(s['seek'] for s in got):13.0f}   (runs: {each})")

if only:
    print(f"load average after: {' '.join(open('/proc/loadavg').read().split()[:3])}")
    xvfb.terminate()
    raise SystemExit(0)

def peak(command, seconds):
    """The highest summed PSS over the run, with its split by process, and how far the clip got."""
    progress.clear()
    process = launch(command)
    highest, split = 0.0, {}
    end = time.time() + seconds
    while time.time() < end:
        sizes = pss_by_process(process.pid)
        if sum(sizes.values()) > highest:
            highest, split = sum(sizes.values()), sizes
        time.sleep(0.25)
    stop(process)
    time.sleep(1)
    reached = max(progress) if progress else None
    return highest, split, reached

def describe(split):
    return ", ".join(f"{name} {mb:.0f}" for name, mb in sorted(split.items(), key=lambda i: -i[1]))

size = os.path.getsize(os.path.join(work, "bigfiles/clip.webm")) / 2**30
print(f"peak summed PSS (MB) over 60 s of playing a {size:.2f} GiB WebM "
      "(a seek to its middle 10 s after it starts)")
plain, plain_split, _ = peak([os.path.join(work, "plain-book")], 15)
print(f"  Quillmark, plain page          {plain:6.0f}   ({describe(plain_split)})")
big, big_split, reached = peak([os.path.join(work, "big-book")], 60)
print(f"  Quillmark, playing             {big:6.0f}   ({describe(big_split)}); "
      f"{big - plain:+.0f} MB over the plain page; the clip reached {reached} s")
if bare:
    for name, command in (("bare WebKitGTK, file://", bare_command("bigfiles/index.html")),
                          ("bare WebKitGTK, plain http://", [bare, files_url + "bigfiles/index.html"])):
        ref, ref_split, ref_reached = peak(command, 60)
        print(f"  {name:30} {ref:6.0f}   ({describe(ref_split)}); the clip reached {ref_reached} s")
print(f"load average after: {' '.join(open('/proc/loadavg').read().split()[:3])}")
xvfb.terminate()
EOF

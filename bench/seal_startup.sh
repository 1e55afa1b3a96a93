#!/bin/sh
# Start-up of the sample book sealed beside the same book unsealed, in one run under one Xvfb:
# time from exec to the start page's load event, the two books taking turns so that drift of
# the machine falls on both. Each side has its own home, since a reader's program remembers
# the key of a sealed book and questions an unsealed copy of it.
#   bench/seal_startup.sh [BUILD-DIR] [RUNS]     (default build/release, 20 runs each)
set -eu
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
RUNS=${2:-20}
PACK=$BUILD/quillmark-pack
RUNTIME=$BUILD/quillmark-runtime
[ -x "$PACK" ] && [ -x "$RUNTIME" ] || { echo "build $BUILD first"; exit 2; }

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cp -r examples/sample-book "$WORK/book"
PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >> "$WORK/book/book/assets/book.js" << EOF
window.addEventListener('load', function () { new Image().src = 'http://127.0.0.1:$PORT/loaded'; });
EOF
"$PACK" keygen -o "$WORK/author.key" --no-password 2> /dev/null
mkdir -p "$WORK/unsealed" "$WORK/sealed"
"$PACK" build "$WORK/book" -o "$WORK/unsealed/sample-book" --runtime "$RUNTIME" > /dev/null 2>&1
"$PACK" build "$WORK/book" -o "$WORK/sealed/sample-book" --runtime "$RUNTIME" \
    --sign "$WORK/author.key" > /dev/null 2>&1
"$PACK" verify "$WORK/sealed/sample-book" --key "$WORK/author.key.pub"
ls -l "$WORK/unsealed/sample-book" "$WORK/sealed/sample-book"

export QM_PORT="$PORT" QM_WORK="$WORK" QM_RUNS="$RUNS"
exec python3 - << 'EOF'
import http.server, os, signal, socketserver, statistics, subprocess, threading, time

work, runs = os.environ["QM_WORK"], int(os.environ["QM_RUNS"])
loaded = threading.Event()

class Beacon(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path.startswith("/loaded"):
            loaded.set()
        self.send_response(204)
        self.end_headers()
    def log_message(self, *args):
        pass

socketserver.TCPServer.allow_reuse_address = True
server = socketserver.TCPServer(("127.0.0.1", int(os.environ["QM_PORT"])), Beacon)
threading.Thread(target=server.serve_forever, daemon=True).start()

xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
display = ":" + xvfb.stdout.readline().decode().strip()

def measure(side):
    home = os.path.join(work, "home-" + side)
    env = dict(os.environ, DISPLAY=display, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
               XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_DATA_HOME=os.path.join(home, "data"))
    loaded.clear()
    start = time.monotonic()
    proc = subprocess.Popen([os.path.join(work, side, "sample-book")], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    ok = loaded.wait(60)
    elapsed = time.monotonic() - start
    os.killpg(proc.pid, signal.SIGKILL)
    proc.wait()
    time.sleep(0.3)
    return elapsed if ok else None

# One run of each first, not counted: it fills the page cache and the homes.
for side in ("unsealed", "sealed"):
    measure(side)
times = {"unsealed": [], "sealed": []}
for run in range(runs):
    for side in (("unsealed", "sealed") if run % 2 == 0 else ("sealed", "unsealed")):
        times[side].append(measure(side))
xvfb.terminate()

print(f"{'':10} {'median s':>10} {'mean s':>10} {'stdev s':>10}  runs")
medians = {}
for side, results in times.items():
    good = [t for t in results if t is not None]
    if not good:
        print(f"{side:10} no load event")
        continue
    medians[side] = statistics.median(good)
    print(f"{side:10} {medians[side]:10.3f} {statistics.mean(good):10.3f} "
          f"{statistics.stdev(good) if len(good) > 1 else 0:10.3f}  {len(good)}/{len(results)}")
if len(medians) == 2:
    print(f"sealed / unsealed (medians): {medians['sealed'] / medians['unsealed']:.3f}  "
          "(goal: at most 1.05)")
EOF

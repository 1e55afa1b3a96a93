#!/bin/sh
# Start-up to the start page's load event, and the summed PSS of each side's processes at that
# moment: the packed sample book against Chromium in app mode opening the same pages from disk,
# side by side in one run under one Xvfb, with a bare WebKitGTK window (bench/bare_webkit.c) as the
# engine's own floor.
#   bench/startup.sh [BUILD-DIR] [RUNS]     (default build/release, 5 runs each)
set -eu
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
RUNS=${2:-5}
PACK=$BUILD/quillmark-pack
RUNTIME=$BUILD/quillmark-runtime
[ -x "$PACK" ] && [ -x "$RUNTIME" ] || { echo "build $BUILD first (./quillmark.sh run)"; exit 2; }
CHROMIUM=$(command -v chromium || true)
[ -n "$CHROMIUM" ] || echo "chromium is not installed (apt-get install chromium): measuring Quillmark alone"

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# The same book twice: packed, and as files with the templates already expanded. Both start pages
# report their load event to a local listener.
cp -r examples/sample-book "$WORK/book"
PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >> "$WORK/book/book/assets/book.js" << EOF
window.addEventListener('load', function () { new Image().src = 'http://127.0.0.1:$PORT/loaded'; });
EOF
"$PACK" build "$WORK/book" -o "$WORK/sample-book" > /dev/null
cp -r "$WORK/book/book" "$WORK/files"
for page in index desk gallery downloads; do
    "$PACK" get "$WORK/sample-book" "qmp://book/$page.html" > "$WORK/files/$page.html"
done

BARE=$WORK/bare-webkit
# shellcheck disable=SC2046
cc -O2 bench/bare_webkit.c -o "$BARE" $(pkg-config --cflags --libs webkit2gtk-4.1) || BARE=

export QM_PORT="$PORT" QM_WORK="$WORK" QM_RUNS="$RUNS" QM_CHROMIUM="$CHROMIUM" QM_BARE="$BARE"
exec python3 - << 'EOF'
import http.server, os, signal, socketserver, statistics, subprocess, threading, time

work, runs, chromium = os.environ["QM_WORK"], int(os.environ["QM_RUNS"]), os.environ["QM_CHROMIUM"]
bare = os.environ["QM_BARE"]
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

def tree(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (OSError, ValueError, IndexError):
                pass
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children.get(p, []))
    return found

def pss_kib(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total

def measure(command, env):
    loaded.clear()
    start = time.monotonic()
    proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    ok = loaded.wait(60)
    elapsed = time.monotonic() - start
    time.sleep(0.3)  # let the load event's own work settle before memory is read
    memory = pss_kib(tree(proc.pid))
    os.killpg(proc.pid, signal.SIGKILL)
    proc.wait()
    time.sleep(0.5)
    return (elapsed, memory) if ok else (None, None)

sides = {}
home = os.path.join(work, "home")
os.makedirs(home, exist_ok=True)
base = dict(os.environ, DISPLAY=display, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
            XDG_CACHE_HOME=os.path.join(home, "cache"))
for run in range(runs):
    sides.setdefault("Quillmark", []).append(
        measure([os.path.join(work, "sample-book")], base))
    if bare:
        sides.setdefault("WebKitGTK", []).append(
            measure([bare, "file://" + os.path.join(work, "files", "index.html")], base))
    if chromium:
        profile = os.path.join(work, f"profile-{run}")
        url = "file://" + os.path.join(work, "files", "index.html")
        sides.setdefault("Chromium", []).append(measure(
            [chromium, f"--app={url}", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             f"--user-data-dir={profile}"], base))

xvfb.terminate()
print(f"{'':10} {'start-up s (median)':>20} {'PSS MB (median)':>16}  runs")
medians = {}
for name, results in sides.items():
    good = [r for r in results if r[0] is not None]
    if not good:
        print(f"{name:10} {'no load event':>20}")
        continue
    t = statistics.median(r[0] for r in good)
    m = statistics.median(r[1] for r in good) / 1024
    medians[name] = (t, m)
    print(f"{name:10} {t:20.3f} {m:16.1f}  {len(good)}/{len(results)}")
if "Quillmark" in medians and "Chromium" in medians:
    q, c = medians["Quillmark"], medians["Chromium"]
    print(f"ratio      {q[0] / c[0]:20.2f} {q[1] / c[1]:16.2f}  (goal: at most 0.60 each)")
    if "WebKitGTK" in medians:
        w = medians["WebKitGTK"]
        print(f"engine     {w[0] / c[0]:20.2f} {w[1] / c[1]:16.2f}  (the bare WebKitGTK window)")
EOF

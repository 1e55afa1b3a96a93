#!/bin/sh
# What a seal costs while a film plays: the CPU time of the program (all of its threads) while
# it serves a whole stored film of 256 MiB through its media route to curl, sealed beside
# unsealed, in one run under one Xvfb. Each run starts the program afresh, so the sealed side
# checks every chunk it serves (a second play of the same film would find them checked).
# The two books take turns so that drift of the machine falls on both.
#   bench/seal_media.sh [BUILD-DIR] [RUNS] [MiB]     (default build/release, 5 runs, 256 MiB)
set -eu
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
RUNS=${2:-5}
MIB=${3:-256}
PACK=$BUILD/quillmark-pack
RUNTIME=$BUILD/quillmark-runtime
[ -x "$PACK" ] && [ -x "$RUNTIME" ] || { echo "build $BUILD first"; exit 2; }
command -v curl > /dev/null || { echo "curl is missing"; exit 2; }

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/folder/site" "$WORK/unsealed" "$WORK/sealed"
printf '[Quillmark]\r\nAppTitle=Seal media bench\r\nRootDirName=site\r\nIndexPage=site/index.html\r\n' \
    > "$WORK/folder/qm-config"
# The page only names the film; it tells where the media route serves it and plays nothing.
cat > "$WORK/folder/site/index.html" << 'EOF'
<!DOCTYPE html><html><body><video id="v" src="film.webm" preload="none"></video><script>
setTimeout(function () {
    var v = document.getElementById('v');
    // The route's address, which the element's own properties turn back into qmp:.
    window.external.appWriteFile('src.txt', v.outerHTML);
}, 300);
</script></body></html>
EOF
head -c $((MIB * 1024 * 1024)) /dev/urandom > "$WORK/folder/site/film.webm"
"$PACK" keygen -o "$WORK/author.key" --no-password 2> /dev/null
"$PACK" build "$WORK/folder" -o "$WORK/unsealed/book" --runtime "$RUNTIME" > /dev/null 2>&1
"$PACK" build "$WORK/folder" -o "$WORK/sealed/book" --runtime "$RUNTIME" \
    --sign "$WORK/author.key" > /dev/null 2>&1
rm -rf "$WORK/folder"
ls -l "$WORK/unsealed/book" "$WORK/sealed/book"

export QM_WORK="$WORK" QM_RUNS="$RUNS" QM_SIZE=$((MIB * 1024 * 1024))
exec python3 - << 'EOF'
import os, re, signal, statistics, subprocess, time

work, runs, size = os.environ["QM_WORK"], int(os.environ["QM_RUNS"]), int(os.environ["QM_SIZE"])
tick = os.sysconf("SC_CLK_TCK")
xvfb = subprocess.Popen(["Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
display = ":" + xvfb.stdout.readline().decode().strip()

def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / tick  # utime and stime of every thread

def measure(side):
    folder = os.path.join(work, side)
    src = os.path.join(folder, "src.txt")
    if os.path.exists(src):
        os.remove(src)
    home = os.path.join(work, "home-" + side)
    env = dict(os.environ, DISPLAY=display, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
               XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_DATA_HOME=os.path.join(home, "data"))
    proc = subprocess.Popen([os.path.join(folder, "book")], cwd=folder, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    try:
        deadline = time.monotonic() + 60
        while not (os.path.exists(src) and os.path.getsize(src) > 0):
            if time.monotonic() > deadline or proc.poll() is not None:
                raise RuntimeError(f"{side}: the page never told the film's address")
            time.sleep(0.1)
        text = open(src, encoding="utf-8-sig").read()
        found = re.search(r'http://127\.0\.0\.1:[^"]*', text)
        if not found:
            raise RuntimeError(f"{side}: the film is not on the media route: {text}")
        url = found.group(0)
        time.sleep(1)  # let the start's own work settle
        before = cpu_seconds(proc.pid)
        start = time.monotonic()
        got = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{size_download}", url],
                             capture_output=True, text=True, check=True).stdout
        elapsed = time.monotonic() - start
        cpu = cpu_seconds(proc.pid) - before
        if int(got) != size:
            raise RuntimeError(f"{side}: curl got {got} bytes of {size}")
        return cpu, elapsed
    finally:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        time.sleep(0.3)

for side in ("unsealed", "sealed"):
    measure(side)  # not counted: fills the page cache and the homes
results = {"unsealed": [], "sealed": []}
for run in range(runs):
    for side in (("unsealed", "sealed") if run % 2 == 0 else ("sealed", "unsealed")):
        results[side].append(measure(side))
xvfb.terminate()

print(f"serving {size >> 20} MiB to curl, fresh program each run")
print(f"{'':10} {'CPU s (median)':>15} {'CPU s (min)':>12} {'wall s (median)':>16}  runs")
for side, got in results.items():
    print(f"{side:10} {statistics.median(c for c, _ in got):15.3f} {min(c for c, _ in got):12.3f} "
          f"{statistics.median(w for _, w in got):16.3f}  {len(got)}")
ratio = statistics.median(c for c, _ in results["sealed"]) / statistics.median(
    c for c, _ in results["unsealed"])
print(f"sealed / unsealed CPU (medians): {ratio:.3f}  (goal: at most 1.10)")
EOF

#!/usr/bin/env bash
# Memory of the running program over hours: the real program against the
# demo's lab of fake services (5 s poll) on its own Xvfb display, private
# D-Bus session and Secret Service, its anonymous memory (RssAnon of the
# program's own process) sampled once a minute. Not run by CI.
#   scripts/build demo && bench/program_memory.sh [MINUTES [never|closed|full [BUILD]]]
# never:  started as at log-on after the first run (--autostart): the dashboard
#         is never opened.
# closed: a first run: the dashboard opens at start and is closed as a user
#         closes it (the window manager's WM_DELETE_WINDOW) once it has drawn.
# full:   as never, with a thread history already 24 hours long (a sample a
#         minute for the lab's agent servers, alpha and beta): what the history
#         adds as it fills is then out of the figures.
# Prints one line a minute (minute, RssAnon kB, load average), then the growth
# of each hour (least squares, kB a minute) and of the last half of the run.
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-360}
mode=${2:-never}
build=${3:-build}
[[ $minutes =~ ^[1-9][0-9]*$ && $mode =~ ^(never|closed|full)$ ]] || {
  echo "usage: $0 [MINUTES [never|closed|full [BUILD]]]" >&2
  exit 2
}
. bench/lab_env.sh
lab_env_bus "$0" "$@"
lab_env_start memory "$build"
export CORVENAL_BRIDGE_TRACE=1
log=$APPDATA/corvenal/corvenal.log

args=()
if [ "$mode" != closed ]; then
  touch "$APPDATA/corvenal/.first-run-done"
  args=(--autostart)
fi
if [ "$mode" = full ]; then
  python3 - "$APPDATA/corvenal/wendra-history.json" <<'PY'
import json, sys, time
now = int(time.time()) // 60 * 60000
nodes = {n: [{"t": now - m * 60000, "working": 1, "input": 1, "open": 3} for m in range(1439, 0, -1)]
         for n in ("alpha", "beta")}
with open(sys.argv[1], "w") as f:
    json.dump({"nodes": nodes}, f, separators=(",", ":"))
PY
fi
"$build/app/corvenal" "${args[@]}" >"$scratch/program.out" 2>&1 &
program=$!

# The program's top-level windows (by their _NET_WM_PID), closed as a window
# manager asks a client to (a WM_DELETE_WINDOW client message).
close_windows() {
  python3 - "$program" <<'PY'
import ctypes, ctypes.util, sys
x = ctypes.CDLL(ctypes.util.find_library("X11"))
x.XOpenDisplay.restype = ctypes.c_void_p
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XInternAtom.restype = ctypes.c_ulong
d = ctypes.c_void_p(x.XOpenDisplay(None))
root = x.XDefaultRootWindow(d)
protocols = x.XInternAtom(d, b"WM_PROTOCOLS", False)
delete = x.XInternAtom(d, b"WM_DELETE_WINDOW", False)
pid_atom = x.XInternAtom(d, b"_NET_WM_PID", False)
r, p = ctypes.c_ulong(), ctypes.c_ulong()
kids, n = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
x.XQueryTree(d, ctypes.c_ulong(root), ctypes.byref(r), ctypes.byref(p), ctypes.byref(kids), ctypes.byref(n))
class Ev(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5), ("pad", ctypes.c_char * 96)]
closed = 0
for i in range(n.value):
    w = kids[i]
    t, f, ni, after = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
    data = ctypes.POINTER(ctypes.c_ubyte)()
    if x.XGetWindowProperty(d, ctypes.c_ulong(w), ctypes.c_ulong(pid_atom), 0, 1, False, 0,
                            ctypes.byref(t), ctypes.byref(f), ctypes.byref(ni), ctypes.byref(after),
                            ctypes.byref(data)) != 0 or ni.value != 1:
        continue
    if ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))[0] != int(sys.argv[1]):
        continue
    ev = Ev(type=33, send_event=1, window=w, message_type=protocols, format=32)
    ev.l[0], ev.l[1] = delete, 0
    x.XSendEvent(d, ctypes.c_ulong(w), False, 0, ctypes.byref(ev))
    closed += 1
x.XSync(d, False)
print(closed)
PY
}
page_ready() { grep -q 'bridge: event snapshot -> [1-9]' "$log" 2>/dev/null; }
if [ "$mode" = closed ]; then
  wait_for 900 page_ready || { echo "the dashboard did not load" >&2; exit 1; }
  [ "$(close_windows)" -ge 1 ] || { echo "no window of the program to close" >&2; exit 1; }
  wait_for 300 eval '! web_process >/dev/null' || { echo "the web process outlived the window" >&2; exit 1; }
fi

rss() { awk '/^RssAnon:/ { print $2 }' "/proc/$program/status"; }
echo "# $mode: program $program, started $(date -u +%FT%TZ), $(nproc) cores"
echo "# minute RssAnon_kB load1"
samples=$scratch/samples
start=$SECONDS
for m in $(seq 0 "$minutes"); do
  while [ $((SECONDS - start)) -lt $((m * 60)) ]; do sleep 1; done
  kill -0 "$program" 2>/dev/null || { echo "the program ended at minute $m" >&2; exit 1; }
  line="$m $(rss) $(cut -d' ' -f1 /proc/loadavg)"
  echo "$line" | tee -a "$samples"
done
echo "# ended $(date -u +%FT%TZ); windows of the program at the end: $(web_process >/dev/null && echo open || echo none)"
awk '
  function fit(a, b,   i, n, sx, sy, sxx, sxy) {
    n = 0; sx = sy = sxx = sxy = 0
    for (i = a; i <= b; i++) if (i in y) { n++; sx += i; sy += y[i]; sxx += i * i; sxy += i * y[i] }
    return n > 1 ? (n * sxy - sx * sy) / (n * sxx - sx * sx) : 0
  }
  !/^#/ { y[$1] = $2; last = $1 }
  END {
    for (h = 0; h * 60 < last; h++) {
      e = (h + 1) * 60 > last ? last : (h + 1) * 60
      printf "hour %d (minutes %d-%d): %+.2f kB a minute, RssAnon %d to %d kB\n", h + 1, h * 60, e, fit(h * 60, e), y[h * 60], y[e]
    }
    half = int(last / 2)
    printf "last half (minutes %d-%d): %+.2f kB a minute\n", half, last, fit(half, last)
  }' "$samples"

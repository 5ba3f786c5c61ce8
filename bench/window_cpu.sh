#!/usr/bin/env bash
# CPU of the dashboard's web process with the window open and idle, over
# SECONDS (default 60), first with animations on, then with reduced motion
# (gtk-enable-animations=0 in a temporary XDG settings.ini), in one run:
# one Xvfb display, one private D-Bus session and Secret Service, one lab of
# fake services on loopback, the program started twice. The lab is polled
# every POLL seconds (default 20, the program's default), so the page also
# redraws a new snapshot now and then, as it does in use. Not run by CI.
#   scripts/build && bench/window_cpu.sh [SECONDS [POLL]]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
poll=${2:-20}
[[ $seconds =~ ^[1-9][0-9]*$ && $poll =~ ^[1-9][0-9]*$ ]] || {
  echo "usage: $0 [SECONDS [POLL]]" >&2
  exit 2
}
. bench/lab_env.sh
lab_env_bus "$0" "$@"
lab_env_start cpu build
sed -i "s/\"poll_seconds\": [0-9]*/\"poll_seconds\": $poll/" "$APPDATA/corvenal/config.json"
grep -q "\"poll_seconds\": $poll" "$APPDATA/corvenal/config.json" || { echo "poll_seconds not set" >&2; exit 1; }
export CORVENAL_BRIDGE_TRACE=1

ticks=$(getconf CLK_TCK)
# utime + stime of a process, in clock ticks (fields 14 and 15 after the name).
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
# The page has drawn the first poll's snapshot from an event.
page_ready() { grep -q 'bridge: event snapshot -> [1-9]' "$APPDATA/corvenal/corvenal.log" 2>/dev/null; }

stop_program() {
  kill "$program" 2>/dev/null || true
  wait_for 100 eval '! kill -0 "$program" 2>/dev/null' || kill -KILL "$program" 2>/dev/null || true
  wait "$program" 2>/dev/null || true
  program=""
}

# measure NAME ANIMATIONS: prints "web% program%" for one run of the program.
measure() {
  local config="$scratch/config-$1"
  mkdir -p "$config/gtk-3.0"
  printf '[Settings]\ngtk-enable-animations=%s\n' "$2" >"$config/gtk-3.0/settings.ini"
  rm -f "$APPDATA/corvenal/corvenal.log"
  XDG_CONFIG_HOME="$config" build/app/corvenal >"$scratch/program-$1.out" 2>&1 &
  program=$!
  wait_for 900 page_ready || { echo "$1: the dashboard did not load" >&2; exit 1; }
  local web
  web=$(web_process) || { echo "$1: no web process" >&2; exit 1; }
  local w0 p0 w1 p1 t0 t1
  t0=$(date +%s.%N) w0=$(cpu_ticks "$web") p0=$(cpu_ticks "$program")
  sleep "$seconds"
  t1=$(date +%s.%N) w1=$(cpu_ticks "$web") p1=$(cpu_ticks "$program")
  kill -0 "$web" 2>/dev/null || { echo "$1: the web process ended during the run" >&2; exit 1; }
  grep -q 'no GPU render node' "$APPDATA/corvenal/corvenal.log" && echo "no compositing (no GPU render node)" >"$scratch/mode" || echo "WebKit's compositing" >"$scratch/mode"
  stop_program
  awk -v w="$((w1 - w0))" -v p="$((p1 - p0))" -v t0="$t0" -v t1="$t1" -v hz="$ticks" \
    'BEGIN { s = t1 - t0; printf "%.1f %.1f\n", 100 * w / hz / s, 100 * p / hz / s }'
}

measure animations 1 >"$scratch/on"
measure reduced 0 >"$scratch/off"
read -r on_web on_prog <"$scratch/on"
read -r off_web off_prog <"$scratch/off"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
echo "dashboard open and idle, ${seconds} s each, lab polled every ${poll} s, drawn with $(cat "$scratch/mode"); CPU of one core:"
echo "  animations on:  web process ${on_web} %, program ${on_prog} %"
echo "  reduced motion: web process ${off_web} %, program ${off_prog} %"
awk -v a="$on_web" -v b="$off_web" 'BEGIN {
  if (b > 0) printf "  web process, animations on / reduced motion: %.1fx (goal <= 3x)\n", a / b
  else print "  web process, animations on / reduced motion: reduced motion used no measurable CPU"
}'

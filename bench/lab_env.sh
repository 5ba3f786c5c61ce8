# Sourced by the benchmarks that run the real program: the demo's lab of fake
# services on loopback, with its own Xvfb display, private D-Bus session and
# Secret Service, all removed on exit.
#   lab_env_bus "$0" "$@"   at the top: runs the script again in its own bus
#   lab_env_start NAME BUILD
# Then DISPLAY, APPDATA, CORVENAL_TEST_CA_FILE and CORVENAL_TEST_UPDATE_FEED
# are set; set `program` to the program's pid so it is stopped too.

lab_env_bus() {
  [ -n "${CORVENAL_BENCH_BUS:-}" ] && return 0
  export CORVENAL_BENCH_BUS=1
  # The private session bus's own messages are left out.
  set +e
  dbus-run-session -- "$@" 2>&1 | grep --line-buffered -v -e '^dbus-daemon' -e '^SpiRegistry' -e 'X11' -e 'dbind-WARNING' -e '^X connection to'
  exit "${PIPESTATUS[0]}"
}

# Up to `limit` tenths of a second for a condition.
wait_for() {
  local limit=$1
  shift
  for _ in $(seq 1 "$limit"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# The program's web process (the dashboard's page), if it has one.
web_process() {
  for p in $(pgrep -P "$program"); do
    [ "$(cat "/proc/$p/comm" 2>/dev/null)" = WebKitWebProces ] && { echo "$p"; return 0; }
  done
  return 1
}

lab_env_cleanup() {
  for p in $program $lab $xvfb; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}

lab_env_start() {
  local name=$1 build=$2
  for f in "$build/app/corvenal" "$build/app/demo_lab"; do
    [ -x "$f" ] || { echo "$f is missing: run scripts/build first" >&2; exit 1; }
  done
  scratch=$(mktemp -d "/tmp/corvenal-$name-XXXXXX")
  lab="" xvfb="" program=""
  trap lab_env_cleanup EXIT
  trap 'exit 0' INT TERM HUP

  export XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" XDG_RUNTIME_DIR="$scratch/run"
  export APPDATA="$scratch/appdata" NO_AT_BRIDGE=1
  mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  eval "$(printf '%s' corvenal-bench | gnome-keyring-daemon --unlock --components=secrets)"
  export GNOME_KEYRING_CONTROL
  # Returned before the daemon owns its name: a call meanwhile would start a
  # second daemon, whose keyring is locked.
  gdbus wait --session --timeout 20 org.freedesktop.secrets || { echo "no Secret Service" >&2; exit 1; }

  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$scratch/display" 2>/dev/null &
  xvfb=$!
  wait_for 100 test -s "$scratch/display" || { echo "Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":$(cat "$scratch/display")"
  # The notification server that the bus starts on demand gets only the bus's
  # environment, and aborts without a display.
  dbus-update-activation-environment DISPLAY >/dev/null 2>&1 || true

  "$build/app/demo_lab" "$APPDATA/corvenal" >"$scratch/lab.out" &
  lab=$!
  wait_for 300 grep -qs '^ready' "$scratch/lab.out" || { echo "the demo lab did not start" >&2; exit 1; }
  export CORVENAL_TEST_CA_FILE CORVENAL_TEST_UPDATE_FEED
  CORVENAL_TEST_CA_FILE=$(sed -n 's/^CA=//p' "$scratch/lab.out")
  CORVENAL_TEST_UPDATE_FEED=$(sed -n 's/^FEED=//p' "$scratch/lab.out")
}

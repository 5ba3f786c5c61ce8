#!/usr/bin/env bash
# Every benchmark in one run, one after another (never side by side), with
# the machine's load before each. Needs a build (scripts/build) and the page
# tests' npm packages ((cd ui/tests && npm ci)). Not run by CI.
#   bench/all.sh
set -euo pipefail
cd "$(dirname "$0")/.."
load() { echo "== $1 ($(date -u +%H:%M:%S) UTC, load average $(cut -d' ' -f1-3 /proc/loadavg))"; }
load "poller and snapshot: build/bench/corvenal_bench"
build/bench/corvenal_bench 2>&1 | sed -n '/^----/,$p'
load "page in WebKitGTK: build/bench/page_bench"
xvfb-run -a -s "-screen 0 1600x1200x24 -nolisten tcp" build/bench/page_bench
load "page in Chromium: node ui/bench/render.mjs"
node ui/bench/render.mjs
load "memory soak: build/bench/secrets_soak"
scripts/test-env build/bench/secrets_soak
load "window CPU: bench/window_cpu.sh"
bench/window_cpu.sh

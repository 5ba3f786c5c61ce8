#!/usr/bin/env bash
# Runs the page's browser tests; installs Chromium and the npm packages when missing.
set -euo pipefail
cd "$(dirname "$0")"

if [ ! -x /usr/bin/chromium ]; then
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q chromium
fi
if [ ! -d node_modules/playwright-core ]; then
  npm ci --no-audit --no-fund || npm install --no-audit --no-fund
fi

exec node --test --test-concurrency=4 --test-reporter=spec *.test.mjs

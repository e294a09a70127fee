#!/usr/bin/env bash
# Runs the web page's browser tests (headless Chromium driven by playwright-core) against the
# tallow-host and tallow-demo of a build tree: run.sh BIN_DIR SCREENSHOT_DIR.
# Without Chromium or the npm packages (scripts/install-web-test-deps.sh installs both) the tests
# are skipped with exit code 77, except in CI, where that is a failure.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
missing=""
chromium=${TALLOW_CHROMIUM:-$(command -v chromium || true)}
[ -n "$chromium" ] || missing="Chromium (Debian package chromium)"
command -v node >/dev/null || missing="${missing:+$missing, }Node.js"
[ -d "$here/node_modules/playwright-core" ] || missing="${missing:+$missing, }the npm packages of tests/web"
if [ -n "$missing" ]; then
  echo "web page tests skipped: $missing missing; scripts/install-web-test-deps.sh installs them"
  [ -n "${CI:-}" ] && exit 1
  exit 77
fi
export TALLOW_BIN_DIR=$1 TALLOW_WEB_SCREENSHOTS=$2 TALLOW_CHROMIUM=$chromium
mkdir -p "$TALLOW_WEB_SCREENSHOTS"
cd "$here"
exec node --test --test-concurrency=1 --test-reporter=spec page.test.js network.test.js screen.test.js notifications.test.js web.test.js state.test.js login.test.js

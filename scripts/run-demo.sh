#!/usr/bin/env bash
# The main job: installs what is missing, builds, and starts the demo app with its agent.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh build >/dev/null
run=build/run
mkdir -p "$run"
export TALLOW_HOME=${TALLOW_HOME:-$PWD/$run/demo-home}

if [ -f "$run/demo.pid" ] && kill -0 "$(cat "$run/demo.pid")" 2>/dev/null; then
  kill "$(cat "$run/demo.pid")" 2>/dev/null || true
  sleep 0.5
fi
build/bin/tallow-demo >"$run/demo.log" 2>&1 &
echo $! >"$run/demo.pid"
sleep 1
echo "tallow-demo is running (pid $(cat "$run/demo.pid")), sandbox at $TALLOW_HOME"
echo "Its output: tail -f $run/demo.log"
echo "Stop it:    kill \$(cat $run/demo.pid)"

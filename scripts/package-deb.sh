#!/usr/bin/env bash
# Builds the Debian packages (libtallowmere, libtallowmere-dev, tallow-host) with CPack, installs
# them with apt-get, builds examples/external-app against the installed package with
# find_package, checks that it connects to the packaged tallow-host over loopback and answers
# "actionlist", then removes the packages and checks that none of their files is left.
#   scripts/package-deb.sh [BUILD_DIR]     (default: build; needs root or sudo)
# The tree is configured for the /usr prefix the packages install to.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=${1:-build}
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"

./scripts/build.sh "$build" -DCMAKE_INSTALL_PREFIX=/usr -- tallowmere tallowmere_static tallow-host
build=$(cd "$build" && pwd)
out=$build/packages
rm -rf "$out"
mkdir -p "$out"
(cd "$out" && cpack --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log") || { cat "$out/cpack.log"; exit 1; }
debs=("$out"/*.deb)
echo "built: ${debs[*]##*/}"

work=$(mktemp -d)
host_pid=""
app_pid=""
installed=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null
  # A failed check leaves nothing installed behind.
  [ -n "$installed" ] && $sudo apt-get purge -y -qq libtallowmere libtallowmere-dev tallow-host >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

export DEBIAN_FRONTEND=noninteractive
installed=1
$sudo apt-get install -y -qq "${debs[@]}" >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get install"; }
files=$(dpkg -L libtallowmere libtallowmere-dev tallow-host | sort -u)
command -v tallow-host >/dev/null || fail "tallow-host not on the path"

cmake -S "$src/examples/external-app" -B "$work/app" >"$work/app.log" 2>&1 &&
  cmake --build "$work/app" >>"$work/app.log" 2>&1 || { cat "$work/app.log"; fail "external app against the package"; }
deps=$(ldd "$work/app/external-app")
grep -Eq "libtallowmere.so.1 => (/usr)?/lib/" <<<"$deps" || fail "the app does not load the packaged library"

tallow-host serve --address 127.0.0.1 --port 0 --api 0 --data-dir "$work/data" >"$work/host.log" 2>&1 &
host_pid=$!
for _ in $(seq 100); do grep -q "^API on" "$work/host.log" && break; sleep 0.1; done
agent_port=$(sed -n 's/^listening for agents on 127.0.0.1:\([0-9]*\)$/\1/p' "$work/host.log")
api_port=$(sed -n 's|^API on http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$work/host.log")
[ -n "$agent_port" ] && [ -n "$api_port" ] || { cat "$work/host.log"; fail "packaged host did not start"; }
TALLOW_HOME=$work/home "$work/app/external-app" -QILHostAddress "127.0.0.1:$agent_port" -QILHostAddressRetryEnabled YES >"$work/app-run.log" 2>&1 &
app_pid=$!
id=""
for _ in $(seq 150); do
  id=$(tallow-host --api "$api_port" --data-dir "$work/data" apps --json 2>/dev/null |
    python3 -c 'import json, sys; print(next((a["id"] for a in json.load(sys.stdin) if a.get("connected")), ""))' || true)
  [ -n "$id" ] && break
  sleep 0.2
done
[ -n "$id" ] || { cat "$work/app-run.log"; fail "the app did not connect to the packaged host"; }
answer=$(tallow-host --api "$api_port" --data-dir "$work/data" call "$id" qil.tallowmere actionlist) || fail "actionlist failed"
grep -q qil.sandbox <<<"$answer" || fail "no actionlist answer: $answer"
version=$(tallow-host --api "$api_port" --data-dir "$work/data" call "$id" qil.tallowmere framework) || fail "framework failed"
grep -q '"version": "[0-9]' <<<"$version" || fail "the packaged bundle was not found: $version"
echo "ok: an app built against the package connected to the packaged tallow-host and answered actionlist"
kill "$app_pid" "$host_pid"
wait "$app_pid" "$host_pid" 2>/dev/null || true
app_pid=""
host_pid=""

installed=""
$sudo apt-get purge -y -qq libtallowmere libtallowmere-dev tallow-host >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; fail "apt-get remove"; }
left=""
while read -r f; do
  [ -f "$f" ] || [ -L "$f" ] && left+="$f "
done <<<"$files"
[ -z "$left" ] || fail "left after removal: $left"
! dpkg -l libtallowmere libtallowmere-dev tallow-host 2>/dev/null | grep -q "^[a-z][a-z] " || fail "still known to dpkg"
echo "ok: the packages install and remove cleanly"

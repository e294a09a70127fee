#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, builds examples/external-app against it four
# ways (find_package and pkg-config, each with the shared and the static agent), starts each
# app against the installed tallow-host on loopback and checks that its agent connects and
# answers "actionlist"; then kills the host (kill -9), starts it again on the same port and
# checks that an app told to keep trying its host address comes back by itself.
#   external_app_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
work=$(mktemp -d)
host_pid=""
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null && wait "$host_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install"; }
pc=$(find "$prefix" -name tallowmere.pc)
[ -n "$pc" ] || fail "no tallowmere.pc installed"
libdir=$(dirname "$(dirname "$pc")")
[ -f "$prefix/include/tallowmere/tallowmere.h" ] || fail "no public header"
[ ! -e "$prefix/include/base" ] || fail "internal headers installed"
[ -f "$prefix/share/tallowmere/Frameworks/TallowMereiOS.framework/Info.plist" ] || fail "no library bundle"

app_src=$src/examples/external-app
for kind in shared static; do
  static=OFF; [ "$kind" = static ] && static=ON
  cmake -S "$app_src" -B "$work/cmake-$kind" -DCMAKE_PREFIX_PATH="$prefix" -DTALLOWMERE_STATIC=$static \
    >"$work/cmake-$kind.log" 2>&1 || { cat "$work/cmake-$kind.log"; fail "configure ($kind)"; }
  cmake --build "$work/cmake-$kind" >>"$work/cmake-$kind.log" 2>&1 || { cat "$work/cmake-$kind.log"; fail "build ($kind)"; }
  cp "$work/cmake-$kind/external-app" "$work/cmake-$kind-app"
done
export PKG_CONFIG_PATH=$libdir/pkgconfig
# The one-line compiles of the README.
g++ -std=c++20 "$app_src/main.cpp" -o "$work/pc-shared-app" $(pkg-config --cflags --libs tallowmere) ||
  fail "pkg-config shared build"
g++ -std=c++20 "$app_src/main.cpp" -o "$work/pc-static-app" $(pkg-config --cflags tallowmere) \
  -Wl,-Bstatic $(pkg-config --static --libs tallowmere) || fail "pkg-config static build"

export LD_LIBRARY_PATH=$libdir
for app in cmake-shared pc-shared cmake-static pc-static; do
  deps=$(ldd "$work/$app-app")
  case $app in
    *-shared) grep -q "$libdir/libtallowmere.so" <<<"$deps" || fail "$app does not load the installed library" ;;
    *-static) ! grep -q libtallowmere <<<"$deps" || fail "$app loads the shared library" ;;
  esac
done

# start_host LOG [AGENT_PORT API_PORT]: the installed host, on free ports unless given.
start_host() {
  "$prefix/bin/tallow-host" serve --address 127.0.0.1 --port "${2:-0}" --api "${3:-0}" --data-dir "$work/data" --tls >"$1" 2>&1 &
  host_pid=$!
  for _ in $(seq 100); do grep -q "^API on" "$1" && break; sleep 0.1; done
  agent_port=$(sed -n 's/^listening for agents on 127.0.0.1:\([0-9]*\)$/\1/p' "$1")
  api_port=$(sed -n 's|^API on http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$1")
  [ -n "$agent_port" ] && [ -n "$api_port" ] || { cat "$1"; fail "host did not start"; }
}
host_key=$("$prefix/bin/tallow-host" key --data-dir "$work/data")
start_host "$work/host.log"
host() { "$prefix/bin/tallow-host" --api "$api_port" --data-dir "$work/data" "$@"; }
# connected_app AFTER: the number of a connected app above AFTER, or nothing.
connected_app() {
  host apps --json 2>/dev/null | python3 -c '
import json, sys
after = int(sys.argv[1])
ids = [a["id"] for a in json.load(sys.stdin) if a.get("connected") and a["id"] > after]
print(ids[0] if ids else "")' "$1" || true
}

last_id=0
for app in cmake-shared cmake-static pc-shared pc-static; do
  export TALLOW_HOME=$work/home-$app
  # The host speaks TLS only: the app is paired with it by its key.
  "$work/$app-app" -QILHostAddress "127.0.0.1:$agent_port" -QILHostAddressRetryEnabled YES -QILHostKey "$host_key" \
    >"$work/$app.log" 2>&1 &
  app_pid=$!
  id=""
  for _ in $(seq 150); do
    id=$(connected_app "$last_id")
    [ -n "$id" ] && break
    sleep 0.2
  done
  if [ -z "$id" ]; then
    host apps >&2 || true
    cat "$work/$app.log" >&2
    kill "$app_pid" 2>/dev/null || true
    fail "$app did not connect"
  fi
  answer=$(host call "$id" qil.tallowmere actionlist) || fail "$app: actionlist failed"
  grep -q "qil.sandbox" <<<"$answer" || fail "$app: actionlist without the sandbox service: $answer"
  if [[ $app == *-shared ]]; then
    # Nothing beside the app: the library finds the bundle installed with it.
    version=$(host call "$id" qil.tallowmere framework) || fail "$app: framework failed"
    grep -q '"version": "[0-9]' <<<"$version" || fail "$app: the installed bundle was not found: $version"
  fi
  last_id=$id
  echo "ok: $app connected and answered actionlist"
  # The last one stays for the host's restart below.
  if [ "$app" != pc-static ]; then
    kill "$app_pid"
    wait "$app_pid" || true
    app_pid=""
  fi
done

# The host goes without a word and comes back on the same ports: the app, told to keep trying
# its host address, connects again by itself (it tries every 2 s during the first minute).
kill -9 "$host_pid"
wait "$host_pid" 2>/dev/null || true
host_pid=""
start_host "$work/host-again.log" "$agent_port" "$api_port"
id=""
for _ in $(seq 100); do
  id=$(connected_app 0)
  [ -n "$id" ] && break
  sleep 0.2
done
if [ -z "$id" ]; then
  host apps >&2 || true
  cat "$work/pc-static.log" >&2
  fail "pc-static did not come back to the restarted host"
fi
host call "$id" qil.tallowmere actionlist >/dev/null || fail "pc-static: actionlist failed after the restart"
kill "$app_pid"
wait "$app_pid" || true
app_pid=""
echo "ok: pc-static came back to the restarted host"

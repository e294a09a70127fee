#!/usr/bin/env bash
# Installs the build tree into a temporary prefix, builds examples/external-app against it four
# ways (find_package and pkg-config, each with the shared and the static agent), starts each
# app against the installed tallow-host on loopback and checks that its agent connects and
# answers "actionlist".
#   external_app_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
work=$(mktemp -d)
host_pid=""
cleanup() {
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

"$prefix/bin/tallow-host" serve --address 127.0.0.1 --port 0 --api 0 --data-dir "$work/data" >"$work/host.log" 2>&1 &
host_pid=$!
for _ in $(seq 100); do grep -q "^API on" "$work/host.log" && break; sleep 0.1; done
agent_port=$(sed -n 's/^listening for agents on 127.0.0.1:\([0-9]*\)$/\1/p' "$work/host.log")
api_port=$(sed -n 's|^API on http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$work/host.log")
[ -n "$agent_port" ] && [ -n "$api_port" ] || { cat "$work/host.log"; fail "host did not start"; }
host() { "$prefix/bin/tallow-host" --api "$api_port" "$@"; }

last_id=0
for app in cmake-shared cmake-static pc-shared pc-static; do
  export TALLOW_HOME=$work/home-$app
  "$work/$app-app" -QILHostAddress "127.0.0.1:$agent_port" >"$work/$app.log" 2>&1 &
  app_pid=$!
  id=""
  for _ in $(seq 150); do
    id=$(host apps --json 2>/dev/null | python3 -c '
import json, sys
after = int(sys.argv[1])
ids = [a["id"] for a in json.load(sys.stdin) if a.get("connected") and a["id"] > after]
print(ids[0] if ids else "")' "$last_id" || true)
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
  kill "$app_pid"
  wait "$app_pid" || true
  last_id=$id
  echo "ok: $app connected and answered actionlist"
done

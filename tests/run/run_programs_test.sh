#!/usr/bin/env bash
# tallow-host run with programs from Debian packages that nobody here wrote, against a real
# host and a local HTTP server, both on loopback:
#  - curl with 40 URLs: every request reaches the host (the last one included), with the
#    monitor on from the start; stdout, stderr and the exit status as without run;
#  - Python making requests through pycurl (easy and multi): every one reaches the host;
#  - a shell script that prints and exits at once: its output reaches the host whole; the same
#    output and status as without run (an exit status, a signal);
#  - a program that runs another: the child is no app of its own unless --children.
#   run_programs_test.sh BIN_DIR
set -euo pipefail
bin=$(cd "$1" && pwd)
work=$(mktemp -d)
host_pid=""
http_pid=""
# A process ended by kill makes wait fail: that is no failure of the test.
cleanup() {
  local status=$?
  if [ -n "$host_pid" ]; then kill "$host_pid" 2>/dev/null || true; wait "$host_pid" 2>/dev/null || true; fi
  if [ -n "$http_pid" ]; then kill "$http_pid" 2>/dev/null || true; wait "$http_pid" 2>/dev/null || true; fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
python=/usr/bin/python3
export XDG_DATA_HOME=$work/xdg
# The host keeps its data (and the token its clients read) there.
export XDG_STATE_HOME=$work/state

# wait_for FILE PATTERN: until the file holds a line matching the pattern (10 s at most).
wait_for() {
  for _ in $(seq 200); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  cat "$1" >&2
  fail "no \"$2\" in $1"
}

mkdir -p "$work/www"
for i in $(seq 40); do echo "page $i" >"$work/www/p$i.txt"; done
"$python" -u -m http.server 0 --bind 127.0.0.1 --directory "$work/www" >"$work/http.log" 2>&1 &
http_pid=$!
wait_for "$work/http.log" "^Serving HTTP on 127.0.0.1 port"
http_port=$(sed -n 's/^Serving HTTP on 127.0.0.1 port \([0-9]*\).*/\1/p' "$work/http.log")

"$bin/tallow-host" serve --address 127.0.0.1 --port 0 --api 0 >"$work/host.log" 2>&1 &
host_pid=$!
wait_for "$work/host.log" "^API on"
api_port=$(sed -n 's|^API on http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$work/host.log")
host() { "$bin/tallow-host" --api "$api_port" "$@"; }

# app_ids NAME: the numbers of the apps with that bundle id, one a line.
app_ids() {
  host apps --json | "$python" -c '
import json, sys
print("\n".join(str(a["id"]) for a in json.load(sys.stdin) if a.get("bundleId") == sys.argv[1]))' "$1"
}
# console_text ID: everything the app's console pushes carried, in order.
console_text() {
  host events "$1" --json | "$python" -c '
import json, sys
for line in sys.stdin:
    r = json.loads(line)
    if r.get("service") == "qil.logger" and r.get("action") == "console":
        sys.stdout.write("".join(r["userinfo"]["list"]))'
}

# same NAME OPTIONS -- COMMAND...: runs the command plainly and through run, and checks that
# stdout, stderr and the exit status are the same, byte for byte.
same() {
  local name=$1
  shift
  local options=()
  while [ "$1" != "--" ]; do options+=("$1"); shift; done
  shift
  local plain_rc=0 run_rc=0
  "$@" >"$work/$name.plain.out" 2>"$work/$name.plain.err" </dev/null || plain_rc=$?
  # Not through host(): bash reports a signal's end of a command inside a function on the
  # function's own standard error.
  "$bin/tallow-host" --api "$api_port" run --name "$name" "${options[@]}" -- "$@" >"$work/$name.run.out" \
    2>"$work/$name.run.err" </dev/null || run_rc=$?
  [ "$plain_rc" = "$run_rc" ] || fail "$name: exit status $run_rc through run, $plain_rc without"
  cmp "$work/$name.plain.out" "$work/$name.run.out" || fail "$name: standard output differs"
  # curl says how long a failed connect took ("after 0 ms"); that figure is the clock's, not run's.
  sed -i -E 's/after [0-9]+ ms/after N ms/' "$work/$name.plain.err" "$work/$name.run.err"
  cmp "$work/$name.plain.err" "$work/$name.run.err" || fail "$name: standard error differs"
}

# ---- curl, 40 URLs, the monitor on from the start ----
urls=()
for i in $(seq 40); do urls+=("http://127.0.0.1:$http_port/p$i.txt"); done
same curl40 --capture network,console -- curl -s "${urls[@]}"
grep -q "page 40" "$work/curl40.run.out" || fail "curl did not fetch the last page"
id=$(app_ids curl40)
[ -n "$id" ] || fail "curl40 is not listed"
host net "$id" --no-start --json >"$work/curl40.net"
"$python" - "$work/curl40.net" "$http_port" <<'PY' || fail "curl40: requests missing on the host"
import json, sys
records = [json.loads(line) for line in open(sys.argv[1]) if line.strip()]
finished = {r["url"] for r in records if r.get("stateName") == "Finished" and r.get("status") == 200}
wanted = {"http://127.0.0.1:%s/p%d.txt" % (sys.argv[2], i) for i in range(1, 41)}
missing = sorted(wanted - finished)
if missing:
    print("missing:", missing, file=sys.stderr)
    sys.exit(1)
PY
console_text "$id" >"$work/curl40.console"
cmp "$work/curl40.run.out" "$work/curl40.console" || fail "curl40: the console on the host is not curl's output"
# A failing transfer: curl's own error and status pass through.
same curlfail --capture network -- curl -sS "http://127.0.0.1:1/"
echo "ok: curl, 40 requests captured, output and status unchanged"

# ---- Python making requests through libcurl (pycurl, loaded after the agent started, with
# libcurl-gnutls beside the agent's libcurl): easy and multi ----
cat >"$work/fetch.py" <<'PY'
import io, sys
import pycurl
base = sys.argv[1]
for i in range(1, 21):
    body = io.BytesIO()
    c = pycurl.Curl()
    c.setopt(c.URL, "%s/p%d.txt" % (base, i))
    c.setopt(c.WRITEDATA, body)
    c.perform()
    c.close()
    sys.stdout.write(body.getvalue().decode())
multi = pycurl.CurlMulti()
handles = []
for i in range(21, 41):
    body = io.BytesIO()
    c = pycurl.Curl()
    c.setopt(c.URL, "%s/p%d.txt" % (base, i))
    c.setopt(c.WRITEDATA, body)
    multi.add_handle(c)
    handles.append((c, body))
while multi.perform()[1]:
    multi.select(1.0)
for c, body in handles:
    multi.remove_handle(c)
    sys.stdout.write(body.getvalue().decode())
    c.close()
PY
same pycurl --capture network -- "$python" "$work/fetch.py" "http://127.0.0.1:$http_port"
[ "$(wc -l <"$work/pycurl.run.out")" = 40 ] || fail "pycurl: not every page was fetched"
id=$(app_ids pycurl)
host net "$id" --no-start --json >"$work/pycurl.net"
"$python" - "$work/pycurl.net" "$http_port" <<'PY' || fail "pycurl: requests missing on the host"
import json, sys
records = [json.loads(line) for line in open(sys.argv[1]) if line.strip()]
finished = {(r["url"], r["mechanism"]) for r in records if r.get("stateName") == "Finished" and r.get("status") == 200}
url = "http://127.0.0.1:%s/p%%d.txt" % sys.argv[2]
wanted = {(url % i, "libcurl easy") for i in range(1, 21)} | {(url % i, "libcurl multi") for i in range(21, 41)}
missing = sorted(wanted - finished)
if missing:
    print("missing:", missing, file=sys.stderr)
    sys.exit(1)
PY
echo "ok: pycurl, every request captured (easy and multi)"

# ---- a shell script that prints and exits at once ----
cat >"$work/quick.sh" <<'SH'
for i in $(seq 300); do echo "line $i"; done
printf 'to stderr\n' >&2
printf 'no line end'
exit 3
SH
same quick --capture console -- sh "$work/quick.sh"
id=$(app_ids quick)
[ -n "$id" ] || fail "the script is not listed"
console_text "$id" >"$work/quick.console"
"$python" - "$work/quick.console" <<'PY' || fail "the script's output did not reach the host whole"
import sys
text = open(sys.argv[1]).read()
lines = ["line %d\n" % i for i in range(1, 301)]
# Standard output and error come through pipes of their own: the line on stderr may come
# anywhere between them.
assert text.count("to stderr\n") == 1, text[-200:]
assert text.replace("to stderr\n", "") == "".join(lines) + "no line end", text[-200:]
PY
# Ended by a signal it leaves at its default: what it printed before reaches its destination
# and the host, and run ends by the same signal.
same killed --capture console -- "$python" -c '
import os, signal
print("before", flush=True)
os.kill(os.getpid(), signal.SIGTERM)
print("after")'
[ "$(cat "$work/killed.run.out")" = before ] || fail "killed: what it printed before the signal was lost"
console_text "$(app_ids killed)" | grep -qx before || fail "killed: the host did not get what it printed"
echo "ok: script output captured whole, status and signal unchanged"

# ---- a program that runs another ----
child='echo child; sleep 1'
host run --name forks -- sh -c "sh -c '$child'; echo parent" >"$work/forks.out"
[ "$(app_ids forks | wc -l)" = 1 ] || { host apps >&2; fail "the child was listed without --children"; }
host run --name forkskids --children -- sh -c "sh -c '$child'; echo parent" >"$work/forkskids.out"
# The inner shell, and sleep, which it runs (or becomes), are apps of their own.
[ "$(app_ids forkskids | wc -l)" -ge 2 ] || { host apps >&2; fail "the child was not listed with --children"; }
echo "ok: children stay out unless --children"

#!/usr/bin/env bash
# The main job: installs what is missing, builds, then starts the host (tallow-host serve) and
# the demo app (tallow-demo) pointed at it over loopback, waits for the connection, takes a
# short tour through the host's command line and leaves both running, with the host's web page
# open at http://127.0.0.1:<api port>/.
# Ports: TALLOW_AGENT_PORT (default 47800) for agents, TALLOW_API_PORT (default 47801) for the API.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh build -- tallowmere tallow-host tallow-demo >/dev/null

run=build/run
mkdir -p "$run"
agent_port=${TALLOW_AGENT_PORT:-47800}
api_port=${TALLOW_API_PORT:-47801}
host_bin=$PWD/build/bin/tallow-host
demo_bin=$PWD/build/bin/tallow-demo
export TALLOW_HOME=${TALLOW_HOME:-$PWD/$run/demo-home}

# Stops what the previous run left, by its pid files (and only if the pid is still ours).
stop_previous() {
  local name=$1 file="$run/$1.pid"
  [ -f "$file" ] || return 0
  local pid
  pid=$(cat "$file")
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q "tallow-$name"; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$file"
}
stop_previous demo
stop_previous host

host_data="$PWD/$run/host-data"
host() { "$host_bin" --api "$api_port" --data-dir "$host_data" "$@"; }

# The demo speaks TLS to this host alone: it is given the host's key, which `key` reads from (or
# makes in) the host's data folder. Other agents may still speak plain to it.
host_key=$("$host_bin" key --data-dir "$host_data")
"$host_bin" serve --port "$agent_port" --api "$api_port" --data-dir "$host_data" --tls=optional >"$run/host.log" 2>&1 &
echo $! >"$run/host.pid"
for _ in $(seq 100); do
  grep -q "stop with Ctrl-C" "$run/host.log" 2>/dev/null && break
  if ! kill -0 "$(cat "$run/host.pid")" 2>/dev/null; then
    echo "tallow-host did not start:" >&2
    cat "$run/host.log" >&2
    exit 1
  fi
  sleep 0.1
done

# The demo keeps trying the host's address after the host has gone (every 2 s for a minute,
# then every 10 s), so that it comes back to a host that is started again on the same port.
"$demo_bin" -QILHostAddress "127.0.0.1:$agent_port" -QILHostAddressRetryEnabled YES -QILHostKey "$host_key" >"$run/demo.log" 2>&1 &
echo $! >"$run/demo.pid"

app=""
for _ in $(seq 100); do
  app=$(host apps --json 2>/dev/null | python3 -c '
import json, sys
apps = [a for a in json.load(sys.stdin) if a["connected"]]
print(apps[-1]["id"] if apps else "")' || true)
  [ -n "$app" ] && break
  sleep 0.1
done
if [ -z "$app" ]; then
  echo "tallow-demo did not connect to tallow-host; see $run/demo.log and $run/host.log" >&2
  exit 1
fi

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
# A call, printed compactly (long answers are cut).
show() {
  local out
  if out=$(host call "$app" "$@" --timeout 10 2>&1); then
    if [ "${#out}" -gt 1200 ]; then printf '%s\n... (%d characters in all)\n' "${out:0:1200}" "${#out}"; else printf '%s\n' "$out"; fi
  else
    printf '%s\n' "$out"
  fi
}

step "apps connected to the host"
host apps

step "qil.tallowmere actionlist: the services and actions of the app"
actions=$(host call "$app" qil.tallowmere actionlist --json)
python3 -c '
import json, sys
body = json.load(sys.stdin)["body"]
by_service = {}
for a in body["action"]:
    by_service.setdefault(a["service"], []).append(a["action"])
for service in body["service"]:
    print("  %-28s %s" % (service, ", ".join(by_service.get(service, []))))' <<<"$actions"

step "qil.tallowmere framework: the agent's version"
show qil.tallowmere framework

step "qil.default echo, with a payload"
printf 'hello from tallow-host' >"$run/echo-payload.txt"
show qil.default echo '{"from": "run-demo"}' --payload "$run/echo-payload.txt"

# Every other service, through its actions that only read: actions that change the app or
# start something are named here and left for you to call.
python3 -c '
import json, re, sys
body = json.load(sys.stdin)["body"]
changes = re.compile(r"(remove|delete|write|clear|close|stop|start|set|tap|save|reset|run|eval|move|rename|upload|create|update|trigger|add|edit|open|watch)", re.I)
for a in body["action"]:
    if a["service"] in ("qil.tallowmere", "qil.default"):
        continue
    print(a["service"], a["action"], "skip" if changes.search(a["action"]) else "call")' <<<"$actions" >"$run/tour.txt"
# Arguments that make a read show something of the demo's own files.
sample_args() {
  case "$1 $2" in
    "qil.sandbox readfile") echo '{"path": "Documents/welcome.txt"}' ;;
    "qil.sandbox readfilestate") echo '{"path": "Documents", "isdir": true}' ;;
    "qil.userdefaults requestData") echo '{"suitename": "group.dev.tallowmere.demo"}' ;;
    "qil.keychain list") echo '{"type": 1}' ;;
    "qil.localization getContent")
      echo '{"bundleName": "bin", "fileNames": "[\"Localizable.strings\"]", "languages": "[\"en\", \"zh-Hans\"]"}' ;;
    *) echo '{}' ;;
  esac
}
while read -r service action mode; do
  if [ "$mode" = call ]; then
    args=$(sample_args "$service" "$action")
    if [ "$args" = '{}' ]; then step "$service $action"; else step "$service $action $args"; fi
    show "$service" "$action" "$args"
  else
    step "$service $action (changes the app or starts work in it; not called here)"
  fi
done <"$run/tour.txt"

step "tallow-host tree: the demo's sandbox"
host tree "$app" || true
step "tallow-host tree --group group.dev.tallowmere.demo: its app group"
host tree "$app" --group group.dev.tallowmere.demo || true
step "tallow-host get: Documents/Projects/garden/plan.md"
host get "$app" Documents/Projects/garden/plan.md --out - || true
step "tallow-host info: who the app is"
host info "$app" || true
step "tallow-host defaults --suite group.dev.tallowmere.demo: keys, types and values"
host defaults "$app" --suite group.dev.tallowmere.demo || true
step "tallow-host keychain: the app's items, without their secrets"
host keychain "$app" || true
step "tallow-host strings: the app's string tables side by side"
host strings "$app" || true

# The net verb starts the network monitor and lists the app's HTTP transactions; the demo makes
# its requests every 5 seconds, so a few rounds arrive while it follows.
step "tallow-host net: the demo's HTTP traffic (URL loading and libcurl), live for 12 seconds"
timeout -s INT 12 "$host_bin" --api "$api_port" --data-dir "$host_data" net "$app" --follow || true
step "tallow-host net cookies: the app's cookies"
host net "$app" cookies || true

# The console verb switches capture on and follows output and log entries until interrupted;
# here it runs for a few ticks of the demo.
step "tallow-host console: the demo's output and log entries, live for 11 seconds"
timeout -s INT 11 "$host_bin" --api "$api_port" --data-dir "$host_data" console "$app" || true

# The API and the page let in only who has the token (this user: it is in the data folder, 0600);
# a browser gets in through a one-time login address.
token_header="Authorization: Bearer $(cat "$host_data/api-token")"
step "the web page"
if curl -fsS -H "$token_header" "http://127.0.0.1:$api_port/" | grep -q "<title>tallow-host</title>"; then
  echo "served at http://127.0.0.1:$api_port/ (apps, files, console, pushes, calls, network and the inspectors, live)"
else
  echo "tallow-host did not serve its web page; see $run/host.log" >&2
fi

cli="build/bin/tallow-host --data-dir $host_data"
[ "$api_port" = 47801 ] || cli="$cli --api $api_port"
login=$(host page || echo "http://127.0.0.1:$api_port/ (run: $cli page)")
cat <<EOF2

tallow-host (pid $(cat "$run/host.pid")) and tallow-demo (pid $(cat "$run/demo.pid")) keep running.
  Web page:     $login
                (open it once in a browser on this machine, within 10 minutes; \`$cli page\` makes another)
  Call more:    $cli call $app SERVICE ACTION '{"key": "value"}' [--payload FILE] [--out FILE]
  Pushes:       $cli events $app --follow
  Files:        $cli tree $app | get $app PATH | put $app FILE PATH | rm | mkdir | watch $app [PATH]
  Console:      $cli console $app   (Ctrl-C stops the capture)
  Network:      $cli net $app [--follow] | net $app show ID | net $app har --out FILE | net $app curl ID
  Inside:       $cli info $app | defaults $app [--suite NAME] | keychain $app [secret REF] | strings $app [LANG]
  HTTP API:     curl -H "Authorization: Bearer \$(cat $host_data/api-token)" http://127.0.0.1:$api_port/api/v1/apps
  Logs, data:   $run/host.log, $run/demo.log, $run/host-data/
  Stop both:    kill \$(cat $run/demo.pid) \$(cat $run/host.pid)
EOF2

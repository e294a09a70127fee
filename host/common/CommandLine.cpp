#include "host/common/CommandLine.h"

#include <cmath>
#include <cstdlib>

#include "host/common/ApiCodec.h"

namespace host {

const std::set<std::string> kValueOptions = {"api",     "host",  "address", "port",    "data-dir", "advertise",
                                             "keep-bytes", "keep-days", "payload", "grep", "run", "out",   "timeout", "since",    "limit",
                                             "group", "suite", "type", "filter", "name", "capture"};

namespace {

const std::map<std::string, std::set<std::string>> kCommandOptions = {
    {"serve", {"address", "port", "data-dir", "advertise", "keep-bytes", "keep-days", "tls"}},
    {"key", {}},
    {"apps", {"json"}},
    {"page", {}},
    {"runs", {"json"}},
    {"call", {"payload", "out", "timeout", "json"}},
    {"events", {"follow", "since", "limit", "grep", "run", "json"}},
    {"export", {"out", "run", "grep"}},
    {"tree", {"group", "json"}},
    {"get", {"group", "out", "force", "timeout"}},
    {"put", {"group", "timeout"}},
    {"rm", {"group", "recursive"}},
    {"mkdir", {"group"}},
    {"watch", {"group", "json"}},
    {"console", {"no-start", "grep", "json"}},
    {"info", {"json"}},
    {"defaults", {"suite", "type", "json"}},
    {"keychain", {"json"}},
    {"strings", {"json"}},
    {"screenshot", {"out", "force", "json"}},
    {"tap", {"fraction"}},
    {"ui", {"json"}},
    {"device", {"json"}},
    {"notifications", {"follow", "json"}},
    {"net", {"follow", "filter", "json", "no-start", "out", "force"}},
    {"web", {"json"}},
    {"run", {"name", "capture", "keep-home", "children"}},
    {"help", {}},
};
const std::set<std::string> kGlobalOptions = {"api", "host", "data-dir", "help", "version"};
// Flags that may also be given a value (--tls, --tls=optional).
const std::set<std::string> kFlagOrValueOptions = {"tls"};

}  // namespace

std::optional<std::string> Invocation::value(const std::string& name) const {
  auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Invocation::valuesOf(const std::string& name) const {
  auto it = allValues.find(name);
  return it == allValues.end() ? std::vector<std::string>{} : it->second;
}

bool isKnownOption(const std::string& command, const std::string& name) {
  if (kGlobalOptions.count(name)) return true;
  auto it = kCommandOptions.find(command);
  return it != kCommandOptions.end() && it->second.count(name);
}

ParseResult parseCommandLine(const std::vector<std::string>& args) {
  ParseResult result;
  Invocation inv;
  std::vector<std::string> words;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (optionsEnded || arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
      // Only the first "--" ends the options; later ones are words (a program's own arguments).
      if (arg == "--" && !optionsEnded) {
        optionsEnded = true;
        continue;
      }
      if (!optionsEnded && arg == "-h") {
        inv.flags.insert("help");
        continue;
      }
      words.push_back(arg);
      continue;
    }
    std::string name = arg.substr(2);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (kValueOptions.count(name)) {
      if (!value) {
        if (i + 1 >= args.size()) {
          result.error = "--" + name + " needs a value";
          return result;
        }
        value = args[++i];
      }
      inv.values[name] = *value;
      inv.allValues[name].push_back(*value);
    } else if (value && kFlagOrValueOptions.count(name)) {
      inv.values[name] = *value;
      inv.allValues[name].push_back(*value);
    } else {
      if (value) {
        result.error = "--" + name + " takes no value";
        return result;
      }
      inv.flags.insert(name);
    }
  }
  if (!words.empty()) {
    inv.command = words.front();
    inv.arguments.assign(words.begin() + 1, words.end());
  } else {
    inv.command = "help";
  }
  if (!kCommandOptions.count(inv.command)) {
    result.error = "unknown command \"" + inv.command + "\"";
    return result;
  }
  for (const auto& [name, v] : inv.values) {
    if (!isKnownOption(inv.command, name)) {
      result.error = "\"" + inv.command + "\" has no option --" + name;
      return result;
    }
  }
  for (const auto& name : inv.flags) {
    if (!isKnownOption(inv.command, name)) {
      result.error = "\"" + inv.command + "\" has no option --" + name;
      return result;
    }
  }
  result.invocation = std::move(inv);
  return result;
}

std::optional<std::uint16_t> parsePort(const std::string& text) {
  auto n = parseCount(text);
  if (!n || *n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

std::optional<double> parseSeconds(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(seconds) || seconds <= 0 || seconds > kMaxCallTimeout) {
    return std::nullopt;
  }
  return seconds;
}

const char* usageText() {
  return R"(tallow-host: the desktop side of Tallowmere. It accepts agents over TCP, answers and keeps
what they push, and lets you call their services from this command line or its local HTTP API.

Usage:
  tallow-host serve [--address ADDR]... [--port PORT] [--api PORT] [--data-dir DIR]
                    [--advertise NAME] [--keep-bytes N] [--keep-days D] [--tls[=optional]]
      Runs the host until Ctrl-C. Agents connect to ADDR:PORT (default 127.0.0.1:47800);
      --address may be given several times to listen on each address at the same port (for
      example 127.0.0.1 and ::1), and :: listens on every IPv6 and IPv4 address at once;
      the API listens on 127.0.0.1:API (default 47801). Pushes are kept in the database
      DIR/tallow.db (default DIR: $XDG_STATE_HOME/tallowmere/host), their payloads under
      DIR/run-<time>-<pid>/app-<id>/; the oldest records go when the store's files (the
      database, its WAL and the payloads) would take more than N bytes (default 1G; K, M, G
      suffixes; 0: no bound) or are older than D days (default 14; 0: no bound). Captures of earlier hosts (run-*/app-*/events.jsonl) are imported once.
      --advertise NAME announces the host by DNS-SD ("_qilp._tcp." in "local.") with that
      display name.
      The host's key pair and certificate are made once, in DIR/host-key.pem (owner-only);
      serve prints the key's fingerprint at start. --tls accepts only agents that speak TLS
      (an app given the fingerprint as QILHostKey); --tls=optional accepts TLS and plain
      agents; the TXT record then carries "tls=1" and the fingerprint's first 8 digits.

  tallow-host key [--data-dir DIR]
      Prints the fingerprint of the host's key (making the key the first time), the value of
      an app's QILHostKey.

  tallow-host apps [--json]
      Lists the apps of the running host.

  tallow-host page
      Prints a new login address of the web page: opened in a browser on this machine, once,
      within 10 minutes, it lets that browser in until the host stops.

  tallow-host call APP SERVICE ACTION [JSON] [--payload FILE] [--out FILE] [--timeout S] [--json]
      Calls a service of an app. APP is its number, bundle id or name; JSON is the "userinfo"
      object (default {}); --payload sends a file's bytes ("-": standard input); --out saves
      the answer's payload. The call fails after S seconds without an answer (default 60).

  tallow-host events APP [--follow] [--since SEQ] [--limit N] [--grep TEXT] [--run RUN] [--json]
      Shows what the app pushed (after record SEQ); --follow keeps showing new pushes until
      the app disconnects or Ctrl-C. --grep shows only records whose console or log text
      contains TEXT (any case). --run RUN reads app number APP of an earlier run (see
      "tallow-host runs").

  tallow-host runs [--json]
      Lists the runs of the host the store keeps (this one and earlier ones), what each takes
      on disk, and their apps.

  tallow-host export APP [--run RUN] [--grep TEXT] [--out FILE]
      Writes every record of the app as JSON lines, oldest first, to FILE (default: standard
      output).

Files of an app (PATH is relative to the app's sandbox, or with --group ID to the container of
that app group; it may not start with "/" or contain ".."):
  tallow-host tree APP [PATH] [--group ID] [--json]
      The files and folders (of PATH, or all), indented, with each file's size in bytes and
      modification time; --json prints the tree as the app sends it.
  tallow-host get APP PATH [--out FILE] [--force] [--group ID] [--timeout S]
      Downloads a file, byte for byte, to FILE (default: its name, in this directory; a folder:
      its name there), keeping the app's modification time. An existing FILE is replaced only
      with --force; "--out -" writes to standard output.
  tallow-host put APP LOCAL_FILE PATH [--group ID] [--timeout S]
      Uploads a file (missing folders are made; a PATH ending in "/", or a folder that is
      there, keeps the file's name, as cp does). The app's copy gets the local file's
      modification time. Files of up to 1 GiB (the protocol's limit), read as they are sent.
  tallow-host rm APP PATH [--recursive] [--group ID]
      Removes a file, or a folder (one with anything in it only with --recursive).
  tallow-host mkdir APP PATH [--group ID]
      Makes a folder, with its missing parents.
  tallow-host watch APP [PATH] [--group ID] [--json]
      Shows each file or folder added, edited or removed in PATH (default: everywhere) as it
      happens, until Ctrl-C.

  tallow-host console APP [--no-start] [--grep TEXT] [--json]
      Switches on the app's console capture and shows, live, what the app writes to its
      standard output and error, exactly as written, and its log entries one line each (file
      entries with where the host saved the file), until Ctrl-C switches the capture off.
      --no-start only shows, without switching the capture on or off. --grep TEXT first shows
      the console text and log entries kept so far that contain TEXT (any case), and stops.

  tallow-host net APP [--follow] [--filter TEXT] [--no-start] [--json]
      Switches on the app's network monitor (--no-start: leaves it as it is) and lists the
      app's HTTP transactions, one line each: number, method, status, duration, bytes sent
      and received, state, URL and how the request was made. --follow keeps showing each
      change until the app disconnects or Ctrl-C (the monitor stays on). --filter shows only
      transactions with TEXT in the URL, method, status, media type, error or a kept body.
  tallow-host net APP show ID [--out FILE] [--force] [--json]
      One transaction: its request and response header fields and bodies (text shown, JSON
      pretty-printed, binary summarised); --out saves the response body ("-": standard output).
  tallow-host net APP cookies [--json]
      The cookies in the app's cookie store.
  tallow-host net APP har [--out FILE] [--force]
      The transactions as an HTTP Archive (HAR 1.2) with their bodies.
  tallow-host net APP curl ID
      A curl command line that sends the request again (every argument single-quoted).

The app's inside:
  tallow-host info APP [--json]
      Who the app is: its name, bundle id and device (as the app tells them now), where it
      connected from, since when, and how many pushes it sent.
  tallow-host defaults APP [--suite NAME] [--json]
      The app's user defaults (with --suite, those of that suite or app group): each key, its
      type and its value on one line.
  tallow-host defaults APP set KEY VALUE [--type TYPE] [--suite NAME]
      Sets a value. It keeps the type the key has (a new key: string) unless --type says
      otherwise: string, int, real, bool (true/false), date (ISO-8601 UTC or seconds since
      1970), data (base64), array or dict (JSON; texts in them stay texts).
  tallow-host defaults APP rm KEY [--suite NAME]
      Removes a key (a failure when the app has no value for it).
  tallow-host keychain APP [--json]
      The app's generic and internet password items: account, service or server and path,
      when last changed, and the item's REF. Secrets are not shown.
  tallow-host keychain APP secret REF [--json]
      Shows the secret of one item (REF: its number in the listing or its REF). Only this
      prints it; neither serve nor the store keeps it.
  tallow-host strings APP [LANG] [--json]
      The app's string tables, bundle by bundle: each key with its text in every language
      side by side (or only in LANG), with (missing) where a language lacks a key. Long texts
      are cut to 40 characters; --json gives them whole.

The app's screen:
  tallow-host screenshot APP [--out FILE] [--force] [--json]
      Saves the app's screen as a PNG file (default: screenshot-APP-<time>.png in this
      directory, or in FILE when it is a folder; a name already there gets a number) and
      prints its name, its size in pixels and the device's orientation. An existing FILE is
      replaced only with --force; "--out -" writes the PNG to standard output (not a terminal).
  tallow-host tap APP X Y [--fraction]
      Fires the control under the point, as a finished touch on it would (other views are
      left alone). X and Y are points from the screen's top left (the app tells its size in
      points), or with --fraction parts of its width and height from 0 to 1.
  tallow-host ui APP [--json]
      The app's view controllers as a tree: class, title, kind (Navigation, TabBar,
      PageView) and address; those on screen marked "*", presented ones as "presented".
  tallow-host device APP [--json]
      Facts about the device, the process and the app, one a line; a fact's explanation, where
      the app gives one, on the line below it.

The app's notifications:
  tallow-host notifications APP [--json]
      The user's notification settings for the app, its device token for remote
      notifications, and its pending local notification requests: identifier, trigger (kind
      and detail), whether it repeats, when it fires next, and its title and body.
  tallow-host notifications APP --follow [--json]
      The notifications the app receives, live, one a line: when it arrived, where it came
      from (presented in front, the user's response, or a remote notification in the
      background), trigger, identifier, title and body, and the action the user chose.

The app's web views:
  tallow-host web APP [--json]
      What the pages of the app's web views write to their consoles (log, info, warn, error,
      debug) and their uncaught errors, live, one a line: time, level, the page (its title,
      else its address) and the message; and each web view the app makes or finishes loading.
  tallow-host web APP eval 'JS' [--json]
      Runs the script in the web view the app is showing (the first one in the topmost
      controller's view) and prints its value: objects and arrays as JSON indented by 4,
      anything else as text. A script that throws, runs longer than the page allows (2 s) or
      takes more memory than it allows (32 MiB) fails with the reason.

A program built without the agent:
  tallow-host run [--name ID] [--capture network,console] [--keep-home] [--children]
                  -- PROGRAM ARGS...
      Runs PROGRAM with the agent preloaded and pointed at this host, with its own standard
      input, output and error; run's exit status is the program's. The app's bundle id is ID
      (default: the program's file name), the same every run, so that it keeps its number and
      its history; its sandbox is $XDG_DATA_HOME/tallowmere/run/ID/home, emptied before each
      run unless --keep-home. --capture switches the network monitor and the console capture
      on before the program's first call. Programs it starts run without the agent unless
      --children (each then is an app of its own).

Options of every command: --api PORT and --host ADDR find the serve process (default
127.0.0.1:47801); --data-dir DIR is serve's data folder, whose api-token file lets the command
in (default as for serve; the file is readable by serve's user only); --json prints JSON for
scripts.
Exit status: 0 success; 1 failure, a file action the app reports as failed included (one
message on standard error); 2 usage error; 3 the app answered the call with an "errorCode".
)";
}

}  // namespace host

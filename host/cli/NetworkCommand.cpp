// `tallow-host net APP ...`: the app's HTTP traffic as the host keeps it (NetworkApi.h).
//   net APP [--follow] [--filter TEXT] [--json] [--no-start]   one line per transaction
//   net APP show ID [--out FILE] [--force] [--json]            headers and bodies
//   net APP cookies [--json]                                   the app's cookie store
//   net APP har [--out FILE] [--force]                         HAR 1.2 of the capture
//   net APP curl ID                                            a cURL line that replays it
#include <httplib.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "base/QILJsonUtil.h"
#include "host/cli/ClientSupport.h"
#include "host/common/ClientFormat.h"
#include "host/common/Commands.h"
#include "host/common/NetworkExport.h"
#include "host/common/NetworkRecords.h"

namespace host {
namespace {

constexpr auto kFollowPoll = std::chrono::milliseconds(250);
constexpr auto kAppCheck = std::chrono::seconds(2);
constexpr std::size_t kShownBodyBytes = 64 * 1024;
constexpr std::size_t kPage = 5000;  // transactions asked for at a time

std::string base(const std::string& app) { return "/api/v1/apps/" + pathSegment(app) + "/network"; }

std::string sizeText(const QILJson& value) {
  if (!value.is_number_integer()) return "-";
  const double n = static_cast<double>(value.get<std::int64_t>());
  char text[32];
  if (n < 1024) std::snprintf(text, sizeof text, "%.0f B", n);
  else if (n < 1048576) std::snprintf(text, sizeof text, "%.1f KB", n / 1024);
  else std::snprintf(text, sizeof text, "%.1f MB", n / 1048576);
  return text;
}

std::string durationText(const QILJson& value) {
  if (!value.is_number()) return "-";
  const double s = value.get<double>();
  char text[32];
  if (s < 1) std::snprintf(text, sizeof text, "%.0f ms", s * 1000);
  else std::snprintf(text, sizeof text, "%.2f s", s);
  return text;
}

// Text of the app for the terminal: its lines as they are, other control characters escaped.
std::string printableLines(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    out += printable(text.substr(0, end));
    if (end == std::string_view::npos) break;
    out += '\n';
    text.remove_prefix(end + 1);
  }
  return out;
}

// Bytes sent: as the app reported them, else the request body's size (a body handed over whole
// reports no progress).
QILJson sentBytes(const QILJson& t) {
  const QILJson reported = t.value("sentBytes", QILJson());
  if (reported.is_number() && reported.get<double>() > 0) return reported;
  const QILJson body = t.value("requestBodySize", QILJson());
  return body.is_number() && body.get<double>() > 0 ? body : reported;
}

// One line: number, method, status, duration, sizes sent/received, state, URL, mechanism.
std::string lineOf(const QILJson& t) {
  const std::string status = t.value("status", QILJson()).is_number() ? text(t, "status") : "-";
  char head[160];
  std::snprintf(head, sizeof head, "%-5s %-7s %-4s %8s %9s %9s  %-17s ", text(t, "id").c_str(),
                text(t, "method").empty() ? "-" : text(t, "method").c_str(), status.c_str(),
                durationText(t.value("duration", QILJson())).c_str(), sizeText(sentBytes(t)).c_str(),
                sizeText(t.value("receivedBytes", QILJson())).c_str(), text(t, "stateName").c_str());
  std::string line = head + text(t, "url");
  if (!text(t, "mechanism").empty()) line += "  [" + text(t, "mechanism") + "]";
  if (!text(t, "error").empty()) line += "  (" + text(t, "error") + ")";
  return printable(line);
}

int control(const Endpoint& endpoint, const std::string& app, const char* action) {
  httplib::Client client(endpoint.host, endpoint.port);
  client.set_bearer_token_auth(endpoint.token);
  client.set_read_timeout(std::chrono::seconds(30));
  auto res = client.Post(base(app) + "/" + action, "", "application/json");
  if (!res) return fail("cannot reach tallow-host serve at " + endpoint.describe());
  if (res->status != 200) {
    const QILJson body = qil_parseJson(res->body).value;
    return fail(std::string("could not ") + action + " the app's network monitor: " +
                (body.is_object() ? text(body, "error") : res->body));
  }
  return kExitOk;
}

// A GET answered with raw bytes; none (reported) on failure.
std::optional<httplib::Result> getRaw(const Endpoint& endpoint, const std::string& path, std::string& error) {
  httplib::Client client(endpoint.host, endpoint.port);
  client.set_bearer_token_auth(endpoint.token);
  client.set_read_timeout(std::chrono::seconds(120));
  auto res = client.Get(path);
  if (!res) {
    error = "cannot reach tallow-host serve at " + endpoint.describe();
    return std::nullopt;
  }
  if (res->status != 200) {
    const QILJson body = qil_parseJson(res->body).value;
    error = body.is_object() ? text(body, "error") : "HTTP " + std::to_string(res->status);
    return std::nullopt;
  }
  return res;
}

bool writeFile(const std::string& path, const std::string& bytes, bool force, std::string& error) {
  if (path == "-") {
    std::cout.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::cout.flush();
    return true;
  }
  std::error_code ec;
  if (!force && std::filesystem::exists(path, ec)) {
    error = path + " exists (--force replaces it)";
    return false;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) error = "cannot write " + path;
  return static_cast<bool>(out);
}

int list(const Endpoint& endpoint, const std::string& app, const Invocation& inv) {
  const bool json = inv.flag("json");
  const std::string filter = inv.value("filter").value_or("");
  if (!inv.flag("no-start")) {
    if (int status = control(endpoint, app, "start"); status != kExitOk) return status;
  }
  std::uint64_t version = 0;
  // Everything changed since the last look, page by page, each page by number.
  const auto show = [&]() -> bool {
    for (;;) {
      auto reply = getJson(endpoint, base(app) + "?after=" + std::to_string(version) + "&limit=" +
                                         std::to_string(kPage) + "&q=" + pathSegment(filter));
      if (!reply) return false;
      std::vector<QILJson> rows((*reply)["transactions"].begin(), (*reply)["transactions"].end());
      std::sort(rows.begin(), rows.end(),
                [](const QILJson& a, const QILJson& b) { return a.value("id", 0) < b.value("id", 0); });
      for (const QILJson& t : rows) {
        if (json) std::cout << dump(t) << "\n";
        else std::cout << lineOf(t) << "\n";
      }
      std::cout.flush();
      const QILJson& v = (*reply)["version"];
      if (!v.is_number_unsigned() || v.get<std::uint64_t>() <= version) return true;
      version = v.get<std::uint64_t>();
      if (rows.size() < kPage) return true;
    }
  };
  if (!inv.flag("follow")) return show() ? kExitOk : kExitFailure;
  std::cerr << "showing the network traffic of app " << app << "; stop with Ctrl-C\n";
  auto lastCheck = std::chrono::steady_clock::now();
  for (;;) {
    if (!show()) return kExitFailure;
    if (waitForStopSignal(kFollowPoll)) return kExitOk;
    if (std::chrono::steady_clock::now() - lastCheck >= kAppCheck) {
      lastCheck = std::chrono::steady_clock::now();
      auto info = appInfo(endpoint, app);
      if (!info) return kExitFailure;
      if (!info->value("connected", false)) {
        show();
        std::cerr << "tallow-host: app " << app << " disconnected\n";
        return kExitOk;
      }
    }
  }
}

void printHeaders(const char* title, const QILJson& headers) {
  std::cout << title << "\n";
  if (!headers.is_array() || headers.empty()) std::cout << "  (none)\n";
  for (const QILJson& field : headers) {
    if (field.is_array() && field.size() == 2 && field[0].is_string() && field[1].is_string()) {
      std::cout << "  " << printable(field[0].get<std::string>()) << ": " << printable(field[1].get<std::string>()) << "\n";
    }
  }
}

void printBody(const char* title, const std::string& bytes, const std::string& mime) {
  std::cout << title << " (" << bytes.size() << " bytes" << (mime.empty() ? "" : ", " + mime) << ")\n";
  if (!isTextMediaType(mime) || !isUtf8(bytes)) {
    std::cout << "  binary; save it with --out FILE\n";
    return;
  }
  if (mime.find("json") != std::string::npos) {
    const QILJsonParseResult parsed = qil_parseJson(bytes);
    if (parsed.ok()) {
      const std::string pretty = dump(parsed.value, 2);
      std::cout << printableLines(pretty.substr(0, kShownBodyBytes)) << "\n";
      if (pretty.size() > kShownBodyBytes) std::cout << "  ... (" << pretty.size() << " bytes in all; --out FILE saves it)\n";
      return;
    }
  }
  std::cout << printableLines(std::string_view(bytes).substr(0, kShownBodyBytes));
  if (!bytes.empty() && bytes.back() != '\n') std::cout << "\n";
  if (bytes.size() > kShownBodyBytes) std::cout << "  ... (--out FILE saves the whole body)\n";
}

int show(const Endpoint& endpoint, const std::string& app, const std::string& id, const Invocation& inv) {
  auto t = getJson(endpoint, base(app) + "/" + pathSegment(id));
  if (!t) return kExitFailure;
  std::string error;
  auto response = text(*t, "responseBody") == "none"
                      ? std::optional<httplib::Result>()
                      : getRaw(endpoint, base(app) + "/" + pathSegment(id) + "/body?part=response", error);
  if (auto out = inv.value("out")) {
    if (!response) return fail(error.empty() ? "the response has no body" : error);
    if (!writeFile(*out, (*response)->body, inv.flag("force"), error)) return fail(error);
    if (*out != "-") std::cerr << "saved " << (*response)->body.size() << " bytes to " << *out << "\n";
    return kExitOk;
  }
  if (inv.flag("json")) {
    std::cout << dump(*t, 2) << "\n";
    return kExitOk;
  }
  std::cout << lineOf(*t) << "\n\n";
  printHeaders("Request headers", (*t)["requestHeaders"]);
  if (t->value("requestBodySize", 0) > 0) {
    std::string requestError;
    if (auto request = getRaw(endpoint, base(app) + "/" + pathSegment(id) + "/body?part=request", requestError)) {
      printBody("Request body", (*request)->body, mediaTypeOf((*request)->get_header_value("Content-Type")));
    }
  }
  std::cout << "\n";
  printHeaders("Response headers", (*t)["responseHeaders"]);
  if (response) {
    printBody("Response body", (*response)->body, text(*t, "mime"));
  } else {
    std::cout << "Response body: " << (error.empty() ? "none" : error) << "\n";
  }
  return kExitOk;
}

int cookies(const Endpoint& endpoint, const std::string& app, bool json) {
  auto reply = getJson(endpoint, base(app) + "/cookies", std::chrono::seconds(30));
  if (!reply) return kExitFailure;
  for (const QILJson& c : (*reply)["cookies"]) {
    if (json) {
      std::cout << dump(c) << "\n";
      continue;
    }
    std::string flags;
    if (c.value("secure", 0) == 1) flags += " secure";
    if (c.value("HTTPOnly", 0) == 1) flags += " httponly";
    std::cout << printable(text(c, "name") + "=" + text(c, "value") + "  domain " + text(c, "domain") + "  path " +
                           text(c, "path") +
                           (c.contains("expiresDate") ? "  expires " + localTimeText(c.value("expiresDate", 0.0))
                                                      : "  session") +
                           flags)
              << "\n";
  }
  return kExitOk;
}

}  // namespace

int runNet(const Invocation& inv) {
  // Before any thread starts, so that only the wait for Ctrl-C sees it.
  blockStopSignals();
  int status = kExitOk;
  auto endpoint = endpointOf(inv, status);
  if (!endpoint) return status;
  if (inv.arguments.empty()) return usage("net needs APP");
  auto info = appInfo(*endpoint, inv.arguments[0]);
  if (!info) return kExitFailure;
  const std::string app = text(*info, "id");
  const std::string verb = inv.arguments.size() > 1 ? inv.arguments[1] : "";
  if (verb.empty()) return list(*endpoint, app, inv);
  if ((verb == "show" || verb == "curl") && inv.arguments.size() != 3) return usage("net APP " + verb + " needs ID");
  if ((verb == "cookies" || verb == "har") && inv.arguments.size() != 2) return usage("net APP " + verb + " takes no more words");
  if (verb == "show") return show(*endpoint, app, inv.arguments[2], inv);
  if (verb == "cookies") return cookies(*endpoint, app, inv.flag("json"));
  if (verb == "curl") {
    auto reply = getJson(*endpoint, base(app) + "/" + pathSegment(inv.arguments[2]) + "/curl", std::chrono::seconds(60));
    if (!reply) return kExitFailure;
    const std::string line = text(*reply, "curl");
    // The line is printed as it must run; on a terminal, control characters in it (other than
    // line breaks and tabs) are escaped so that they cannot steer it.
    const bool steering = std::any_of(line.begin(), line.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return (u < 0x20 && c != '\n' && c != '\t') || u == 0x7f;
    });
    if (steering && isatty(STDOUT_FILENO)) {
      std::cerr << "tallow-host: the line holds control characters, shown escaped; redirect the output to get it as it runs\n";
      std::cout << printableLines(line) << "\n";
    } else {
      std::cout << line << "\n";
    }
    return kExitOk;
  }
  if (verb == "har") {
    std::string error;
    auto har = getRaw(*endpoint, base(app) + "/har", error);
    if (!har) return fail(error);
    const std::string out = inv.value("out").value_or("-");
    if (!writeFile(out, (*har)->body + (out == "-" ? "\n" : ""), inv.flag("force"), error)) return fail(error);
    return kExitOk;
  }
  return usage("net APP takes show ID, cookies, har or curl ID, not \"" + verb + "\"");
}

}  // namespace host

// What reaches tallow-host from outside: call requests on its HTTP API, payloads in base64,
// Host, Origin and Sec-Fetch-Site headers and peer addresses, query numbers, the paths of its web
// page, edits of an app's user defaults and the app's answers to them, and its command line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/api/UserDefaultsAccess.h"
#include "host/api/WebPage.h"
#include "host/common/ApiCodec.h"
#include "host/common/CommandLine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto decoded = host::decodeCallRequest(text);
  if (auto* request = std::get_if<host::CallRequest>(&decoded)) {
    // A request that decodes encodes to one that decodes the same way.
    auto again = host::decodeCallRequest(host::encodeCallRequest(*request).dump());
    auto* back = std::get_if<host::CallRequest>(&again);
    if (!back || back->service != request->service || back->action != request->action ||
        back->userinfo != request->userinfo || bool(back->payload) != bool(request->payload) ||
        (back->payload && *back->payload != *request->payload)) {
      __builtin_trap();
    }
  }

  // The web page's files: never one for a path of the API.
  if (const host::WebFile* file = host::webFileFor(text)) {
    if (text == "/api" || text.substr(0, 5) == "/api/" || text.empty() || text.front() != '/') __builtin_trap();
    if (host::webContentType(file->path).empty()) __builtin_trap();
  }

  if (auto bytes = host::base64Decode(text)) {
    if (host::base64Encode(*bytes) != text) __builtin_trap();  // one text per byte string
  }
  const QILBytes raw(data, data + size);
  auto round = host::base64Decode(host::base64Encode(raw));
  if (!round || *round != raw) __builtin_trap();

  (void)host::isLoopbackAddress(text);
  (void)host::isLoopbackHostHeader(text);
  // Only the API's own origins pass, whatever else comes with them.
  if (host::crossSiteProblem(text, true, text, 47801).empty() &&
      text != "http://127.0.0.1:47801" && text != "http://localhost:47801") {
    __builtin_trap();
  }
  // An edit of a user default as the page sends it, to an app that answers with the same text;
  // the bytes as the app's archive of its defaults.
  const QILJson edit = QILJson::parse(text, nullptr, false);
  const host::ServiceCaller app = [&](const host::CallRequest& request) -> host::ServiceResult {
    if (request.action == "requestData") return host::ServiceAnswer{QILJson::object(), qilMakePayload(QILBytes(raw))};
    return host::ServiceAnswer{edit.is_discarded() ? QILJson() : edit, nullptr};
  };
  (void)host::listUserDefaults(app, std::string(text));
  if (edit.is_object()) {
    (void)host::setUserDefault(app, edit);
    (void)host::removeUserDefault(app, edit);
  }
  (void)host::parseCount(text);
  (void)host::parseSeconds(std::string(text));

  // The command line: words separated by NUL bytes.
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == '\0') {
      words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  words.push_back(word);
  (void)host::parseCommandLine(words);
  return 0;
}

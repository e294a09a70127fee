// What the host keeps of an app's answers: any text an app sends as its keychain list is kept
// with no field that may hold a secret, any answer comes back as it was kept, and the canonical
// form of a request is the same for the request read back from it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/QILJsonUtil.h"
#include "host/store/AnswerStore.h"

namespace {

bool secretFree(const QILJson& items) {
  for (const auto& item : items) {
    for (const auto& [key, value] : item.items()) {
      std::string lower = key;
      for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      if (lower.find("data") != std::string::npos || lower.find("password") != std::string::npos ||
          lower.find("secret") != std::string::npos) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto store = std::get<std::shared_ptr<host::AnswerStore>>(host::AnswerStore::open(":memory:", "run-fuzz"));
  const std::string text(reinterpret_cast<const char*>(data), size);

  // As an app's keychain list.
  const QILJson list = {{"list", text}};
  if (store->keep(1, "qil.keychain", "list", {{"type", 0}}, list)) {
    auto kept = store->last(1, "qil.keychain", "list", {{"type", 0}});
    if (!kept) __builtin_trap();
    const QILJson items = qil_parseJson(kept->body.at("list").get<std::string>()).value;
    if (!items.is_array() || !secretFree(items)) __builtin_trap();
  }

  // As any other answer, and as a request.
  auto parsed = qil_parseJson(text);
  if (!parsed.ok()) return 0;
  const std::string canonical = host::canonicalJson(parsed.value);
  if (host::canonicalJson(qil_parseJson(canonical).value) != canonical) __builtin_trap();
  const QILJson request = parsed.value.is_object() ? parsed.value : QILJson::object();
  if (store->keep(2, "qil.sandbox", "sandbox", request, parsed.value)) {
    auto kept = store->last(2, "qil.sandbox", "sandbox", request);
    if (!kept || host::canonicalJson(kept->body) != canonical) __builtin_trap();
  }
  return 0;
}

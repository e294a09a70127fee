// The last answer of each reading call the page makes of an app (its file tree, its user
// defaults, its keychain items, its string tables), kept in the host's database (tallow.db, table
// "answers") so that what was read stays readable after the app is gone and the page is loaded
// again. One answer per app, service, action and request: the request's userinfo in a canonical
// form (canonicalJson), so that the same request written with its keys in another order finds it.
//
// Bounds (AnswerLimits): an answer whose JSON takes more than answerBytes is not kept (and the
// one kept for that request before goes: it is no longer the last); an app keeps its perApp
// newest answers, and all apps of all runs together the newest that fit in totalBytes.
//
// Keychain answers are kept without secrets: withoutSecrets takes every secret field out of them
// before they are stored, and only the item list is kept at all, never a secret's answer.
//
// Thread-safe: the connection is used on the store's serial queue only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/QILTypes.h"
#include "host/store/Sqlite.h"

namespace platform {
class Queue;
}

namespace host {

struct KeptAnswer {
  std::string service;
  std::string action;
  QILJson userinfo;
  QILJson body;
  std::string time;  // when it was answered, "2026-01-02T03:04:05.678Z"
};

// A large app's file tree or string tables take a few MiB as JSON; a whole store of them stays
// small against what the records may take.
struct AnswerLimits {
  std::size_t answerBytes = std::size_t(8) << 20;
  std::size_t perApp = 64;
  std::uint64_t totalBytes = std::uint64_t(64) << 20;
};

class AnswerStore {
 public:
  // `path`: the database file (":memory:" for one of its own); `run`: this run's name.
  static std::variant<std::shared_ptr<AnswerStore>, std::string> open(const std::string& path, std::string run,
                                                                      AnswerLimits limits = {});
  ~AnswerStore();
  AnswerStore(const AnswerStore&) = delete;
  AnswerStore& operator=(const AnswerStore&) = delete;

  // Keeps `body` as the last answer of the request (secrets taken out first); false when it is
  // not kept (too large, or the database refused it).
  bool keep(int appId, std::string_view service, std::string_view action, const QILJson& userinfo, const QILJson& body);
  // The last answer kept for the request, if any.
  std::optional<KeptAnswer> last(int appId, std::string_view service, std::string_view action,
                                 const QILJson& userinfo) const;
  // Removes every answer kept for the app (of this run); how many went.
  std::size_t clear(int appId);

 private:
  AnswerStore(sql::Database db, std::string run, AnswerLimits limits);

  const std::string run_;
  const AnswerLimits limits_;
  const std::shared_ptr<platform::Queue> queue_;
  mutable sql::Database db_;  // used on queue_ only
};

// JSON text with the keys of every object in byte order, no spaces.
std::string canonicalJson(const QILJson& value);

// The answer as it may be kept: for "qil.keychain" "list" the items without any field that holds
// or may hold a secret (v_Data, and any key naming data, a password or a secret); null for any
// other keychain answer (a secret's answer is never kept) or for a list that is not readable.
// Answers of other services as they are.
QILJson withoutSecrets(std::string_view service, std::string_view action, const QILJson& body);

}  // namespace host

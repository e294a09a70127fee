#include "host/store/AnswerStore.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "base/QILJsonUtil.h"
#include "host/store/EventStore.h"
#include "platform/dispatch/Queue.h"

namespace host {
namespace {

const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS answers(
  id INTEGER PRIMARY KEY,
  run TEXT NOT NULL,
  app INTEGER NOT NULL,
  service TEXT NOT NULL,
  action TEXT NOT NULL,
  request TEXT NOT NULL,
  body TEXT NOT NULL,
  time TEXT NOT NULL,
  bytes INTEGER NOT NULL);
CREATE UNIQUE INDEX IF NOT EXISTS answers_by_request ON answers(run, app, service, action, request);
)sql";

std::string dump(const QILJson& json) { return json.dump(-1, ' ', false, QILJson::error_handler_t::replace); }

void appendCanonical(const QILJson& value, std::string& out) {
  if (value.is_object()) {
    std::vector<const std::string*> keys;
    keys.reserve(value.size());
    for (const auto& [key, member] : value.items()) keys.push_back(&key);
    std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    out += '{';
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i) out += ',';
      out += dump(QILJson(*keys[i]));
      out += ':';
      appendCanonical(value.at(*keys[i]), out);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i) out += ',';
      appendCanonical(value[i], out);
    }
    out += ']';
  } else {
    out += dump(value);
  }
}

// A field of a keychain item that holds, or may hold, a secret.
bool secretField(const std::string& key) {
  std::string lower = key;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "v_data" || lower.find("data") != std::string::npos || lower.find("password") != std::string::npos ||
         lower.find("secret") != std::string::npos;
}

}  // namespace

std::string canonicalJson(const QILJson& value) {
  std::string out;
  appendCanonical(value, out);
  return out;
}

QILJson withoutSecrets(std::string_view service, std::string_view action, const QILJson& body) {
  if (service != "qil.keychain") return body;
  if (action != "list" || !body.is_object()) return nullptr;
  // The items come as JSON text in "list"; nothing else of the answer is kept.
  const auto list = body.find("list");
  if (list == body.end() || !list->is_string()) return nullptr;
  const QILJson items = qil_parseJson(std::string_view(list->get_ref<const std::string&>())).value;
  if (!items.is_array()) return nullptr;
  QILJson kept = QILJson::array();
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    QILJson record = QILJson::object();
    for (const auto& [key, value] : item.items()) {
      if (!secretField(key)) record[key] = value;
    }
    kept.push_back(std::move(record));
  }
  return {{"list", dump(kept)}};
}

std::variant<std::shared_ptr<AnswerStore>, std::string> AnswerStore::open(const std::string& path, std::string run,
                                                                          AnswerLimits limits) {
  sql::Database db;
  if (auto error = db.open(path)) return error.value();
  if (path != ":memory:") {
    if (auto error = db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;")) {
      return "cannot set up " + path + ": " + *error;
    }
  }
  if (auto error = db.exec(kSchema)) return "cannot make the answers table of " + path + ": " + *error;
  return std::shared_ptr<AnswerStore>(new AnswerStore(std::move(db), std::move(run), limits));
}

AnswerStore::AnswerStore(sql::Database db, std::string run, AnswerLimits limits)
    : run_(std::move(run)), limits_(limits), queue_(platform::Queue::serial(".host.answers")), db_(std::move(db)) {}

AnswerStore::~AnswerStore() = default;

bool AnswerStore::keep(int appId, std::string_view service, std::string_view action, const QILJson& userinfo,
                       const QILJson& body) {
  const QILJson safe = withoutSecrets(service, action, body);
  const std::string request = canonicalJson(userinfo);
  const std::string text = safe.is_null() ? std::string() : dump(safe);
  const bool fits = !safe.is_null() && text.size() <= limits_.answerBytes;
  const std::string time = isoTimestampNow();
  bool kept = false;
  queue_->sync([&] {
    if (db_.exec("BEGIN IMMEDIATE")) return;
    bool ok = true;
    {
      auto drop = db_.kept("DELETE FROM answers WHERE run = ?1 AND app = ?2 AND service = ?3 AND action = ?4 AND request = ?5");
      ok = drop->bind(1, run_).bind(2, appId).bind(3, service).bind(4, action).bind(5, request).run();
    }
    if (ok && fits) {
      auto insert = db_.kept(
          "INSERT INTO answers(run, app, service, action, request, body, time, bytes) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
      ok = insert->bind(1, run_)
               .bind(2, appId)
               .bind(3, service)
               .bind(4, action)
               .bind(5, request)
               .bind(6, text)
               .bind(7, time)
               .bind(8, static_cast<std::int64_t>(text.size() + request.size()))
               .run();
    }
    if (ok) {
      // The app's oldest answers past its bound, then the oldest of all past the bound of all.
      auto perApp = db_.kept(
          "DELETE FROM answers WHERE run = ?1 AND app = ?2 AND id NOT IN "
          "(SELECT id FROM answers WHERE run = ?1 AND app = ?2 ORDER BY id DESC LIMIT ?3)");
      ok = perApp->bind(1, run_).bind(2, appId).bind(3, static_cast<std::int64_t>(limits_.perApp)).run();
    }
    if (ok) {
      auto overall = db_.kept(
          "DELETE FROM answers WHERE id IN (SELECT id FROM (SELECT id, sum(bytes) OVER (ORDER BY id DESC) AS upTo "
          "FROM answers) WHERE upTo > ?1)");
      ok = overall->bind(1, static_cast<std::int64_t>(limits_.totalBytes)).run();
    }
    if (!ok || db_.exec("COMMIT")) {
      db_.exec("ROLLBACK");
      return;
    }
    kept = fits;
  });
  return kept;
}

std::optional<KeptAnswer> AnswerStore::last(int appId, std::string_view service, std::string_view action,
                                            const QILJson& userinfo) const {
  const std::string request = canonicalJson(userinfo);
  std::optional<KeptAnswer> found;
  queue_->sync([&] {
    auto select = db_.kept(
        "SELECT body, time FROM answers WHERE run = ?1 AND app = ?2 AND service = ?3 AND action = ?4 AND request = ?5");
    if (!select->bind(1, run_).bind(2, appId).bind(3, service).bind(4, action).bind(5, request).step()) return;
    auto body = qil_parseJson(select->text(0));
    if (!body.ok()) return;
    found = KeptAnswer{std::string(service), std::string(action), userinfo, std::move(body.value), select->text(1)};
  });
  return found;
}

std::size_t AnswerStore::clear(int appId) {
  std::size_t removed = 0;
  queue_->sync([&] {
    const std::int64_t before = db_.totalChanges();
    auto drop = db_.kept("DELETE FROM answers WHERE run = ?1 AND app = ?2");
    if (drop->bind(1, run_).bind(2, appId).run()) removed = static_cast<std::size_t>(db_.totalChanges() - before);
  });
  return removed;
}

}  // namespace host

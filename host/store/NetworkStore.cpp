#include "host/store/NetworkStore.h"

#include <algorithm>
#include <cctype>
#include <future>

#include "base/QILJsonUtil.h"
#include "platform/system/Log.h"

namespace host {
namespace {

const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS network_transactions(
  id INTEGER PRIMARY KEY,
  run TEXT NOT NULL,
  app INTEGER NOT NULL,
  generation INTEGER NOT NULL,
  request_id TEXT NOT NULL,
  hop INTEGER NOT NULL,
  version INTEGER NOT NULL,
  state INTEGER NOT NULL DEFAULT 0,
  method TEXT,
  url TEXT,
  request_headers TEXT,
  request_body BLOB,
  status INTEGER,
  mime TEXT,
  response_headers TEXT,
  start_time REAL,
  latency REAL,
  duration REAL,
  sent_bytes INTEGER,
  received_bytes INTEGER,
  mechanism TEXT,
  error TEXT,
  body_state INTEGER NOT NULL DEFAULT 0,
  response_body BLOB,
  body_text TEXT);
CREATE INDEX IF NOT EXISTS network_by_app ON network_transactions(run, app, version);
)sql";

// What the store knows of a response body (body_state).
enum BodyState : std::int64_t { kBodyUnknown = 0, kBodyKept = 1, kBodyFetching = 2, kBodyGone = 3 };

const char* const kUpdate =
    "UPDATE network_transactions SET version = ?2, state = ?3, method = coalesce(?4, method), "
    "url = coalesce(?5, url), request_headers = coalesce(?6, request_headers), "
    "request_body = coalesce(?7, request_body), status = coalesce(?8, status), mime = coalesce(?9, mime), "
    "response_headers = coalesce(?10, response_headers), start_time = coalesce(?11, start_time), "
    "latency = coalesce(?12, latency), duration = coalesce(?13, duration), "
    "sent_bytes = coalesce(?14, sent_bytes), received_bytes = coalesce(?15, received_bytes), "
    "mechanism = coalesce(?16, mechanism), error = coalesce(?17, error) WHERE id = ?1";

const char* const kColumns =
    "id, request_id, hop, version, state, method, url, status, mime, start_time, latency, duration, sent_bytes, "
    "received_bytes, mechanism, error, length(request_body), body_state, generation, request_headers, "
    "response_headers";

// SELECT kColumns FROM network_transactions WHERE `where`.
std::string selectRows(std::string_view where) {
  std::string sql = "SELECT ";
  sql += kColumns;
  sql += " FROM network_transactions WHERE ";
  sql += where;
  return sql;
}

std::string dumpJson(const QILJson& json) { return json.dump(-1, ' ', false, QILJson::error_handler_t::replace); }

// A LIKE pattern that finds the text anywhere, with the pattern's own characters escaped.
std::string likePattern(const std::string& text) {
  std::string out = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out + "%";
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::variant<std::shared_ptr<NetworkStore>, std::string> NetworkStore::open(const std::string& path, std::string run) {
  sql::Database db;
  if (auto error = db.open(path)) return error.value();
  if (path != ":memory:") {
    if (auto error = db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;")) {
      return "cannot set up " + path + ": " + *error;
    }
  }
  if (auto error = db.exec(kSchema)) return "cannot make the network table of " + path + ": " + *error;
  std::shared_ptr<NetworkStore> store(new NetworkStore(std::move(db), std::move(run)));
  auto last = store->db_.prepare("SELECT coalesce(max(version), 0), coalesce(max(id), 0) FROM network_transactions");
  if (last.step()) {
    store->nextVersion_ = static_cast<std::uint64_t>(last.integer(0)) + 1;
    // Rows of earlier runs past the bound of all runs go.
    auto old = store->db_.prepare("DELETE FROM network_transactions WHERE id <= ?1");
    old.bind(1, last.integer(1) - kMaxRows);
    old.run();
  }
  store->version_ = store->nextVersion_ - 1;
  return store;
}

NetworkStore::NetworkStore(sql::Database db, std::string run)
    : run_(std::move(run)), queue_(platform::Queue::serial(".host.network")), db_(std::move(db)) {}

NetworkStore::~NetworkStore() { stopWaits(); }

void NetworkStore::setBodyFetcher(BodyFetcher fetcher) {
  queue_->sync([&] { fetcher_ = std::move(fetcher); });
}

void NetworkStore::appConnected(int appId) {
  queue_->async([this, self = shared_from_this(), appId] {
    ++generation_[appId];
    for (auto it = current_.begin(); it != current_.end();) {
      it = it->first.first == appId ? current_.erase(it) : std::next(it);
    }
  });
}

void NetworkStore::apply(int appId, QILJson userinfo) {
  // Decoded on the store's queue: the caller (an agent's engine) only hands the body over.
  queue_->async([this, self = shared_from_this(), appId, userinfo = std::move(userinfo)] {
    auto updates = decodeTransactionUpdate(userinfo);
    if (updates.empty()) return;
    pending_.push_back({appId, std::move(updates)});
    // Pushes that arrive while one write waits are written with it, in one transaction.
    if (writeQueued_) return;
    writeQueued_ = true;
    queue_->async([this, self = shared_from_this()] { write(); });
  });
}

void NetworkStore::flush() {
  // A write is queued behind the pushes that came before it: wait until none is left.
  for (bool writing = true; writing;) queue_->sync([&] { writing = writeQueued_; });
}

void NetworkStore::write() {
  writeQueued_ = false;
  std::vector<Pending> batch = std::move(pending_);
  pending_.clear();
  std::vector<std::pair<int, std::int64_t>> toFetch;
  if (db_.exec("BEGIN IMMEDIATE")) {
    platform::logLine("tallow-host: cannot write network records: " + db_.lastError());
    return;
  }
  for (Pending& pending : batch) {
    for (NetworkUpdate& update : pending.updates) applyOne(pending.appId, update, toFetch);
  }
  for (auto& [appId, count] : rowsSinceBound_) {
    if (count > 0) bound(appId);
  }
  rowsSinceBound_.clear();
  if (db_.exec("COMMIT")) {
    platform::logLine("tallow-host: cannot write network records: " + db_.lastError());
    db_.exec("ROLLBACK");
  }
  changed();
  fetchWaiting_.insert(fetchWaiting_.end(), toFetch.begin(), toFetch.end());
  startFetches();
}

void NetworkStore::startFetches() {
  // On queue_. A few at a time: each holds a call to the app (and a worker that waits for it).
  const std::weak_ptr<NetworkStore> weak = weak_from_this();
  while (fetcher_ && fetchesInFlight_ < kFetchesAtOnce && !fetchWaiting_.empty()) {
    const auto [appId, row] = fetchWaiting_.front();
    fetchWaiting_.pop_front();
    auto find = db_.prepare("SELECT request_id FROM network_transactions WHERE id = ?1");
    find.bind(1, row);
    if (!find.step()) continue;
    ++fetchesInFlight_;
    fetcher_(appId, find.text(0), [weak, row = row](std::optional<QILBytes> body) {
      auto self = weak.lock();
      if (!self) return;
      self->queue_->async([weak, row, body = std::move(body)]() mutable {
        auto s = weak.lock();
        if (!s) return;
        --s->fetchesInFlight_;
        s->keepBody(row, std::move(body));
        s->startFetches();
      });
    });
  }
}

void NetworkStore::applyOne(int appId, NetworkUpdate& update, std::vector<std::pair<int, std::int64_t>>& toFetch) {
  if (update.requestId.empty()) {
    dropped_[appId] += update.droppedRecords;
    return;
  }
  const auto key = std::make_pair(appId, update.requestId);
  auto it = current_.find(key);
  // A late copy of an earlier record (sent again after a push that seemed to fail) changes nothing.
  if (it != current_.end() && update.state < it->second.state && !(update.state == 1 && it->second.state >= 3)) {
    return;
  }
  // A new transaction, or the next hop of a redirect under the same identifier.
  if (it == current_.end() || (update.state == 1 && it->second.state >= 3)) {
    const std::int64_t hop = it == current_.end() ? 0 : it->second.hop + 1;
    if (!insert_) {
      insert_ = std::make_unique<sql::Statement>(db_.prepare(
          "INSERT INTO network_transactions(run, app, generation, request_id, hop, version) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
    }
    sql::Statement& insert = *insert_;
    insert.reset();
    insert.bind(1, run_).bind(2, static_cast<std::int64_t>(appId)).bind(3, generation_[appId]);
    insert.bind(4, update.requestId).bind(5, hop).bind(6, static_cast<std::int64_t>(nextVersion_));
    if (!insert.run()) return;
    Current fresh;
    fresh.row = db_.lastInsertId();
    fresh.hop = hop;
    it = current_.insert_or_assign(key, fresh).first;
    ++rowsSinceBound_[appId];
  }
  Current& current = it->second;
  current.state = update.state;
  if (!update_) update_ = std::make_unique<sql::Statement>(db_.prepare(kUpdate));
  sql::Statement& statement = *update_;
  statement.reset();
  statement.bind(1, current.row).bind(2, static_cast<std::int64_t>(nextVersion_++)).bind(3, update.state);
  const auto text = [&](int index, const std::optional<std::string>& value) {
    if (value) statement.bind(index, *value); else statement.bindNull(index);
  };
  const auto json = [&](int index, const std::optional<QILJson>& value) {
    if (value) statement.bind(index, dumpJson(*value)); else statement.bindNull(index);
  };
  const auto integer = [&](int index, const std::optional<std::int64_t>& value) {
    if (value) statement.bind(index, *value); else statement.bindNull(index);
  };
  const auto real = [&](int index, const std::optional<double>& value) {
    if (value) statement.bindReal(index, *value); else statement.bindNull(index);
  };
  text(4, update.method);
  text(5, update.url);
  json(6, update.requestHeaders);
  if (update.requestBody) statement.bindBlob(7, *update.requestBody); else statement.bindNull(7);
  integer(8, update.status);
  text(9, update.mime);
  json(10, update.responseHeaders);
  real(11, update.startTime);
  real(12, update.latency);
  real(13, update.duration);
  integer(14, update.sentBytes);
  integer(15, update.receivedBytes);
  text(16, update.mechanism);
  text(17, update.error);
  if (!statement.run()) return;

  if (update.state != kNetworkStateFinished) return;
  auto look = db_.prepare("SELECT mime, received_bytes, body_state FROM network_transactions WHERE id = ?1");
  look.bind(1, current.row);
  if (!look.step()) return;
  const std::int64_t size = look.integer(1);
  if (look.integer(2) == kBodyUnknown && isTextMediaType(look.text(0)) && size > 0 &&
      static_cast<std::uint64_t>(size) <= kAutoFetchLimit) {
    auto mark = db_.prepare("UPDATE network_transactions SET body_state = ?2 WHERE id = ?1");
    mark.bind(1, current.row).bind(2, static_cast<std::int64_t>(kBodyFetching));
    mark.run();
    toFetch.emplace_back(appId, current.row);
  }
}

void NetworkStore::keepBody(std::int64_t row, std::optional<QILBytes> body) {
  // On queue_.
  bool text = false;
  {
    // The read ends before the write: a statement still stepping holds a read transaction, and
    // its upgrade to a write fails at once ("database is locked", no wait) when the event
    // store's connection has written meanwhile.
    auto look = db_.prepare("SELECT mime FROM network_transactions WHERE id = ?1");
    look.bind(1, row);
    if (!look.step()) return;
    text = isTextMediaType(look.text(0));
  }
  auto update = db_.prepare(
      "UPDATE network_transactions SET body_state = ?2, response_body = ?3, body_text = ?4, version = ?5 WHERE id = ?1");
  update.bind(1, row).bind(5, static_cast<std::int64_t>(nextVersion_++));
  if (body && body->size() <= kMaxKeptBody) {
    update.bind(2, static_cast<std::int64_t>(kBodyKept)).bindBlob(3, *body);
    if (text) update.bind(4, std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
    else update.bindNull(4);
  } else {
    // Not there (any more), or too large to keep: asked for again when wanted.
    update.bind(2, static_cast<std::int64_t>(body ? kBodyUnknown : kBodyGone)).bindNull(3).bindNull(4);
  }
  if (!update.run()) platform::logLine("tallow-host: cannot keep a response body: " + db_.lastError());
  changed();
}

void NetworkStore::bound(int appId) {
  auto count = db_.prepare("SELECT count(*) FROM network_transactions WHERE run = ?1 AND app = ?2");
  count.bind(1, run_).bind(2, static_cast<std::int64_t>(appId));
  if (!count.step()) return;
  const std::int64_t over = count.integer(0) - static_cast<std::int64_t>(kMaxRowsPerApp);
  if (over <= 0) return;
  auto drop = db_.prepare(
      "DELETE FROM network_transactions WHERE id IN (SELECT id FROM network_transactions WHERE run = ?1 AND app = ?2 "
      "ORDER BY id LIMIT ?3)");
  drop.bind(1, run_).bind(2, static_cast<std::int64_t>(appId)).bind(3, over);
  drop.run();
}

void NetworkStore::changed() {
  {
    std::lock_guard lock(versionMutex_);
    version_ = nextVersion_ - 1;
  }
  versionChanged_.notify_all();
}

QILJson NetworkStore::rowJson(int appId, const sql::Statement& row, bool withHeaders) const {
  // On queue_; columns of kColumns.
  const auto text = [&](int column) { return row.isNull(column) ? QILJson() : QILJson(row.text(column)); };
  const auto integer = [&](int column) { return row.isNull(column) ? QILJson() : QILJson(row.integer(column)); };
  const auto real = [&](int column) { return row.isNull(column) ? QILJson() : QILJson(row.real(column)); };
  const std::int64_t state = row.integer(4);
  const std::int64_t bodyState = row.integer(17);
  const auto generation = generation_.find(appId);
  const bool sameProcess = generation != generation_.end() && generation->second == row.integer(18);
  std::string body;
  if (bodyState == kBodyKept) {
    body = "kept";
  } else if (bodyState == kBodyFetching) {
    body = "fetching";
  } else if (state == kNetworkStateFailed || (state == kNetworkStateFinished && row.integer(13) <= 0)) {
    body = "none";
  } else if (bodyState == kBodyGone || !sameProcess) {
    body = "gone";
  } else {
    body = "on request";
  }
  QILJson out = {{"id", row.integer(0)},
                 {"requestId", row.text(1)},
                 {"hop", row.integer(2)},
                 {"version", row.integer(3)},
                 {"state", state},
                 {"stateName", networkStateName(state)},
                 {"method", text(5)},
                 {"url", text(6)},
                 {"status", integer(7)},
                 {"mime", text(8)},
                 {"startTime", real(9)},
                 {"latency", real(10)},
                 {"duration", real(11)},
                 {"sentBytes", integer(12)},
                 {"receivedBytes", integer(13)},
                 {"mechanism", text(14)},
                 {"error", text(15)},
                 {"requestBodySize", row.isNull(16) ? 0 : row.integer(16)},
                 {"responseBody", body}};
  if (withHeaders) {
    for (const auto& [key, column] : {std::pair{"requestHeaders", 19}, std::pair{"responseHeaders", 20}}) {
      QILJson headers = row.isNull(column) ? QILJson::array() : qil_parseJson(row.text(column)).value;
      out[key] = headers.is_array() ? headers : QILJson::array();
    }
  }
  return out;
}

namespace {

// The conditions of a query beyond its rows' run, app and version (?1 to ?3): its text (?4),
// method (?5) and status (?6, ?7, or the failed state), bound by bindFilter.
std::string filterSql(const NetworkQuery& query) {
  std::string sql;
  if (!query.text.empty()) {
    sql += " AND (url LIKE ?4 ESCAPE '\\' OR method LIKE ?4 ESCAPE '\\' OR CAST(status AS TEXT) LIKE ?4 ESCAPE '\\'"
           " OR mime LIKE ?4 ESCAPE '\\' OR error LIKE ?4 ESCAPE '\\' OR mechanism LIKE ?4 ESCAPE '\\'"
           " OR body_text LIKE ?4 ESCAPE '\\')";
  }
  if (!query.method.empty()) sql += " AND method = ?5";
  if (query.status == "failed") {
    sql += " AND state = " + std::to_string(kNetworkStateFailed);
  } else if (!query.status.empty()) {
    sql += " AND status BETWEEN ?6 AND ?7";
  }
  return sql;
}

void bindFilter(sql::Statement& rows, const NetworkQuery& query) {
  if (!query.text.empty()) rows.bind(4, likePattern(query.text));
  if (!query.method.empty()) rows.bind(5, upper(query.method));
  if (!query.status.empty() && query.status != "failed") {
    // "404" is that status, "4xx" its class; anything else matches nothing.
    std::int64_t low = -1, high = -2;
    const std::string& s = query.status;
    if (s.size() == 3 && std::isdigit(static_cast<unsigned char>(s[0]))) {
      if ((s[1] == 'x' || s[1] == 'X') && (s[2] == 'x' || s[2] == 'X')) {
        low = (s[0] - '0') * 100;
        high = low + 99;
      } else if (std::isdigit(static_cast<unsigned char>(s[1])) && std::isdigit(static_cast<unsigned char>(s[2]))) {
        low = high = std::stoll(s);
      }
    }
    rows.bind(6, low).bind(7, high);
  }
}

}  // namespace

QILJson NetworkStore::list(int appId, const NetworkQuery& query) const {
  QILJson out = {{"transactions", QILJson::array()}, {"version", 0}, {"dropped", 0}, {"maxRows", kMaxRowsPerApp}};
  queue_->sync([&] {
    // In the order of their changes, so that a page cut short ends at a version to go on from.
    auto rows = db_.prepare(selectRows("run = ?1 AND app = ?2 AND version > ?3" + filterSql(query) +
                                       " ORDER BY version LIMIT ?8"));
    rows.bind(1, run_).bind(2, static_cast<std::int64_t>(appId)).bind(3, static_cast<std::int64_t>(query.after));
    bindFilter(rows, query);
    rows.bind(8, static_cast<std::int64_t>(std::max<std::size_t>(1, query.limit)));
    while (rows.step()) out["transactions"].push_back(rowJson(appId, rows, false));
    const QILJson& page = out["transactions"];
    out["version"] = page.size() == std::max<std::size_t>(1, query.limit) ? page.back()["version"].get<std::uint64_t>()
                                                                        : nextVersion_ - 1;
    const auto dropped = dropped_.find(appId);
    out["dropped"] = dropped == dropped_.end() ? 0 : dropped->second;
  });
  return out;
}

std::vector<QILJson> NetworkStore::details(int appId, const NetworkQuery& filter) const {
  std::vector<QILJson> out;
  queue_->sync([&] {
    auto rows = db_.prepare(selectRows("run = ?1 AND app = ?2 AND version > ?3" + filterSql(filter) + " ORDER BY id"));
    rows.bind(1, run_).bind(2, static_cast<std::int64_t>(appId)).bind(3, static_cast<std::int64_t>(filter.after));
    bindFilter(rows, filter);
    while (rows.step()) out.push_back(rowJson(appId, rows, true));
  });
  return out;
}

std::size_t NetworkStore::clear(int appId) {
  std::size_t removed = 0;
  queue_->sync([&] {
    auto count = db_.prepare("SELECT count(*) FROM network_transactions WHERE run = ?1 AND app = ?2");
    count.bind(1, run_).bind(2, static_cast<std::int64_t>(appId));
    if (count.step()) removed = static_cast<std::size_t>(count.integer(0));
    auto drop = db_.prepare("DELETE FROM network_transactions WHERE run = ?1 AND app = ?2");
    drop.bind(1, run_).bind(2, static_cast<std::int64_t>(appId));
    if (!drop.run()) {
      platform::logLine("tallow-host: cannot clear the transactions of app " + std::to_string(appId) + ": " +
                        db_.lastError());
      removed = 0;
      return;
    }
    dropped_.erase(appId);
    rowsSinceBound_.erase(appId);
  });
  return removed;
}

std::optional<QILJson> NetworkStore::transaction(int appId, std::int64_t id) const {
  std::optional<QILJson> out;
  queue_->sync([&] {
    auto row = db_.prepare(selectRows("run = ?1 AND app = ?2 AND id = ?3"));
    row.bind(1, run_).bind(2, static_cast<std::int64_t>(appId)).bind(3, id);
    if (row.step()) out = rowJson(appId, row, true);
  });
  return out;
}

std::variant<NetworkBody, std::string> NetworkStore::body(int appId, std::int64_t id, Part part) {
  std::variant<NetworkBody, std::string> out = std::string("no transaction " + std::to_string(id) + " of app " +
                                                           std::to_string(appId));
  std::string requestId;
  bool ask = false;
  BodyFetcher fetcher;
  queue_->sync([&] {
    auto row = db_.prepare(
        "SELECT request_body, response_body, body_state, mime, request_headers, state, received_bytes, generation, "
        "request_id FROM network_transactions WHERE run = ?1 AND app = ?2 AND id = ?3");
    row.bind(1, run_).bind(2, static_cast<std::int64_t>(appId)).bind(3, id);
    if (!row.step()) return;
    if (part == Part::request) {
      if (row.isNull(0)) {
        out = std::string("the request of transaction " + std::to_string(id) + " has no body");
        return;
      }
      NetworkBody body{row.blob(0), {}};
      QILJson headers = qil_parseJson(row.text(4)).value;
      if (headers.is_array()) {
        for (const QILJson& field : headers) {
          if (field.is_array() && field.size() == 2 && field[0].is_string() && field[1].is_string() &&
              upper(field[0].get<std::string>()) == "CONTENT-TYPE") {
            body.mime = mediaTypeOf(field[1].get<std::string>());
          }
        }
      }
      out = std::move(body);
      return;
    }
    if (row.integer(2) == kBodyKept) {
      out = NetworkBody{row.blob(1), row.text(3)};
      return;
    }
    const std::int64_t state = row.integer(5);
    if (state != kNetworkStateFinished || row.integer(6) <= 0) {
      out = std::string(state == kNetworkStateFailed ? "the transaction failed: it has no response body"
                        : state == kNetworkStateFinished ? "the response has no body"
                                                         : "the transaction has not finished yet");
      return;
    }
    const auto generation = generation_.find(appId);
    if (row.integer(2) == kBodyGone || generation == generation_.end() || generation->second != row.integer(7)) {
      out = std::string("the app no longer has the response body (it was not kept by the host)");
      return;
    }
    requestId = row.text(8);
    fetcher = fetcher_;
    ask = static_cast<bool>(fetcher);
    if (!ask) out = std::string("the app cannot be asked for the body");
  });
  if (!ask) return out;
  auto promise = std::make_shared<std::promise<std::optional<QILBytes>>>();
  auto answer = promise->get_future();
  fetcher(appId, requestId, [promise](std::optional<QILBytes> bytes) { promise->set_value(std::move(bytes)); });
  std::optional<QILBytes> bytes = answer.get();
  std::string mime;
  queue_->sync([&] {
    auto look = db_.prepare("SELECT mime FROM network_transactions WHERE id = ?1");
    look.bind(1, id);
    if (look.step()) mime = look.text(0);
    if (bytes) keepBody(id, *bytes);
  });
  if (!bytes) return std::string("the app has no response body for transaction " + std::to_string(id));
  return NetworkBody{std::move(*bytes), mime};
}

std::uint64_t NetworkStore::version() const {
  std::lock_guard lock(versionMutex_);
  return version_;
}

std::uint64_t NetworkStore::waitForChange(std::uint64_t seen, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(versionMutex_);
  versionChanged_.wait_for(lock, timeout, [&] { return version_ != seen || waitsStopped_; });
  return version_;
}

void NetworkStore::stopWaits() {
  {
    std::lock_guard lock(versionMutex_);
    waitsStopped_ = true;
  }
  versionChanged_.notify_all();
}

}  // namespace host

#include "host/EventStore.h"

#include <sys/stat.h>

#include <ctime>
#include <filesystem>

namespace host {
namespace {

// True only if every byte was written and the close succeeded as well: stdio buffers, so a full
// disk may show up only there. The file is closed even after a short write, and a partial file
// stays where it is.
bool writeWholeFile(const std::string& path, const QILBytes& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && ok;
}

// The length of the valid UTF-8 sequence at the start of `text`, 0 when there is none.
std::size_t utf8SequenceLength(std::string_view text) {
  // Bytes are read as unsigned, since a plain char may be negative and would then fail the
  // comparisons below. The text must hold at least one byte, because the lead byte is read
  // unconditionally.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  std::uint32_t min = 0;
  std::uint32_t code = 0;
  if (lead < 0x80) return 1;
  // The lead byte gives the length, the smallest code that needs that length, and the first bits
  // of the code. For the bytes C3 A9 that is length 2 and code 3; the loop then makes (3 << 6) |
  // 0x29 = 0xE9, which is at least 0x80 and so valid. C0 AF gives 0x2F, below 0x80, and is refused
  // as overlong.
  if ((lead & 0xE0) == 0xC0) {
    length = 2, min = 0x80, code = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, min = 0x800, code = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, code = lead & 0x07;
  } else {
    // A continuation byte (10xxxxxx) or a byte from F8 up cannot begin a character.
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid, which also keeps the loop inside
  // the text.
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  // Overlong forms, surrogates and values past Unicode are not valid.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// The start of the last whole UTF-8 character at or before `at` (no cut inside a character).
std::size_t characterBoundary(const std::string& text, std::size_t at) {
  while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  // In the bytes 61 C3 A9 a cut at 2 would split the second character, so it moves back to 1. A
  // position at or past the end comes back unchanged.
  return at;
}

// A file log entry's bytes under files/<seq>-<safe name> as well: a hard link to the saved
// payload, or a copy where no link can be made. The relative path, or none.
std::optional<std::string> saveNamedLogFile(const std::string& directory, const std::string& payloadFile,
                                            std::uint64_t seq, const std::string& service, const std::string& action,
                                            const QILJson& userinfo) {
  // Only log entries of type "file" get a named copy; for everything else the payload file alone
  // is enough.
  if (service != "qil.logger" || action != "log" || !userinfo.is_object()) return std::nullopt;
  const auto type = userinfo.find("type");
  if (type == userinfo.end() || *type != "file") return std::nullopt;
  const auto name = userinfo.find("filename");
  // A missing or non-text name becomes empty, which safeFileName turns into "file": record 7 is
  // then saved as files/7-file.
  const std::string given = name != userinfo.end() && name->is_string() ? name->get<std::string>() : std::string();
  const std::string relative = "files/" + std::to_string(seq) + "-" + safeFileName(given);
  const std::string source = directory + "/" + payloadFile;
  const std::string target = directory + "/" + relative;
  std::error_code ec;
  // A link shares the bytes with the payload file, so the second name takes no further room for
  // them. The error_code forms are used so that a failure ends in "none" and not in an exception
  // on the writer thread.
  std::filesystem::create_hard_link(source, target, ec);
  if (ec) {
    ec.clear();
    std::filesystem::copy_file(source, target, ec);
  }
  if (ec) return std::nullopt;
  return relative;
}

}  // namespace

// Turns a name given by an app into a single path component. isSavedAs accepts a name only if this
// function leaves it unchanged, so its results must pass through it a second time without a
// difference; keep that when changing a rule here.
std::string safeFileName(std::string_view name) {
  // Both kinds of slash separate folders: "a/b\c.txt" becomes "c.txt", and a name that ends in a
  // slash becomes empty and finally "file".
  if (auto cut = name.find_last_of("/\\"); cut != std::string_view::npos) name.remove_prefix(cut + 1);
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t length = utf8SequenceLength(name.substr(i));
    if (length == 0) {
      // One bad byte is replaced at a time, so decoding picks up again at the very next byte and a
      // valid character after it survives.
      out += '_';
      ++i;
      continue;
    }
    const std::string_view character = name.substr(i, length);
    i += length;
    const unsigned char c = static_cast<unsigned char>(character[0]);
    if (length == 1 && (c < 0x20 || c == 0x7f)) continue;
    // C1 control characters (U+0080...U+009F) are left out as well.
    if (length == 2 && c == 0xC2 && static_cast<unsigned char>(character[1]) < 0xA0) continue;
    // Runs of dots shrink to one, so "a...b" becomes "a.b" and ".." becomes ".", which the end of
    // the function replaces with "file".
    if (character == "." && !out.empty() && out.back() == '.') continue;
    out += character;
  }
  if (out.size() > kMaxSafeNameBytes) {
    const auto dot = out.rfind('.');
    // The extension's length includes its dot: "x.jpeg" has its dot at 1 and size 6, so 5. A dot
    // at the very start does not begin an extension.
    const std::size_t extension = dot == std::string::npos || dot == 0 ? 0 : out.size() - dot;
    // A short extension survives the cut, so the shortened file still opens as its type. A longer
    // tail after the last dot is treated as part of the name and cut with it.
    if (extension > 0 && extension <= 16) {
      const std::string tail = out.substr(dot);
      // The base gives up the room the extension needs, so that both together stay within the
      // limit; moving back to a character boundary can only make it shorter.
      out.resize(characterBoundary(out, kMaxSafeNameBytes - extension));
      while (!out.empty() && out.back() == '.') out.pop_back();  // no ".." where the two parts meet
      out += tail;
    } else {
      out.resize(characterBoundary(out, kMaxSafeNameBytes));
    }
  }
  // Neither result would be a usable file name: an empty one names nothing and "." names the
  // folder itself.
  if (out.empty() || out == ".") return "file";
  return out;
}

std::string isoTimestampNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis));
  return text;
}

EventStore::EventStore(std::string runDirectory, std::size_t keep)
    : runDirectory_(std::move(runDirectory)), keep_(keep == 0 ? 1 : keep) {}

EventStore::~EventStore() {
  for (auto& [id, app] : apps_) {
    if (app.log) std::fclose(app.log);
  }
}

std::string EventStore::appDirectory(int appId) const {
  if (runDirectory_.empty()) return "";
  return runDirectory_ + "/app-" + std::to_string(appId);
}

void EventStore::openApp(int appId) {
  std::lock_guard lock(mutex_);
  if (apps_.count(appId)) return;
  App& app = apps_[appId];
  app.directory = appDirectory(appId);
  if (app.directory.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(app.directory + "/payloads", ec);
  if (!ec) std::filesystem::create_directories(app.directory + "/files", ec);
  if (!ec) app.log = std::fopen((app.directory + "/events.jsonl").c_str(), "ae");
}

void EventStore::writeAppInfo(int appId, const QILJson& info) {
  std::lock_guard lock(mutex_);
  auto it = apps_.find(appId);
  if (it == apps_.end() || it->second.directory.empty()) return;
  const std::string text = info.dump(2) + "\n";
  const std::string path = it->second.directory + "/app.json";
  const std::string temp = path + ".tmp";
  if (writeWholeFile(temp, QILBytes(text.begin(), text.end()))) std::filesystem::rename(temp, path);
}

std::uint64_t EventStore::append(int appId, const std::string& service, const std::string& action,
                                 const QILJson& userinfo, const QILPayload& payload) {
  std::lock_guard lock(mutex_);
  auto it = apps_.find(appId);
  if (it == apps_.end()) return 0;
  App& app = it->second;
  const std::uint64_t seq = app.nextSeq++;
  QILJson record = {{"seq", seq},           {"time", isoTimestampNow()}, {"service", service},
                    {"action", action},     {"userinfo", userinfo},      {"payload", nullptr}};
  if (payload) {
    QILJson info = {{"size", payload->size()}};
    if (!app.directory.empty()) {
      const std::string relative = "payloads/" + std::to_string(seq) + ".bin";
      if (writeWholeFile(app.directory + "/" + relative, *payload)) {
        info["file"] = relative;
        if (auto named = saveNamedLogFile(app.directory, relative, seq, service, action, userinfo)) {
          info["savedAs"] = *named;
        }
      }
    }
    record["payload"] = std::move(info);
  }
  if (app.log) {
    // Bodies come from the agent: replace invalid UTF-8 rather than fail the whole line.
    const std::string line = record.dump(-1, ' ', false, QILJson::error_handler_t::replace) + "\n";
    std::fwrite(line.data(), 1, line.size(), app.log);
    std::fflush(app.log);
  }
  app.records.push_back(std::move(record));
  while (app.records.size() > keep_) app.records.pop_front();
  changed_.notify_all();
  return seq;
}

void EventStore::closeApp(int appId) {
  std::lock_guard lock(mutex_);
  auto it = apps_.find(appId);
  if (it == apps_.end()) return;
  it->second.closed = true;
  if (it->second.log) {
    std::fclose(it->second.log);
    it->second.log = nullptr;
  }
  changed_.notify_all();
}

void EventStore::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  changed_.notify_all();
}

std::vector<QILJson> EventStore::events(int appId, std::uint64_t since, std::size_t limit) const {
  std::lock_guard lock(mutex_);
  std::vector<QILJson> out;
  auto it = apps_.find(appId);
  if (it == apps_.end()) return out;
  for (const QILJson& record : it->second.records) {
    if (out.size() >= limit) break;
    if (record["seq"].get<std::uint64_t>() > since) out.push_back(record);
  }
  return out;
}

std::uint64_t EventStore::lastSeq(int appId) const {
  std::lock_guard lock(mutex_);
  auto it = apps_.find(appId);
  return it == apps_.end() ? 0 : it->second.nextSeq - 1;
}

std::optional<std::string> EventStore::payloadPath(int appId, std::uint64_t seq) const {
  std::lock_guard lock(mutex_);
  auto it = apps_.find(appId);
  if (it == apps_.end() || it->second.directory.empty() || seq == 0 || seq >= it->second.nextSeq) return std::nullopt;
  // The name is made from the number alone, never from what the agent sent.
  const std::string path = it->second.directory + "/payloads/" + std::to_string(seq) + ".bin";
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return path;
}

EventStore::WaitResult EventStore::waitForEvents(int appId, std::uint64_t since,
                                                 std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  WaitResult result = WaitResult::timedOut;
  changed_.wait_for(lock, timeout, [&] {
    if (stopped_) {
      result = WaitResult::stopped;
      return true;
    }
    auto it = apps_.find(appId);
    if (it == apps_.end()) {
      result = WaitResult::unknownApp;
      return true;
    }
    if (it->second.nextSeq - 1 > since) {
      result = WaitResult::events;
      return true;
    }
    if (it->second.closed) {
      result = WaitResult::closed;
      return true;
    }
    return false;
  });
  return result;
}

}  // namespace host

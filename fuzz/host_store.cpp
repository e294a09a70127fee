// What the host's store reads from outside: earlier hosts' events.jsonl captures (imported on
// start) and the text of searches. An import never names a file outside its app's folder, and
// no search text is anything but text.
//
// One store serves every input, its database in memory, and is emptied before each
// (EventStore::reset, which imports the captures again): nothing of one input is left for the
// next, at a small part of the cost of a new store.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/store/EventStore.h"

namespace {

// In memory as well where the system has a file system there (the capture and the run folders);
// gone when the fuzzer ends.
const std::string& baseDirectory() {
  // Never destroyed, so that the removal at exit can still read it.
  static const std::string* const dir = [] {
    std::string pattern = std::filesystem::is_directory("/dev/shm") ? "/dev/shm/fuzz-host-store-XXXXXX"
                                                                      : "/tmp/fuzz-host-store-XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(baseDirectory(), ec);
    });
    return new std::string(pattern);
  }();
  return *dir;
}

constexpr std::size_t kSearchBytes = 64;

bool isOwnPath(const QILJson& payload, std::uint64_t seq) {
  if (!payload.is_object()) return true;
  const std::string number = std::to_string(seq);
  if (payload.contains("file") && payload["file"] != "payloads/" + number + ".bin") return false;
  if (payload.contains("savedAs")) {
    const std::string saved = payload["savedAs"].get<std::string>();
    const std::string prefix = "files/" + number + "-";
    if (saved.rfind(prefix, 0) != 0 || saved.find('/', prefix.size()) != std::string::npos) return false;
    if (saved.find("..") != std::string::npos) return false;
  }
  return true;
}

}  // namespace

// The store every input uses; never destroyed (its writer may still be waiting when the
// fuzzer exits).
host::EventStore& sharedStore() {
  static const std::shared_ptr<host::EventStore>* const store = [] {
    host::StoreSettings settings;
    settings.dataDirectory = baseDirectory();
    settings.runName = "run-1";
    settings.keepBytes = 1 << 20;
    settings.inMemory = true;
    auto opened = host::EventStore::open(settings);
    auto* made = std::get_if<std::shared_ptr<host::EventStore>>(&opened);
    if (!made) std::abort();
    return new std::shared_ptr<host::EventStore>(std::move(*made));
  }();
  return **store;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string& base = baseDirectory();
  const std::string earlier = "run-0";
  std::filesystem::create_directories(base + "/" + earlier + "/app-1");
  std::ofstream(base + "/" + earlier + "/app-1/events.jsonl", std::ios::binary | std::ios::trunc) << input;

  host::EventStore& store = sharedStore();
  store.reset();

  // The imported records: their payloads only ever where the store puts payloads.
  for (const QILJson& run : store.runs()) {
    if (run["name"] != earlier) continue;
    auto records = store.runEvents(run["run"].get<std::int64_t>(), 1, host::EventQuery{0, 1000, {}});
    if (!records) continue;
    for (const QILJson& record : *records) {
      if (!isOwnPath(record["payload"], record["seq"].get<std::uint64_t>())) __builtin_trap();
    }
  }

  // The input as console text, and its start as a search (a search's cost grows with its
  // length, each three characters a term of the index, and the longer ones take the same way).
  store.openApp(1);
  store.append(1, "qil.logger", "console", {{"list", {input}}}, nullptr);
  store.flush();
  (void)store.events(1, host::EventQuery{0, 10, input.substr(0, kSearchBytes)});
  return 0;
}

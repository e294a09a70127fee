// What the host's store reads from outside: earlier hosts' events.jsonl captures (imported on
// start) and the text of searches. An import never names a file outside its app's folder, and
// no search text is anything but text.
//
// Each input gets a store of its own, its database in memory: nothing of one input is left for
// the next, and a store is cheap to make.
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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::string& base = baseDirectory();
  const std::string earlier = "run-0";
  std::filesystem::create_directories(base + "/" + earlier + "/app-1");
  std::ofstream(base + "/" + earlier + "/app-1/events.jsonl", std::ios::binary | std::ios::trunc) << input;

  host::StoreSettings settings;
  settings.dataDirectory = base;
  settings.runName = "run-1";
  settings.keepBytes = 1 << 20;
  settings.inMemory = true;
  auto opened = host::EventStore::open(settings);
  auto* store = std::get_if<std::shared_ptr<host::EventStore>>(&opened);
  if (!store) return 0;

  // The imported records: their payloads only ever where the store puts payloads.
  for (const QILJson& run : (*store)->runs()) {
    if (run["name"] != earlier) continue;
    auto records = (*store)->runEvents(run["run"].get<std::int64_t>(), 1, host::EventQuery{0, 1000, {}});
    if (!records) continue;
    for (const QILJson& record : *records) {
      if (!isOwnPath(record["payload"], record["seq"].get<std::uint64_t>())) __builtin_trap();
    }
  }

  // The input as console text, and as a search.
  (*store)->openApp(1);
  (*store)->append(1, "qil.logger", "console", {{"list", {input}}}, nullptr);
  (*store)->flush();
  (void)(*store)->events(1, host::EventQuery{0, 10, input});
  (*store)->stop();
  // The run's folders stay for the next input: empty, since no payload was saved.
  return 0;
}

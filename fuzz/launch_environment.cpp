// The launcher's variables as the agent reads them at start (TALLOW_CAPTURE,
// TALLOW_EXIT_FLUSH_MS, TALLOW_CHILDREN, TALLOW_NOTICES; the input holds their values split at
// NUL bytes) and LD_PRELOAD without the agent: reading never crashes, the bound stays within
// its limit, and the agent's own library never stays in the preload list.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "organizer/QILLaunchEnvironment.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> values;
  std::size_t start = 0;
  while (values.size() < 4) {
    const std::size_t end = input.find('\0', start);
    values.push_back(input.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  const char* names[] = {"TALLOW_CAPTURE", "TALLOW_EXIT_FLUSH_MS", "TALLOW_CHILDREN", "TALLOW_NOTICES"};
  const QILLaunchEnvironment environment = QILLaunchEnvironment::read([&](const char* name) -> std::optional<std::string> {
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (std::string(name) == names[i]) return values[i];
    }
    return std::nullopt;
  });
  if (environment.exitFlushBound.count() < 0 || environment.exitFlushBound > QILLaunchEnvironment::kMaxExitFlushBound) {
    std::abort();
  }
  if (environment.noticeFile.has_value() != (values.size() == 4)) std::abort();

  const std::string agent = "/opt/lib/libtallowmere.so";
  const std::string kept = qilPreloadWithout(input, agent);
  if (kept.size() > input.size()) std::abort();
  std::size_t at = 0;
  while (at <= kept.size()) {
    std::size_t end = kept.find(':', at);
    if (end == std::string::npos) end = kept.size();
    const std::string entry = kept.substr(at, end - at);
    if (entry.empty() || entry == agent || entry.ends_with("/libtallowmere.so") || entry == "libtallowmere.so") {
      if (!kept.empty()) std::abort();
    }
    at = end + 1;
  }
  return 0;
}

// A database file an app hands over, read on the host: any bytes open as a database or give a
// reason, and every table the file lists reads a page or gives a reason, never more rows than a
// page holds. The reader's temporary copies go to /dev/shm where there is one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "host/store/SqliteFileReader.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (std::filesystem::is_directory("/dev/shm")) setenv("TMPDIR", "/dev/shm", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto opened = host::SqliteFileReader::open(QILByteView(data, size));
  auto* reader = std::get_if<std::unique_ptr<host::SqliteFileReader>>(&opened);
  if (!reader) return 0;
  for (const auto& table : (*reader)->tables()) {
    auto page = (*reader)->page(table.name, 0, 50);
    if (auto* json = std::get_if<QILJson>(&page); json && (*json)["rows"].size() > 50) std::abort();
  }
  return 0;
}

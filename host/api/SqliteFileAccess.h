// An SQLite file of the app's sandbox (or of an app group's container) as its tables and a page
// of one table's rows. The file is fetched from the app through its sandbox service and read
// here, read-only (host/store/SqliteFileReader.h); the app never opens it for the host.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "host/api/UserDefaultsAccess.h"

namespace host {

struct SqliteFileRequest {
  std::string path;       // in the sandbox or the container
  std::string container;  // "" for the app's sandbox
  std::string table;      // "" for the first table
  std::int64_t offset = 0;
  std::int64_t limit = 100;
};

// {"path", "size", "tables": [{"name", "columns", "rows"}], "page": {...} or null} (the page as
// SqliteFileReader::page gives it). 413 for a file over the reader's bound, 422 for one that is
// no database, 404 for a table it does not have, 502 when the app cannot give the file.
std::variant<QILJson, ApiProblem> readSqliteFile(const ServiceCaller& call, const SqliteFileRequest& request);

}  // namespace host

#include "host/api/SqliteFileAccess.h"

#include "host/store/SqliteFileReader.h"

namespace host {

std::variant<QILJson, ApiProblem> readSqliteFile(const ServiceCaller& call, const SqliteFileRequest& request) {
  if (request.path.empty()) return ApiProblem{400, "\"path\" names the file"};
  CallRequest read;
  read.service = "qil.sandbox";
  read.action = "readfile";
  read.userinfo = {{"path", request.path}};
  if (!request.container.empty()) read.userinfo["container"] = request.container;
  read.timeout = 120;
  ServiceResult result = call(read);
  if (auto* problem = std::get_if<ApiProblem>(&result)) return std::move(*problem);
  const auto& answer = std::get<ServiceAnswer>(result);
  const auto success = answer.body.is_object() ? answer.body.find("success") : answer.body.end();
  if (!answer.body.is_object() || success == answer.body.end() || *success != true) {
    return ApiProblem{502, "the app could not read " + request.path};
  }
  const QILByteView bytes = answer.payload ? QILByteView(*answer.payload) : QILByteView();
  if (bytes.size() > SqliteFileReader::kMaxFileBytes) {
    return ApiProblem{413, request.path + " has " + std::to_string(bytes.size()) + " bytes; at most " +
                               std::to_string(SqliteFileReader::kMaxFileBytes >> 20) + " MiB are read as a database"};
  }
  auto opened = SqliteFileReader::open(bytes);
  if (auto* problem = std::get_if<std::string>(&opened)) return ApiProblem{422, request.path + ": " + *problem};
  auto& reader = *std::get<std::unique_ptr<SqliteFileReader>>(opened);

  QILJson tables = QILJson::array();
  for (const auto& table : reader.tables()) tables.push_back({{"name", table.name}, {"columns", table.columns}, {"rows", table.rows}});
  QILJson page = nullptr;
  const std::string table = !request.table.empty() ? request.table
                            : reader.tables().empty() ? std::string()
                                                      : reader.tables().front().name;
  if (!table.empty()) {
    auto rows = reader.page(table, request.offset, request.limit);
    if (auto* problem = std::get_if<std::string>(&rows)) return ApiProblem{404, *problem};
    page = std::move(std::get<QILJson>(rows));
  }
  return QILJson{{"path", request.path}, {"size", bytes.size()}, {"tables", std::move(tables)}, {"page", std::move(page)}};
}

}  // namespace host

#include "console/QILLogger.h"

#include <chrono>
#include <cmath>
#include <cstdarg>

#include "base/QILValueFilters.h"
#include "platform/system/Log.h"
#include "runtime/QILApiClient.h"

namespace {

constexpr const char* kLoggerService = "qil.logger";
constexpr const char* kLogAction = "log";

QILJson textOrNone(const std::optional<std::string>& text) { return text ? QILJson(*text) : QILJson(); }

// Entries are sent once; the host's answer, success or failure, changes nothing.
void push(const QILJson& body, QILPayload payload = nullptr) {
  QILApiClient::sharedApi().requestWithService(kLoggerService, kLogAction, body, std::move(payload), nullptr,
                                               [](const QILJson&, QILPayload) {}, [](const QILOptionalError&) {});
}

}  // namespace

QILLogger& QILLogger::sharedLogger() {
  // Allocated once and not deleted, so code that logs from static destructors at process exit
  // still finds a live logger.
  static QILLogger& logger = *new QILLogger();
  return logger;
}

std::string QILLogger::colorText(const std::optional<QILColor>& color) {
  if (!color) return "";
  // One NaN or infinite component discards the whole colour, since "%f" would print it as "nan" or
  // "inf" instead of a number. Red 1, green 0.5, blue 0, alpha 1 gives
  // "1.000000|0.500000|0.000000|1.000000" where the locale uses a decimal point.
  for (double c : {color->red, color->green, color->blue, color->alpha}) {
    if (!std::isfinite(c)) return "";
  }
  return platform::format("%f|%f|%f|%f", color->red, color->green, color->blue, color->alpha);
}

void QILLogger::logText(const std::string& text) {
  QILJson body = QILJson::object();
  body["type"] = "text";
  body["text"] = qilvf_safestringfy(text);
  push(body);
}

void QILLogger::logText(const std::string& text, const std::optional<QILColor>& color) {
  const std::string colour = colorText(color);
  QILJson body = QILJson::object();
  body["type"] = "color";
  body["text"] = qilvf_safestringfy(text);
  // An unusable colour doesn't drop the entry: it still goes out with type "color" and an empty
  // colour text.
  body["color"] = qilvf_safestringfy(colour.empty() ? QILJson() : QILJson(colour));
  push(body);
}

void QILLogger::logFileWithData(std::optional<QILByteView> data, const std::optional<std::string>& fileName,
                                const std::string& text) {
  QILJson body = QILJson::object();
  body["type"] = "file";
  body["filename"] = qilvf_safestringfy(textOrNone(fileName));
  body["text"] = qilvf_safestringfy(text);
  // The bytes are copied because a view owns nothing and the payload may outlive this call. Empty
  // data still makes a payload, of zero bytes; only absent data sends none.
  push(body, data ? qilMakePayload(QILBytes(data->begin(), data->end())) : nullptr);
}

QILJson QILLogger::uniformLogBody(const QILJson& body) const {
  // A body that is not an object is replaced by an empty one, and a "date" already present is
  // overwritten below.
  QILJson copy = body.is_object() ? body : QILJson::object();
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // Fractions are kept: 1500 ms after the epoch becomes 1.5.
  copy["date"] = std::chrono::duration<double>(now).count();
  return copy;
}

// MARK: printf-style functions

void qilLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = platform::vformat(format, args);
  va_end(args);
  QILLogger::sharedLogger().logText(text);
}

void qilColorLog(std::optional<QILColor> color, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = platform::vformat(format, args);
  va_end(args);
  QILLogger::sharedLogger().logText(text, color);
}

void qilFileLog(std::optional<QILByteView> data, const char* fileName, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = platform::vformat(format, args);
  va_end(args);
  // A null name must become nullopt here, as building a std::string from a null pointer is
  // undefined.
  QILLogger::sharedLogger().logFileWithData(data, fileName ? std::optional<std::string>(fileName) : std::nullopt, text);
}

// MARK: stream forms

QILLogLine::QILLogLine(Kind kind, std::optional<QILColor> color, std::optional<QILBytes> data,
                       std::optional<std::string> fileName)
    : kind_(kind), color_(color), data_(std::move(data)), fileName_(std::move(fileName)) {}

// Sends the entry when the line object dies, which for a temporary is the end of the full
// statement, after everything has been streamed in. Destructors are noexcept by default, so an
// exception leaving this one would terminate the process.
QILLogLine::~QILLogLine() {
  try {
    QILLogger& logger = QILLogger::sharedLogger();
    switch (kind_) {
      case Kind::text:
        logger.logText(stream_.str());
        break;
      case Kind::color:
        logger.logText(stream_.str(), color_);
        break;
      case Kind::file:
        logger.logFileWithData(data_ ? std::optional<QILByteView>(*data_) : std::nullopt, fileName_, stream_.str());
        break;
    }
  } catch (...) {
    // Logging never fails towards the caller.
  }
}

// Returned as a prvalue, so the object is built directly in the caller and no intermediate copy is
// destroyed, which would push an extra entry.
QILLogLine qilLog() { return QILLogLine(QILLogLine::Kind::text, std::nullopt, std::nullopt, std::nullopt); }

QILLogLine qilColorLog(std::optional<QILColor> color) {
  return QILLogLine(QILLogLine::Kind::color, color, std::nullopt, std::nullopt);
}

QILLogLine qilFileLog(std::optional<QILByteView> data, const char* fileName) {
  // The bytes are copied now because the entry is sent only at destruction, when the caller's view
  // may no longer be valid.
  return QILLogLine(QILLogLine::Kind::file, std::nullopt,
                    data ? std::optional<QILBytes>(QILBytes(data->begin(), data->end())) : std::nullopt,
                    fileName ? std::optional<std::string>(fileName) : std::nullopt);
}

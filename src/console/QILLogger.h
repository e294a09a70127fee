// The logging functions of the library: each sends one log entry to the host ("qil.logger"/
// "log"), at once and only once; an entry made while no host is connected is lost.
//
//   qilLog("loaded %d items", count);
//   qilColorLog(QILColor{1, 0, 0, 1}, "failed: %s", reason.c_str());
//   qilFileLog(bytes, "dump.bin", "state after %d steps", steps);
//
// The printf-style forms are checked by the compiler. The stream forms take anything that can
// be written to a std::ostream and send the entry when the statement ends:
//
//   qilLog() << "request " << request << " took " << ms << " ms";
#pragma once

#include <optional>
#include <sstream>
#include <string>

#include "base/QILTypes.h"

// A colour with red, green, blue and alpha components, each from 0 to 1.
struct QILColor {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;

  bool operator==(const QILColor&) const = default;
};

class QILLogger {
 public:
  static QILLogger& sharedLogger();

  // {"type": "text", "text": text}
  void logText(const std::string& text);
  // {"type": "color", "text": text, "color": "r|g|b|a" or "" without a colour}
  void logText(const std::string& text, const std::optional<QILColor>& color);
  // {"type": "file", "filename": name or "", "text": caption}, the bytes as payload (none
  // without bytes).
  void logFileWithData(std::optional<QILByteView> data, const std::optional<std::string>& fileName,
                       const std::string& text);

  // A copy of the body with "date" set to the current time in seconds since 1970.
  QILJson uniformLogBody(const QILJson& body) const;

  // The colour's components with "%f|%f|%f|%f"; "" without a colour or when a component is
  // not a finite number.
  static std::string colorText(const std::optional<QILColor>& color);

 private:
  QILLogger() = default;
};

// printf-style forms.
void qilLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void qilColorLog(std::optional<QILColor> color, const char* format, ...) __attribute__((format(printf, 2, 3)));
// `fileName` may be null: the entry then carries "" as its file name.
void qilFileLog(std::optional<QILByteView> data, const char* fileName, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// One entry written with <<; sent when the object goes away at the end of the statement.
class QILLogLine {
 public:
  enum class Kind { text, color, file };

  QILLogLine(Kind kind, std::optional<QILColor> color, std::optional<QILBytes> data, std::optional<std::string> fileName);
  ~QILLogLine();
  QILLogLine(const QILLogLine&) = delete;
  QILLogLine& operator=(const QILLogLine&) = delete;

  template <class T>
  QILLogLine& operator<<(const T& value) {
    stream_ << value;
    return *this;
  }

 private:
  Kind kind_;
  std::optional<QILColor> color_;
  std::optional<QILBytes> data_;
  std::optional<std::string> fileName_;
  std::ostringstream stream_;
};

// Stream forms.
QILLogLine qilLog();
QILLogLine qilColorLog(std::optional<QILColor> color);
QILLogLine qilFileLog(std::optional<QILByteView> data, const char* fileName);

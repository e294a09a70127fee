// libtallowmere: what an app may call.
//
// Linking the library is all it takes: the agent starts by itself when the library loads, finds
// a host (DNS-SD, or the launch argument `-QILHostAddress HOST:PORT`) and serves it. The only
// calls an app makes are optional ones: log entries that the host shows in its console.
//
//   qilLog("loaded %d items", count);
//   qilColorLog(QILColor{1, 0, 0, 1}, "failed: %s", reason.c_str());
//   qilFileLog(bytes, "dump.bin", "state after %d steps", steps);
//   qilLog() << "request " << request << " took " << ms << " ms";
//
// Each call sends one entry at once and only once; an entry made while no host is connected is
// lost. The printf-style forms are checked by the compiler; the stream forms take anything that
// can be written to a std::ostream and send the entry when the statement ends.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

// A colour with red, green, blue and alpha components, each from 0 to 1.
struct QILColor {
  double red = 0;
  double green = 0;
  double blue = 0;
  double alpha = 1;

  bool operator==(const QILColor&) const = default;
};

// printf-style forms.
void qilLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void qilColorLog(std::optional<QILColor> color, const char* format, ...) __attribute__((format(printf, 2, 3)));
// An entry with a file: `data` are its bytes (none: an entry without bytes); `fileName` may be
// null, the entry then carries "" as its file name.
void qilFileLog(std::optional<std::span<const std::uint8_t>> data, const char* fileName, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// One entry written with <<; sent when the object goes away at the end of the statement.
class QILLogLine {
 public:
  enum class Kind { text, color, file };

  QILLogLine(Kind kind, std::optional<QILColor> color, std::optional<std::vector<std::uint8_t>> data,
             std::optional<std::string> fileName);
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
  std::optional<std::vector<std::uint8_t>> data_;
  std::optional<std::string> fileName_;
  std::ostringstream stream_;
};

// Stream forms.
QILLogLine qilLog();
QILLogLine qilColorLog(std::optional<QILColor> color);
QILLogLine qilFileLog(std::optional<std::span<const std::uint8_t>> data, const char* fileName);

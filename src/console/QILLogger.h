// The logger behind the logging functions an app calls (tallowmere/tallowmere.h): each entry
// goes to the host as one "qil.logger"/"log" push, at once and only once; an entry made while no
// host is connected is lost.
#pragma once

#include <optional>
#include <string>

#include "base/QILTypes.h"
#include "tallowmere/tallowmere.h"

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

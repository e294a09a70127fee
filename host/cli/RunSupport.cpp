#include "host/cli/RunSupport.h"

#include <cctype>

namespace host {

namespace {

bool isNameCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_';
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string xmlEscaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string defaultRunName(const std::string& program) {
  const auto slash = program.rfind('/');
  std::string name = slash == std::string::npos ? program : program.substr(slash + 1);
  for (char& c : name) {
    if (!isNameCharacter(c)) c = '-';
  }
  while (!name.empty() && name.front() == '.') name.erase(name.begin());
  if (name.size() > 200) name.resize(200);
  return name.empty() ? "app" : name;
}

bool isValidRunName(const std::string& name) {
  if (name.empty() || name.size() > 200 || name.front() == '.') return false;
  for (char c : name) {
    if (!isNameCharacter(c)) return false;
  }
  return true;
}

std::string RunCapture::text() const {
  if (network && console) return "network,console";
  if (network) return "network";
  if (console) return "console";
  return "";
}

std::optional<RunCapture> parseRunCapture(const std::string& text) {
  RunCapture capture;
  if (trimmed(text).empty()) return capture;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    const std::string word = trimmed(text.substr(start, comma - start));
    if (word == "network") {
      capture.network = true;
    } else if (word == "console") {
      capture.console = true;
    } else {
      return std::nullopt;
    }
    start = comma + 1;
  }
  return capture;
}

std::string agentAddressOf(const std::string& listening) {
  if (listening.empty() || listening == "0.0.0.0") return "127.0.0.1";
  if (listening == "::") return "127.0.0.1";
  return listening;
}

std::string runInfoPlist(const std::string& bundleId, const std::string& executable) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n<dict>\n"
         "\t<key>CFBundleIdentifier</key>\n\t<string>" + xmlEscaped(bundleId) + "</string>\n"
         "\t<key>CFBundleName</key>\n\t<string>" + xmlEscaped(bundleId) + "</string>\n"
         "\t<key>CFBundleExecutable</key>\n\t<string>" + xmlEscaped(executable) + "</string>\n"
         "\t<key>CFBundleShortVersionString</key>\n\t<string>1.0</string>\n"
         "\t<key>CFBundleVersion</key>\n\t<string>1</string>\n"
         "</dict>\n</plist>\n";
}

}  // namespace host

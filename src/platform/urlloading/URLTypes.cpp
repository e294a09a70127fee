#include "platform/urlloading/URLTypes.h"

#include <charconv>

#include "platform/foundation/KeyedArchive.h"

namespace platform {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool isSchemeChar(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return first ? alpha : alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The text of a key, when present: a present key of another type refuses the whole value.
bool readText(const PlistDictionary& dictionary, std::string_view key, std::optional<std::string>& out) {
  const PlistValue* value = dictionary.find(key);
  if (value == nullptr) return true;
  if (!value->isString()) return false;
  out = *value->asString();
  return true;
}

bool readURL(const PlistDictionary& dictionary, std::optional<URL>& out) {
  std::optional<std::string> text;
  if (!readText(dictionary, "URL", text)) return false;
  if (text) {
    out = URL::URLWithString(*text);
    if (!out) return false;
  }
  return true;
}

}  // namespace

// MARK: URL

std::optional<URL> URL::URLWithString(std::string_view text) {
  URL url;
  url.text_ = std::string(text);
  const std::size_t schemeEnd = text.find("://");
  if (schemeEnd == std::string_view::npos || schemeEnd == 0) return std::nullopt;
  for (std::size_t i = 0; i < schemeEnd; ++i) {
    if (!isSchemeChar(text[i], i == 0)) return std::nullopt;
  }
  url.scheme_ = std::string(text.substr(0, schemeEnd));
  std::string_view rest = text.substr(schemeEnd + 3);

  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment_ = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (std::size_t question = rest.find('?'); question != std::string_view::npos) {
    url.query_ = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  url.path_ = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));

  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view portText;
  bool hasPort = false;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    url.host_ = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      portText = after.substr(1);
      hasPort = true;
    }
  } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    url.host_ = std::string(authority.substr(0, colon));
    portText = authority.substr(colon + 1);
    hasPort = true;
  } else {
    url.host_ = std::string(authority);
  }
  if (hasPort && !portText.empty()) {
    int port = -1;
    auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (error != std::errc() || end != portText.data() + portText.size() || port < 0 || port > 65535) {
      return std::nullopt;
    }
    url.port_ = port;
  }
  return url;
}

// MARK: header fields

HTTPHeaderFields::HTTPHeaderFields(std::initializer_list<Field> fields) {
  for (const Field& field : fields) setValue(field.second, field.first);
}

std::optional<std::string> HTTPHeaderFields::valueForHTTPHeaderField(std::string_view name) const {
  for (const Field& field : fields_) {
    if (equalsIgnoringCase(field.first, name)) return field.second;
  }
  return std::nullopt;
}

void HTTPHeaderFields::setValue(std::optional<std::string> value, std::string_view name) {
  for (auto it = fields_.begin(); it != fields_.end(); ++it) {
    if (!equalsIgnoringCase(it->first, name)) continue;
    if (value) {
      it->second = std::move(*value);
    } else {
      fields_.erase(it);
    }
    return;
  }
  if (value) fields_.emplace_back(std::string(name), std::move(*value));
}

PlistValue HTTPHeaderFields::toPlist() const {
  PlistDictionary dictionary;
  for (const Field& field : fields_) dictionary.set(field.first, PlistValue(field.second));
  return PlistValue(std::move(dictionary));
}

void HTTPHeaderFields::archive(std::string_view key, KeyedDictionaryArchiver& archive) const {
  archive.beginDictionary(key);
  for (const Field& field : fields_) archive.text(field.first, field.second);
  archive.endDictionary();
}

std::optional<HTTPHeaderFields> HTTPHeaderFields::fromPlist(const PlistValue& value) {
  const PlistDictionary* dictionary = value.asDictionary();
  if (dictionary == nullptr) return std::nullopt;
  HTTPHeaderFields fields;
  for (const auto& [name, text] : *dictionary) {
    if (!text.isString()) return std::nullopt;
    fields.setValue(*text.asString(), name);
  }
  return fields;
}

// MARK: request

PlistValue URLRequest::toPlist() const {
  PlistDictionary dictionary;
  if (url) dictionary.set("URL", PlistValue(url->absoluteString()));
  dictionary.set("HTTPMethod", PlistValue(HTTPMethod));
  dictionary.set("allHTTPHeaderFields", allHTTPHeaderFields.toPlist());
  if (HTTPBody) dictionary.set("HTTPBody", PlistValue(*HTTPBody));
  dictionary.set("timeoutInterval", PlistValue(timeoutInterval));
  return PlistValue(std::move(dictionary));
}

std::optional<URLRequest> URLRequest::fromPlist(const PlistValue& value) {
  const PlistDictionary* dictionary = value.asDictionary();
  if (dictionary == nullptr) return std::nullopt;
  URLRequest request;
  std::optional<std::string> method;
  if (!readText(*dictionary, "HTTPMethod", method) || !method) return std::nullopt;
  request.HTTPMethod = *method;
  if (!readURL(*dictionary, request.url)) return std::nullopt;
  if (const PlistValue* fields = dictionary->find("allHTTPHeaderFields")) {
    std::optional<HTTPHeaderFields> read = HTTPHeaderFields::fromPlist(*fields);
    if (!read) return std::nullopt;
    request.allHTTPHeaderFields = std::move(*read);
  }
  if (const PlistValue* body = dictionary->find("HTTPBody")) {
    if (!body->isData()) return std::nullopt;
    request.HTTPBody = *body->asData();
  }
  if (const PlistValue* timeout = dictionary->find("timeoutInterval")) {
    if (timeout->asReal()) {
      request.timeoutInterval = *timeout->asReal();
    } else if (timeout->asInteger()) {
      request.timeoutInterval = static_cast<double>(*timeout->asInteger());
    } else {
      return std::nullopt;
    }
  }
  return request;
}

// The same archive as of toPlist(), written without the tree.
QILBytes URLRequest::archivedData() const {
  KeyedDictionaryArchiver archive;
  const std::string address = url ? url->absoluteString() : std::string();
  if (url) archive.text("URL", address);
  archive.text("HTTPMethod", HTTPMethod);
  allHTTPHeaderFields.archive("allHTTPHeaderFields", archive);
  if (HTTPBody) archive.data("HTTPBody", *HTTPBody);
  archive.real("timeoutInterval", timeoutInterval);
  return archive.finish();
}

std::optional<URLRequest> URLRequest::unarchivedFromData(QILByteView data) {
  std::optional<PlistValue> root = unarchiveObjectWithData(data);
  if (!root) return std::nullopt;
  return fromPlist(*root);
}

// MARK: response

PlistValue HTTPURLResponse::toPlist() const {
  PlistDictionary dictionary;
  if (url) dictionary.set("URL", PlistValue(url->absoluteString()));
  dictionary.set("statusCode", PlistValue(static_cast<long long>(statusCode)));
  dictionary.set("allHeaderFields", allHeaderFields.toPlist());
  if (MIMEType) dictionary.set("MIMEType", PlistValue(*MIMEType));
  dictionary.set("expectedContentLength", PlistValue(static_cast<long long>(expectedContentLength)));
  if (textEncodingName) dictionary.set("textEncodingName", PlistValue(*textEncodingName));
  return PlistValue(std::move(dictionary));
}

std::optional<HTTPURLResponse> HTTPURLResponse::fromPlist(const PlistValue& value) {
  const PlistDictionary* dictionary = value.asDictionary();
  if (dictionary == nullptr) return std::nullopt;
  const PlistValue* status = dictionary->find("statusCode");
  if (status == nullptr || !status->asInteger()) return std::nullopt;
  HTTPURLResponse response;
  response.statusCode = *status->asInteger();
  if (!readURL(*dictionary, response.url)) return std::nullopt;
  if (const PlistValue* fields = dictionary->find("allHeaderFields")) {
    std::optional<HTTPHeaderFields> read = HTTPHeaderFields::fromPlist(*fields);
    if (!read) return std::nullopt;
    response.allHeaderFields = std::move(*read);
  }
  if (!readText(*dictionary, "MIMEType", response.MIMEType)) return std::nullopt;
  if (!readText(*dictionary, "textEncodingName", response.textEncodingName)) return std::nullopt;
  if (const PlistValue* length = dictionary->find("expectedContentLength")) {
    if (!length->asInteger()) return std::nullopt;
    response.expectedContentLength = *length->asInteger();
  }
  return response;
}

// The same archive as of toPlist(), written without the tree.
QILBytes HTTPURLResponse::archivedData() const {
  KeyedDictionaryArchiver archive;
  const std::string address = url ? url->absoluteString() : std::string();
  if (url) archive.text("URL", address);
  archive.integer("statusCode", statusCode);
  allHeaderFields.archive("allHeaderFields", archive);
  if (MIMEType) archive.text("MIMEType", *MIMEType);
  archive.integer("expectedContentLength", expectedContentLength);
  if (textEncodingName) archive.text("textEncodingName", *textEncodingName);
  return archive.finish();
}

std::optional<HTTPURLResponse> HTTPURLResponse::unarchivedFromData(QILByteView data) {
  std::optional<PlistValue> root = unarchiveObjectWithData(data);
  if (!root) return std::nullopt;
  return fromPlist(*root);
}

}  // namespace platform

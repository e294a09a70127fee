// The values of URL loading: a URL, a request, an HTTP response, and their keyed-archive form.
// The URL-loading layer makes them, the network monitor records them, and the host reads them
// back from the records the agent pushes.
//
// Keyed-archive form (platform/foundation/KeyedArchive.h). The root object is a dictionary; the host reads
// these keys, so they are part of the wire format:
//
//   request   "URL"                  text, the absolute URL (missing when the request has none)
//             "HTTPMethod"           text ("GET" when none was set); its presence marks a request
//             "allHTTPHeaderFields"  dictionary, field name -> text, in the order the fields were set
//             "HTTPBody"             data (only when the request has a body)
//             "timeoutInterval"      real, seconds
//
//   response  "URL"                  text (missing when the response has none)
//             "statusCode"           integer; its presence marks an HTTP response
//             "allHeaderFields"      dictionary, field name -> text
//             "MIMEType"             text (only when known)
//             "expectedContentLength" integer, -1 when unknown
//             "textEncodingName"     text (only when known)
//
// Reading refuses (gives none) bytes that are no keyed archive, a root that is no dictionary,
// a root without the marking key, and marking or known keys of the wrong type; unknown keys
// are ignored.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/QILTypes.h"
#include "platform/foundation/PropertyList.h"

namespace platform {

// An absolute URL split into its parts: scheme "://" [user "@"] host [":" port] path
// ["?" query] ["#" fragment]. Parts are kept as written (no percent decoding).
class URL {
 public:
  // None when the text has no scheme followed by "://" or the port is not a number 0..65535.
  static std::optional<URL> URLWithString(std::string_view text);

  const std::string& absoluteString() const { return text_; }
  const std::string& scheme() const { return scheme_; }
  const std::string& host() const { return host_; }  // IPv6 literals without brackets
  std::optional<int> port() const { return port_; }
  const std::string& path() const { return path_; }  // "" when the URL has none
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  bool operator==(const URL& other) const { return text_ == other.text_; }

 private:
  std::string text_, scheme_, host_, path_;
  std::optional<int> port_;
  std::optional<std::string> query_, fragment_;
};

class KeyedDictionaryArchiver;

// Header fields: names compare without regard to case and keep the spelling first set; the
// order is the order of first setting.
class HTTPHeaderFields {
 public:
  using Field = std::pair<std::string, std::string>;

  HTTPHeaderFields() = default;
  HTTPHeaderFields(std::initializer_list<Field> fields);

  std::optional<std::string> valueForHTTPHeaderField(std::string_view name) const;
  // Replaces the value of a field of the same name, or appends the field; none removes it.
  void setValue(std::optional<std::string> value, std::string_view name);
  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

  PlistValue toPlist() const;
  // Into the archive, as the dictionary toPlist() gives under the key.
  void archive(std::string_view key, KeyedDictionaryArchiver& archive) const;
  // None when the value is no dictionary of texts.
  static std::optional<HTTPHeaderFields> fromPlist(const PlistValue& value);

  bool operator==(const HTTPHeaderFields&) const = default;

 private:
  std::vector<Field> fields_;
};

struct URLRequest {
  std::optional<URL> url;
  std::string HTTPMethod = "GET";
  HTTPHeaderFields allHTTPHeaderFields;
  std::optional<QILBytes> HTTPBody;
  double timeoutInterval = 60;

  static URLRequest requestWithURL(URL url) {
    URLRequest request;
    request.url = std::move(url);
    return request;
  }
  std::optional<std::string> valueForHTTPHeaderField(std::string_view name) const {
    return allHTTPHeaderFields.valueForHTTPHeaderField(name);
  }

  PlistValue toPlist() const;
  static std::optional<URLRequest> fromPlist(const PlistValue& value);
  QILBytes archivedData() const;
  static std::optional<URLRequest> unarchivedFromData(QILByteView data);

  bool operator==(const URLRequest&) const = default;
};

struct HTTPURLResponse {
  std::optional<URL> url;
  std::int64_t statusCode = 200;
  HTTPHeaderFields allHeaderFields;
  std::optional<std::string> MIMEType;
  std::int64_t expectedContentLength = -1;  // -1: unknown
  std::optional<std::string> textEncodingName;

  PlistValue toPlist() const;
  static std::optional<HTTPURLResponse> fromPlist(const PlistValue& value);
  QILBytes archivedData() const;
  static std::optional<HTTPURLResponse> unarchivedFromData(QILByteView data);

  bool operator==(const HTTPURLResponse&) const = default;
};

// The completion handlers a session's delegate answers through: the request to follow a
// redirect with (none: do not follow), and the disposition of a response.
using URLSessionRedirectCompletion = std::function<void(std::optional<URLRequest>)>;
using URLSessionResponseCompletion = std::function<void(std::int64_t disposition)>;
inline constexpr std::int64_t NSURLSessionResponseCancel = 0;
inline constexpr std::int64_t NSURLSessionResponseAllow = 1;

// Connection and task objects of URL loading are objects of the dynamic runtime
// (platform/objc/ObjcRuntime.h). A task answers "currentRequest" with std::optional<URLRequest> and
// "response" with std::optional<HTTPURLResponse>.

// The error domain of URL loading and the code of a cancelled load.
inline constexpr const char* NSURLErrorDomain = "NSURLErrorDomain";
inline constexpr std::int64_t NSURLErrorCancelled = -999;

}  // namespace platform

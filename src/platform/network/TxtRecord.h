// DNS-SD TXT records: the wire bytes (a run of length-prefixed "key=value" strings) and the
// dictionary of key -> value bytes they stand for.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/QILTypes.h"

namespace platform {

using TxtDictionary = std::map<std::string, QILBytes>;

class TxtRecord {
 public:
  // Longest string one length byte can announce.
  static constexpr std::size_t kMaxStringLength = 255;

  // Decodes TXT bytes. Rules of DNS-SD: empty strings and strings without a key ("=value") are
  // skipped; a key without "=" has an empty value; of a key given twice (compared without
  // regard to ASCII case) only the first counts. None when a length byte runs past the end.
  // No bytes at all is an empty record.
  static std::optional<TxtDictionary> decode(QILByteView data);

  // Encodes a dictionary, one "key=value" string per entry in key order. None when a key is
  // empty, holds '=' or a byte outside printable ASCII, or an entry is longer than 255 bytes.
  // An empty dictionary gives the one empty string DNS-SD asks for (a single zero byte).
  static std::optional<QILBytes> encode(const TxtDictionary& dictionary);

  // The value as text; none when the key is missing.
  static std::optional<std::string> text(const TxtDictionary& dictionary, const std::string& key);
};

}  // namespace platform

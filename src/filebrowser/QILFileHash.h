// Streaming digests of a file's bytes (MD5, SHA-1, SHA-512), read in 4096-byte chunks so that
// memory use does not grow with the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The digest plug-in record handed to the generic digest routine.
struct _FileHashComputationContext {
  int (*initFunction)(void* state);
  int (*updateFunction)(void* state, const void* data, std::uint32_t length);
  int (*finalFunction)(unsigned char* digest, void* state);
  std::uint64_t digestLength;
  void* state;
};

class QILFileHash {
 public:
  // The digest of the file's bytes as lower-case hexadecimal, or none when the file cannot be
  // opened or read (a directory, a missing file) or the digest functions fail.
  static std::optional<std::string> hashOfFileAtPath(const std::string& path, const _FileHashComputationContext& context);
  static std::optional<std::string> md5HashOfFileAtPath(const std::string& path);
  static std::optional<std::string> sha1HashOfFileAtPath(const std::string& path);
  static std::optional<std::string> sha512HashOfFileAtPath(const std::string& path);
};

#include "platform/foundation/Base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

QILBytes bytesOf(std::string_view text) { return QILBytes(text.begin(), text.end()); }

// The test vectors of RFC 4648 (every length of the last group), and bytes with the high bits set.
TEST(Base64, EncodesTheStandardVectorsAndDecodesThemBack) {
  const struct {
    QILBytes bytes;
    std::string text;
  } cases[] = {
      {bytesOf(""), ""},
      {bytesOf("f"), "Zg=="},
      {bytesOf("fo"), "Zm8="},
      {bytesOf("foo"), "Zm9v"},
      {bytesOf("foob"), "Zm9vYg=="},
      {bytesOf("fooba"), "Zm9vYmE="},
      {bytesOf("foobar"), "Zm9vYmFy"},
      {QILBytes{0xFF, 0xFE, 0xFD, 0x00, 0x80}, "//79AIA="},
      {QILBytes{0xFB, 0xFF}, "+/8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::base64Encode(c.bytes), c.text);
    EXPECT_EQ(platform::base64Decode(c.text), c.bytes) << c.text;
  }
}

// Every byte value at each of the three places of a group, through the encoder's tables and
// back through the decoder, which reads character by character.
TEST(Base64, EveryByteAtEveryPlaceComesBack) {
  for (std::size_t shift = 0; shift < 3; ++shift) {
    QILBytes bytes(shift, 0x5A);
    for (int value = 0; value < 256; ++value) bytes.push_back(static_cast<std::uint8_t>(value));
    const std::string text = platform::base64Encode(bytes);
    EXPECT_EQ(platform::base64Decode(text), bytes) << shift;
  }
}

TEST(Base64, RefusesTextsThatNoBytesEncodeTo) {
  for (const char* text : {"Zg", "Zg=", "Zh==", "Zm9v!A==", "=Zm9", "Zg==Zg=="}) {
    EXPECT_FALSE(platform::base64Decode(text)) << text;
  }
}

}  // namespace

// Base64 decoding of Basic credentials.
#include <gtest/gtest.h>

#include <string>

#include "corvlib/base64.h"

namespace {

// The decoded text, or "<invalid>".
std::string decode(const char* text, size_t size = 64) {
  unsigned char out[64];
  long n = HTBase64_decode(text, out, size);
  return n < 0 ? "<invalid>" : std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

TEST(Base64, DecodesStrictly) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"YWxpY2U6c2VjcmV0", "alice:secret"},
      {"YTpi", "a:b"},
      {"YTpiYw==", "a:bc"},
      {"YTpiYw", "a:bc"},  // padding left off
      {"YTpiYmM=", "a:bbc"},
      {"", ""},
      {"YTpiYw=", "<invalid>"},    // padding of a short group
      {"YTpi Yw==", "<invalid>"},  // blanks are not Base64
      {"YTpi=Yw=", "<invalid>"},   // padding inside
      {"Y", "<invalid>"},          // one digit gives no byte
      {"YTpiYx==", "<invalid>"},   // leftover bits that are not zero
      {"YT?i", "<invalid>"},
      {"YWxp\xff", "<invalid>"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.text), c.expected) << c.text;
  EXPECT_EQ(decode("YWxpY2U6c2VjcmV0", 11), "<invalid>");  // does not fit
  EXPECT_EQ(decode("YWxpY2U6c2VjcmV0", 12), "alice:secret");
  EXPECT_EQ(HTBase64_decode(nullptr, nullptr, 0), -1);
}

}  // namespace

// Base64 decoding.
#include "corvlib/base64.h"

#include <string.h>

namespace {

// The value of a Base64 digit, -1 for any other byte.
int digit(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

long HTBase64_decode(const char* text, unsigned char* out, size_t size) {
  if (!text || !out) return -1;
  size_t length = strlen(text);
  // Padding may only end the text: at most two "=" and only in the last
  // group, which must then be whole.
  size_t padding = 0;
  while (padding < length && padding < 2 && text[length - 1 - padding] == '=') ++padding;
  if (padding && length % 4 != 0) return -1;
  size_t digits = length - padding;
  if (digits % 4 == 1) return -1;  // one digit gives no whole byte
  size_t produced = 0;
  unsigned bits = 0;
  int held = 0;
  for (size_t i = 0; i < digits; ++i) {
    int v = digit(static_cast<unsigned char>(text[i]));
    if (v < 0) return -1;
    bits = (bits << 6) | static_cast<unsigned>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      if (produced >= size) return -1;
      out[produced++] = static_cast<unsigned char>(bits >> held);
      bits &= (1u << held) - 1;
    }
  }
  // The bits left over by a short last group must be zero, so that one
  // text has one meaning.
  if (bits != 0) return -1;
  return static_cast<long>(produced);
}

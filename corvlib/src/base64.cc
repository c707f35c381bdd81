// Base64 over the standard or any other alphabet.
#include "corvlib/base64.h"

#include <string.h>

const char HTBase64_standard[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

namespace {

// Digit values of one alphabet: -1 for a byte that is not a digit.
struct Digits {
  signed char value[256];
  bool ok = false;
  explicit Digits(const char* alphabet) {
    memset(value, -1, sizeof value);
    if (strnlen(alphabet, 64) < 64) return;
    for (int i = 0; i < 64; ++i) {
      unsigned char c = static_cast<unsigned char>(alphabet[i]);
      // "=" is the padding, and a character twice would give a text two meanings.
      if (c == '=' || value[c] >= 0) return;
      value[c] = static_cast<signed char>(i);
    }
    ok = true;
  }
};

}  // namespace

long HTBase64_decode(const char* text, unsigned char* out, size_t size) {
  return HTBase64_decodeWith(text, nullptr, out, size);
}

long HTBase64_decodeWith(const char* text, const char* alphabet, unsigned char* out, size_t size) {
  if (!text || !out) return -1;
  Digits digits(alphabet ? alphabet : HTBase64_standard);
  if (!digits.ok) return -1;
  size_t length = strlen(text);
  // Padding may only end the text: at most two "=" and only in the last
  // group, which must then be whole.
  size_t padding = 0;
  while (padding < length && padding < 2 && text[length - 1 - padding] == '=') ++padding;
  if (padding && length % 4 != 0) return -1;
  size_t count = length - padding;
  if (count % 4 == 1) return -1;  // one digit gives no whole byte
  size_t produced = 0;
  unsigned bits = 0;
  int held = 0;
  for (size_t i = 0; i < count; ++i) {
    int v = digits.value[static_cast<unsigned char>(text[i])];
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

size_t HTBase64_encodedLength(size_t length) { return (length + 2) / 3 * 4; }

long HTBase64_encodeWith(const unsigned char* data, size_t length, const char* alphabet, char* out, size_t size) {
  if ((!data && length) || !out) return -1;
  const char* a = alphabet ? alphabet : HTBase64_standard;
  if (strnlen(a, 64) < 64) return -1;
  size_t needed = HTBase64_encodedLength(length);
  if (size < needed + 1) return -1;
  size_t n = 0;
  for (size_t i = 0; i < length; i += 3) {
    unsigned group = static_cast<unsigned>(data[i]) << 16;
    if (i + 1 < length) group |= static_cast<unsigned>(data[i + 1]) << 8;
    if (i + 2 < length) group |= data[i + 2];
    out[n++] = a[(group >> 18) & 63];
    out[n++] = a[(group >> 12) & 63];
    out[n++] = i + 1 < length ? a[(group >> 6) & 63] : '=';
    out[n++] = i + 2 < length ? a[group & 63] : '=';
  }
  out[n] = '\0';
  return static_cast<long>(n);
}

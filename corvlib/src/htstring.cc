// Strings: heap strings, case folding, numbers, %-decoding, search, hash.
#include "corvlib/htstring.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ascii.h"
#include "corvlib/memory.h"

using corv::foldCase;

namespace {

// Value of a hexadecimal digit, -1 for any other byte.
int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A heap block holding the bytes of a and b and a NUL.
char* joined(const char* a, size_t na, const char* b, size_t nb) {
  auto* out = static_cast<char*>(HT_MALLOC(na + nb + 1));
  // memcpy may not be given a null pointer even for no bytes, and a or b may be null here.
  if (na) memcpy(out, a, na);
  if (nb) memcpy(out + na, b, nb);
  out[na + nb] = '\0';
  return out;
}

// Compares up to n bytes without regard to ASCII case. Null equals null and sorts before a text;
// callers without a length pass SIZE_MAX and rely on the NUL to stop.
int foldedDifference(const char* a, const char* b, size_t n) {
  if (a == b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  for (size_t i = 0; i < n; ++i) {
    unsigned char ca = foldCase(static_cast<unsigned char>(a[i]));
    unsigned char cb = foldCase(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca - cb;
    if (!ca) break;
  }
  return 0;
}

}  // namespace

char* HTSACopy(char** dest, const char* src) {
  if (!dest) return nullptr;
  // Copy before freeing: src may live inside the old *dest.
  char* copy = src ? joined(src, strlen(src), nullptr, 0) : nullptr;
  free(*dest);
  *dest = copy;
  return *dest;
}

char* HTSACat(char** dest, const char* src) {
  if (!dest) return nullptr;
  // Null adds nothing here, whereas HTSACopy with null clears *dest.
  if (!src) return *dest;
  char* old = *dest;
  *dest = joined(old, old ? strlen(old) : 0, src, strlen(src));
  // Freed last because src may point into the old text.
  free(old);
  return *dest;
}

int strcasecomp(const char* a, const char* b) { return foldedDifference(a, b, SIZE_MAX); }

int strncasecomp(const char* a, const char* b, size_t n) { return foldedDifference(a, b, n); }

int HTChar_upper(int c) { return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c; }

int HTKeyword_compare(const char* a, const char* b) { return foldedDifference(a, b, SIZE_MAX); }

int HTKeyword_ncompare(const char* a, const char* b, size_t n) { return foldedDifference(a, b, n); }

int HTKeyword_compareDirective(const char* a, const char* b) {
  if (a == b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  // Joiners are skipped on both sides before each comparison, also at the end, so "Max-Size"
  // equals "maxsize" and "ab-" equals "ab".
  for (;;) {
    while (corv::isWordJoiner(static_cast<unsigned char>(*a))) ++a;
    while (corv::isWordJoiner(static_cast<unsigned char>(*b))) ++b;
    unsigned char ca = foldCase(static_cast<unsigned char>(*a));
    unsigned char cb = foldCase(static_cast<unsigned char>(*b));
    if (ca != cb) return ca - cb;
    if (!ca) return 0;
    ++a;
    ++b;
  }
}

char* HTInt_toText(long long value, char* buffer, int* length) {
  if (!buffer) return nullptr;
  // Work on the magnitude as unsigned so that the most negative value works.
  unsigned long long magnitude =
      value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  char digits[HT_INT_TEXT_SIZE];
  int n = 0;
  // Digits come out lowest first and are turned round below: -120 collects 0, 2, 1 and is written
  // as "-120". The loop runs once even for 0, which gives "0".
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude);
  int out = 0;
  if (value < 0) buffer[out++] = '-';
  while (n) buffer[out++] = digits[--n];
  buffer[out] = '\0';
  if (length) *length = out;
  return buffer;
}

char* HTUnEscape(char* text) {
  if (!text) return nullptr;
  char* out = text;
  for (const char* in = text; *in; ++in) {
    if (*in == '%') {
      int hi = hexValue(static_cast<unsigned char>(in[1]));
      // in[2] is read only after a valid first digit, so a text ending in "%" is not overrun.
      int lo = hi < 0 ? -1 : hexValue(static_cast<unsigned char>(in[2]));
      // %00 stays as it stands, since a zero byte would end the text. "%41" becomes "A", "%4G" is
      // kept, and "%2541" gives "%41" because decoded bytes are not looked at again.
      if (lo >= 0 && (hi | lo) != 0) {
        *out++ = static_cast<char>(hi * 16 + lo);
        in += 2;
        continue;
      }
    }
    *out++ = *in;
  }
  *out = '\0';
  return text;
}

// Call this before decoding, or a plus sign written as %2B would become a space too.
void HTPlusToSpace(char* text) { HTStr_replaceChar(text, '+', ' '); }

// Unlike in HTUnEscape, a bad digit counts as 0, so "%4G" becomes "@", and "%00" ends the text.
void HTUnescapeInPlace(char* text) {
  if (!text) return;
  for (char* p = strchr(text, '%'); p; p = strchr(p + 1, '%')) {
    if (!p[1] || !p[2]) return;  // fewer than two characters follow
    int hi = hexValue(static_cast<unsigned char>(p[1]));
    int lo = hexValue(static_cast<unsigned char>(p[2]));
    *p = static_cast<char>((hi < 0 ? 0 : hi) * 16 + (lo < 0 ? 0 : lo));
    // The regions overlap, hence memmove; the count includes the NUL.
    memmove(p + 1, p + 3, strlen(p + 3) + 1);
    if (!*p) return;  // the byte 0 ends the text
  }
}

char* HTStr_caseFind(const char* haystack, const char* needle) {
  if (!haystack || !needle) return nullptr;
  if (!*needle) return const_cast<char*>(haystack);
  unsigned char first = foldCase(static_cast<unsigned char>(*needle));
  for (const char* h = haystack; *h; ++h) {
    if (foldCase(static_cast<unsigned char>(*h)) != first) continue;
    size_t i = 1;
    // The NUL of haystack differs from needle[i], so the comparison stops before running past the
    // end.
    while (needle[i] && foldCase(static_cast<unsigned char>(h[i])) == foldCase(static_cast<unsigned char>(needle[i])))
      ++i;
    if (!needle[i]) return const_cast<char*>(h);
  }
  return nullptr;
}

// The result may point past the start of text, so a heap block must be freed by its original
// pointer.
char* HTStr_trim(char* text) {
  if (!text) return nullptr;
  while (corv::isSpace(static_cast<unsigned char>(*text))) ++text;
  char* end = text + strlen(text);
  while (end > text && corv::isSpace(static_cast<unsigned char>(end[-1]))) --end;
  *end = '\0';
  return text;
}

char* HTStr_replaceChar(char* text, char from, char to) {
  // For a zero from, strchr would find the terminating NUL, and the loop would overwrite it and
  // read on.
  if (!text || !from) return text;
  for (char* p = strchr(text, from); p; p = strchr(p + 1, from)) *p = to;
  return text;
}

int HTStr_isToken(const char* text, size_t n) {
  if (!text || n == 0) return 0;
  for (size_t i = 0; i < n; ++i) {
    if (!corv::isTokenChar(static_cast<unsigned char>(text[i]))) return 0;
  }
  return 1;
}

// Returns a heap string that the caller frees, an empty one for null.
char* HTStr_escapeHtml(const char* text) {
  std::string out;
  for (const char* p = text ? text : ""; *p; ++p) {
    switch (*p) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += *p;
    }
  }
  char* copy = nullptr;
  return HTSACopy(&copy, out.c_str());
}

// Case counts, so a table whose comparison ignores case needs another hash. With buckets 0 the
// full 32-bit value is returned.
unsigned int HTStr_hash(const char* text, unsigned int buckets) {
  if (!text) return 0;
  uint32_t h = 2166136261u;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    h ^= *p;
    h *= 16777619u;
  }
  return buckets ? h % buckets : h;
}

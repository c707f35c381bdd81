// Templates with "*" wildcards: compile into fixed pieces, match without
// allocation, substitute into a replacement, and match addresses on octets.
#include "corvlib/template.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "corvlib/lthd.h"
#include "corvlib/memory.h"
#include "corvlib/pool.h"

namespace {

struct Range {
  size_t offset;
  size_t length;
};

}  // namespace

// The compiled form: the text as written and the fixed pieces between the
// wildcards. Piece 0 is the prefix and piece `stars` the suffix, so a
// template with n wildcards has n + 1 pieces (some possibly empty).
struct HTTemplate {
  char* pattern;  // points behind the pieces, in the same block
  size_t length;
  int stars;
  bool numeric;
  // Numeric templates: the dot-separated parts and whether the last one is a
  // lone "*" covering the remaining octets. More than four parts, or an empty
  // part, can never match an address.
  bool partsUsable;
  bool trailingStar;
  int parts;
  Range part[4];
  Range piece[];  // stars + 1 entries
};

namespace {

inline unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
inline bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool isAlnum(unsigned char c) { return isDigit(c) || (fold(c) >= 'a' && fold(c) <= 'z'); }

// Character comparisons of the modes. `at` is the index in the text; only
// the URL mode looks at it.
struct CaseEq {
  bool operator()(unsigned char p, unsigned char t, size_t) const { return p == t; }
};
struct NoCaseEq {
  bool operator()(unsigned char p, unsigned char t, size_t) const { return fold(p) == fold(t); }
};
struct UrlEq {
  size_t hostEnd;  // text indexes below this compare without case
  bool operator()(unsigned char p, unsigned char t, size_t at) const {
    return at < hostEnd ? fold(p) == fold(t) : p == t;
  }
};

// End of the "scheme://host" part of a URL text, 0 when it has none.
size_t urlHostEnd(const char* text, size_t n) {
  size_t i = 0;
  while (i < n && (isAlnum(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.')) ++i;
  if (i == 0 || i + 3 > n || memcmp(text + i, "://", 3) != 0) return 0;
  i += 3;
  while (i < n && text[i] != '/' && text[i] != '?' && text[i] != '#') ++i;
  return i;
}

template <class Eq>
bool equalAt(const char* p, size_t len, const char* text, size_t at, Eq eq) {
  for (size_t k = 0; k < len; ++k) {
    if (!eq(static_cast<unsigned char>(p[k]), static_cast<unsigned char>(text[at + k]), at + k)) return false;
  }
  return true;
}

inline bool equalAt(const char* p, size_t len, const char* text, size_t at, CaseEq) {
  return memcmp(p, text + at, len) == 0;
}

// First index in [from, limit) at which the piece occurs entirely inside
// [from, limit), or SIZE_MAX.
template <class Eq>
size_t findPiece(const char* p, size_t len, const char* text, size_t from, size_t limit, Eq eq) {
  if (len == 0) return from;
  if (limit - from < len) return SIZE_MAX;
  size_t last = limit - len;
  for (size_t at = from; at <= last; ++at) {
    if (equalAt(p, len, text, at, eq)) return at;
  }
  return SIZE_MAX;
}

size_t findPiece(const char* p, size_t len, const char* text, size_t from, size_t limit, CaseEq) {
  if (len == 0) return from;
  if (limit - from < len) return SIZE_MAX;
  const void* hit = memmem(text + from, limit - from, p, len);
  return hit ? static_cast<size_t>(static_cast<const char*>(hit) - text) : SIZE_MAX;
}

// The glob match. Fixed prefix and suffix are anchored; each inner piece
// is taken at its first occurrence after the previous one, which finds a
// match whenever there is one (an earlier occurrence never leaves less room
// for the pieces after it) and gives each wildcard its shortest text. Cost:
// one pass over the text per inner piece at most, no backtracking.
template <class Eq>
bool glob(const HTTemplate* t, const char* text, size_t n, Eq eq, HTTemplateSpan* spans, int max) {
  const char* p = t->pattern;
  const Range& first = t->piece[0];
  if (t->stars == 0) return n == first.length && equalAt(p, n, text, 0, eq);
  const Range& lastPiece = t->piece[t->stars];
  if (n < first.length + lastPiece.length) return false;
  if (!equalAt(p, first.length, text, 0, eq)) return false;
  size_t limit = n - lastPiece.length;
  if (!equalAt(p + lastPiece.offset, lastPiece.length, text, limit, eq)) return false;
  size_t pos = first.length;
  for (int i = 1; i < t->stars; ++i) {
    const Range& r = t->piece[i];
    size_t at = findPiece(p + r.offset, r.length, text, pos, limit, eq);
    if (at == SIZE_MAX) return false;
    if (i - 1 < max) spans[i - 1] = HTTemplateSpan{pos, at - pos};
    pos = at + r.length;
  }
  if (t->stars - 1 < max) spans[t->stars - 1] = HTTemplateSpan{pos, limit - pos};
  return true;
}

// A dotted IPv4 address in canonical form: its four octets as ranges.
bool splitAddress(const char* text, size_t n, Range octet[4]) {
  size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    size_t start = pos;
    unsigned value = 0;
    while (pos < n && isDigit(text[pos]) && pos - start < 3) value = value * 10 + (text[pos++] - '0');
    size_t len = pos - start;
    if (len == 0 || value > 255 || (len > 1 && text[start] == '0')) return false;
    octet[i] = Range{start, len};
    if (i < 3) {
      if (pos >= n || text[pos] != '.') return false;
      ++pos;
    }
  }
  return pos == n;
}

// Glob of one template part (no dots) against one octet, by the same
// anchored-ends, first-occurrence rule as glob().
bool partMatches(const char* p, size_t plen, const char* o, size_t olen) {
  size_t star = 0;
  while (star < plen && p[star] != '*') ++star;
  if (star == plen) return plen == olen && memcmp(p, o, olen) == 0;
  size_t lastStar = plen;
  while (p[lastStar - 1] != '*') --lastStar;
  size_t suffix = plen - lastStar;
  if (olen < star + suffix || memcmp(p, o, star) != 0 || memcmp(p + lastStar, o + olen - suffix, suffix) != 0)
    return false;
  size_t pos = star, limit = olen - suffix, i = star + 1;
  while (i < lastStar) {
    size_t j = i;
    while (p[j] != '*') ++j;
    size_t at = findPiece(p + i, j - i, o, pos, limit, CaseEq{});
    if (at == SIZE_MAX) return false;
    pos = at + (j - i);
    i = j + 1;
  }
  return true;
}

bool octetsMatch(const HTTemplate* t, const char* text, size_t n) {
  if (!t->partsUsable) return false;
  Range octet[4];
  if (!splitAddress(text, n, octet)) return false;
  int fixed = t->trailingStar ? t->parts - 1 : t->parts;
  if (!t->trailingStar && t->parts != 4) return false;
  for (int i = 0; i < fixed; ++i) {
    if (!partMatches(t->pattern + t->part[i].offset, t->part[i].length, text + octet[i].offset, octet[i].length))
      return false;
  }
  return true;
}

// Runs the match of a mode; spans as in HTTemplate_spans.
bool matchMode(const HTTemplate* t, const char* text, int mode, HTTemplateSpan* spans, int max) {
  if (!t || !text) return false;
  size_t n = strlen(text);
  switch (mode) {
    case HT_MATCH_NOCASE: return glob(t, text, n, NoCaseEq{}, spans, max);
    case HT_MATCH_URL: return glob(t, text, n, UrlEq{urlHostEnd(text, n)}, spans, max);
    case HT_MATCH_ADDRESS:
      if (t->numeric && !octetsMatch(t, text, n)) return false;
      // After the octet test the glob over the canonical address always
      // succeeds; it gives the spans.
      return glob(t, text, n, NoCaseEq{}, spans, max);
    default: return glob(t, text, n, CaseEq{}, spans, max);
  }
}

// Spans on the stack for the common case, on the heap for many wildcards.
class SpanBuffer {
 public:
  explicit SpanBuffer(int count) : data_(local_) {
    if (count > kLocal) {
      data_ = static_cast<HTTemplateSpan*>(
          HTMemory_malloc(sizeof(HTTemplateSpan) * count, "corvlib/template", "SpanBuffer", __LINE__));
    }
  }
  ~SpanBuffer() {
    if (data_ != local_) free(data_);
  }
  SpanBuffer(const SpanBuffer&) = delete;
  SpanBuffer& operator=(const SpanBuffer&) = delete;
  HTTemplateSpan* data() { return data_; }

 private:
  static constexpr int kLocal = 16;
  HTTemplateSpan local_[kLocal];
  HTTemplateSpan* data_;
};

// Writes the substitution of the matched text into out, at most cap bytes
// (out may be NULL when cap is 0), and returns the length of the whole
// result.
size_t build(const HTTemplate* repl, const char* text, const HTTemplateSpan* spans, int count, char* out, size_t cap) {
  size_t len = 0;
  auto put = [&](const char* s, size_t k) {
    if (len < cap) memcpy(out + len, s, k < cap - len ? k : cap - len);
    len += k;
  };
  for (int i = 0; i <= repl->stars; ++i) {
    const Range& r = repl->piece[i];
    put(repl->pattern + r.offset, r.length);
    if (i < repl->stars && i < count) put(text + spans[i].offset, spans[i].length);
  }
  return len;
}

// Matches, then writes the result (the substitution, or the text itself
// without a replacement) through `sink(length, writer)`, where writer(out,
// cap) fills out with at most cap bytes. Returns the result length, or -1.
template <class Sink>
long substitute(const HTTemplate* t, const HTTemplate* repl, const char* text, int mode, Sink sink) {
  if (!t || !text) return -1;
  SpanBuffer spans(t->stars);
  if (!matchMode(t, text, mode, spans.data(), t->stars)) return -1;
  size_t len;
  if (!repl) {
    len = strlen(text);
    sink(len, [&](char* out, size_t cap) { memcpy(out, text, len < cap ? len : cap); });
  } else {
    len = build(repl, text, spans.data(), t->stars, nullptr, 0);
    sink(len, [&](char* out, size_t cap) { build(repl, text, spans.data(), t->stars, out, cap); });
  }
  return static_cast<long>(len);
}

}  // namespace

HTTemplate* HTTemplate_compile(const char* text) {
  if (!text) return nullptr;
  size_t n = strlen(text);
  int stars = 0;
  bool numeric = true, digitOrDot = false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = text[i];
    if (c == '*') ++stars;
    if (isDigit(c) || c == '.')
      digitOrDot = true;
    else if (c != '*')
      numeric = false;
  }
  size_t head = sizeof(HTTemplate) + sizeof(Range) * (stars + 1);
  auto* t = static_cast<HTTemplate*>(HTMemory_malloc(head + n + 1, "corvlib/template", "HTTemplate_compile", __LINE__));
  t->pattern = reinterpret_cast<char*>(t) + head;
  memcpy(t->pattern, text, n + 1);
  t->length = n;
  t->stars = stars;
  size_t start = 0;
  int k = 0;
  for (size_t i = 0; i <= n; ++i) {
    if (i == n || text[i] == '*') {
      t->piece[k++] = Range{start, i - start};
      start = i + 1;
    }
  }
  t->numeric = numeric && digitOrDot;
  t->partsUsable = false;
  t->trailingStar = false;
  t->parts = 0;
  if (t->numeric) {
    bool usable = true;
    size_t s = 0;
    for (size_t i = 0; i <= n && usable; ++i) {
      if (i == n || text[i] == '.') {
        if (i == s || t->parts == 4)
          usable = false;
        else
          t->part[t->parts++] = Range{s, i - s};
        s = i + 1;
      }
    }
    if (usable) {
      const Range& last = t->part[t->parts - 1];
      t->trailingStar = last.length == 1 && text[last.offset] == '*';
      usable = t->trailingStar || t->parts == 4;
    }
    t->partsUsable = usable;
  }
  return t;
}

void HTTemplate_free(HTTemplate* t) { free(t); }

const char* HTTemplate_pattern(const HTTemplate* t) { return t ? t->pattern : ""; }

char* HTTemplate_text(const HTTemplate* t) {
  if (!t) return nullptr;
  auto* copy = static_cast<char*>(HTMemory_malloc(t->length + 1, "corvlib/template", "HTTemplate_text", __LINE__));
  memcpy(copy, t->pattern, t->length + 1);
  return copy;
}

size_t HTTemplate_prefixLength(const HTTemplate* t) { return t ? t->piece[0].length : 0; }

int HTTemplate_wildcards(const HTTemplate* t) { return t ? t->stars : 0; }

int HTTemplate_isPrefix(const HTTemplate* t) {
  if (!t || t->stars == 0) return 0;
  return t->piece[0].length + t->stars == t->length ? 1 : 0;
}

int HTTemplate_isNumeric(const HTTemplate* t) { return t && t->numeric ? 1 : 0; }

const char* HTTemplate_match(const HTTemplate* t, const HTTemplate* replacement, const char* text, int mode,
                             LTHD* lthd) {
  if (replacement) return HTTemplate_apply(t, replacement, text, mode, lthd);
  return matchMode(t, text, mode, nullptr, 0) ? text : nullptr;
}

const char* HTTemplate_matchUrl(const HTTemplate* t, const HTTemplate* replacement, const char* text, LTHD* lthd) {
  return HTTemplate_match(t, replacement, text, HT_MATCH_URL, lthd);
}

char* HTTemplate_apply(const HTTemplate* t, const HTTemplate* replacement, const char* text, int mode, LTHD* lthd) {
  char* result = nullptr;
  substitute(t, replacement, text, mode, [&](size_t len, auto write) {
    result = static_cast<char*>(HTPool_alloc(len + 1, lthd));
    write(result, len);
    result[len] = '\0';
  });
  return result;
}

long HTTemplate_substitute(const HTTemplate* t, const HTTemplate* replacement, const char* text, int mode, char* buf,
                           size_t size) {
  return substitute(t, replacement, text, mode, [&](size_t len, auto write) {
    if (size == 0 || !buf) return;
    size_t k = len < size - 1 ? len : size - 1;
    write(buf, k);
    buf[k] = '\0';
  });
}

int HTTemplate_spans(const HTTemplate* t, const char* text, int mode, HTTemplateSpan* spans, int n) {
  if (!spans || n < 0) n = 0;
  return matchMode(t, text, mode, spans, n) ? t->stars : -1;
}

HTAddrMatch HTTemplate_matchAddress(const HTTemplate* t, const char* text) {
  return matchMode(t, text, HT_MATCH_ADDRESS, nullptr, 0) ? HT_ADDR_MATCH : HT_ADDR_NO_MATCH;
}

HTAddrMatch HTTemplate_matchPeer(const HTTemplate* t, const char* address, const char* hostName) {
  if (!t) return HT_ADDR_NO_MATCH;
  if (HTTemplate_matchAddress(t, address) == HT_ADDR_MATCH) return HT_ADDR_MATCH;
  if (!t->numeric && HTTemplate_matchAddress(t, hostName) == HT_ADDR_MATCH) return HT_ADDR_MATCH;
  return HT_ADDR_NO_MATCH;
}

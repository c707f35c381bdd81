// The request side of byte ranges: Range items into the request's range
// list, and the Content-Range of a request body.
#include <stdint.h>
#include <string.h>

#include <charconv>
#include <new>
#include <string_view>

#include "corvlib/htstring.h"
#include "corvlib/libconfig.h"
#include "corvlib/lthd.h"
#include "corvlib/pool.h"
#include "server/streams/range.h"
#include "server/utils/sthd.h"

namespace {

// A run of decimal digits at the start of s into *value (no sign, overflow
// refused); the number of characters used, 0 when there is no number.
size_t digits(std::string_view s, int64_t* value) {
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  if (n == 0) return 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + n, *value);
  if (ec != std::errc{} || end != s.data() + n) return 0;
  return n;
}

std::string_view trimmed(const char* text) {
  std::string_view s(text);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

HTRangeList* listOf(LTHD* lthd) {
  STHD* s = HTSthd(lthd);
  return s ? static_cast<HTRangeList*>(s->rq.ranges) : nullptr;
}

// A valid range far into a large document: the response is not cached
// (the limit is in kilobytes; an open range counts from two thirds of it).
void markLargeDocument(int kind, int64_t first, int64_t last, LTHD* lthd) {
  if (!lthd || lthd->HTRangeLargeDoc || !lthd->runtimeConfig) return;
  int64_t limit = lthd->runtimeConfig->largeDocumentLimit;
  if (limit <= 0) return;
  if ((kind != HT_RANGE_FROM && last / 1024 > limit) || (kind == HT_RANGE_FROM && first / 1024 > 2 * limit / 3)) {
    lthd->HTRangeLargeDoc = 1;
  }
}

int parseItem(const char* item, int64_t* first, int64_t* last, int* kind) {
  if (!item) return 0;
  std::string_view s = trimmed(item);
  if (s.size() >= 6 && strncasecomp(s.data(), "bytes=", 6) == 0) {
    s.remove_prefix(6);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  }
  int64_t a = 0;
  int64_t b = 0;
  if (!s.empty() && s.front() == '-') {
    size_t n = digits(s.substr(1), &b);
    if (n == 0 || n + 1 != s.size() || b == 0) return 0;
    if (kind) *kind = HT_RANGE_SUFFIX;
    if (first) *first = 0;
    if (last) *last = b;
    return 1;
  }
  size_t n = digits(s, &a);
  if (n == 0 || n >= s.size() || s[n] != '-') return 0;
  std::string_view rest = s.substr(n + 1);
  if (rest.empty()) {
    if (kind) *kind = HT_RANGE_FROM;
    if (first) *first = a;
    if (last) *last = -1;
    return 1;
  }
  size_t m = digits(rest, &b);
  if (m == 0 || m != rest.size() || b < a) return 0;
  if (kind) *kind = HT_RANGE_SPAN;
  if (first) *first = a;
  if (last) *last = b;
  return 1;
}

}  // namespace

int HTRange_parse(const char* item, int64_t* first, int64_t* last, int* kind, LTHD* lthd) {
  int k = 0;
  int64_t a = 0;
  int64_t b = 0;
  if (!parseItem(item, &a, &b, &k)) return 0;
  if (kind) *kind = k;
  if (first) *first = a;
  if (last) *last = b;
  markLargeDocument(k, a, b, lthd);
  return 1;
}

void HTRange_add(int64_t first, int64_t last, int kind, LTHD* lthd) {
  HTRange_newList(lthd);
  HTRangeList* list = listOf(lthd);
  if (!list) return;
  auto* r = static_cast<HTRange*>(HTPool_calloc(1, sizeof(HTRange), lthd));
  r->kind = kind;
  r->first = first;
  r->last = last;
  if (list->tail) {
    list->tail->next = r;
  } else {
    list->head = r;
  }
  list->tail = r;
  ++list->count;
}

void HTRange_newList(LTHD* lthd) {
  STHD* s = HTSthd(lthd);
  if (!s || s->rq.ranges) return;
  s->rq.ranges = HTPool_calloc(1, sizeof(HTRangeList), lthd);
}

void HTRange_done(LTHD*) {}

HTContentRange* HTRange_parseContentRange(const char* value, LTHD* lthd) {
  if (!value) return nullptr;
  auto* cr = new (HTPool_alloc(sizeof(HTContentRange), lthd)) HTContentRange{};
  std::string_view s = trimmed(value);
  if (s.size() < 6 || strncasecomp(s.data(), "bytes", 5) != 0 || (s[5] != ' ' && s[5] != '\t')) {
    return cr;
  }
  s.remove_prefix(6);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  cr->first = cr->last = 0;
  size_t n = digits(s, &cr->first);
  if (n == 0 || n >= s.size() || s[n] != '-') return cr;
  s.remove_prefix(n + 1);
  n = digits(s, &cr->last);
  if (n == 0 || n >= s.size() || s[n] != '/') return cr;
  s.remove_prefix(n + 1);
  if (s == "*") {
    cr->total = -1;
  } else if (digits(s, &cr->total) != s.size() || s.empty()) {
    return cr;
  }
  if (cr->first > cr->last || (cr->total >= 0 && cr->last >= cr->total)) return cr;
  // A span is last - first + 1 bytes: a last byte at the largest offset
  // describes no byte a file can hold, and its span would not fit.
  if (cr->last == INT64_MAX) return cr;
  cr->invalid = 0;
  return cr;
}

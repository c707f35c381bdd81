// Byte ranges of a request: the Range items the client asked for (the
// request's range list in STHD) and the Content-Range of a request body.
// Range lists are made only while caching is on; records are request-pool
// memory.
#pragma once
#include <stdint.h>

#include "corvlib/request.h"  // HTContentRange

struct LTHD;

// Kinds of a byte range.
enum HTRangeKind {
  HT_RANGE_SPAN = 1,           // first-last
  HT_RANGE_FROM = 2,           // first-
  HT_RANGE_SUFFIX = 3,         // -suffix (the last `last` bytes)
  HT_RANGE_UNSATISFIABLE = 4,  // beyond the end of the body (HTRange_resolve)
};

// Results of HTRange_resolve.
enum HTRangeResolution {
  HT_RANGES_ONE = 0,        // one range
  HT_RANGES_ORDERED = 1,    // several, in body order, apart from each other
  HT_RANGES_UNORDERED = 2,  // several, out of body order or overlapping
  HT_RANGES_NONE_FITS = 4,  // no range can be satisfied
  HT_RANGES_EMPTY = 5,      // no range at all, or more than the stream serves
};

// The most ranges one response serves as parts; a request for more gets
// the whole body.
constexpr int kHTRangeMaxParts = 64;

struct HTRange {
  HTRange* next;
  int kind;
  int64_t first;  // 0 for a suffix range
  int64_t last;   // -1 for a range to the end; the suffix length for a suffix range
};

// The request's range list (STHD ranges).
struct HTRangeList {
  HTRange* head;
  HTRange* tail;
  int count;
};

// Creates the request's empty range list in STHD (before the first valid
// range is added); an existing list is kept.
void HTRange_newList(LTHD* lthd);
// Parses one item of a Range value ("bytes=0-99" for the first item, "0-99",
// "500-" or "-200" for the others): non-zero when the item is a valid byte
// range, with its bounds and kind stored; zero ends the caller's walk. A
// valid range beyond the large-document limit of the runtime settings
// marks the request (HTRangeLargeDoc), so that its response is not cached.
int HTRange_parse(const char* item, int64_t* first, int64_t* last, int* kind, LTHD* lthd);
// Appends one range to the request's list (made when missing).
void HTRange_add(int64_t first, int64_t last, int kind, LTHD* lthd);
// Ends range parsing after an invalid item.
void HTRange_done(LTHD* lthd);
// Parses a Content-Range value of a request: a record (invalid 0 when the
// value is a valid "bytes first-last/total" with first <= last < total, or
// total "*"), NULL for a NULL value.
HTContentRange* HTRange_parseContentRange(const char* value, LTHD* lthd);

// Resolves the request's range list against a body of `length` bytes, in
// place: every range becomes a span within the body (or is dropped when it
// cannot be satisfied); with `merge`, ranges that overlap or touch are
// joined. An HTRangeResolution.
int HTRange_resolve(int64_t length, int merge, LTHD* lthd);
// The same on a given list: the resolved list (pool nodes) goes to *out,
// the input is left as it is.
int HTRange_resolveList(const HTRange* in, int64_t length, int merge, HTRange** out, LTHD* lthd);

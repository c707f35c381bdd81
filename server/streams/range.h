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
  HT_RANGE_SPAN = 1,    // first-last
  HT_RANGE_FROM = 2,    // first-
  HT_RANGE_SUFFIX = 3,  // -suffix (the last `last` bytes)
};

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
// range, with its kind and bounds stored; zero ends the caller's walk.
int HTRange_parse(const char* item, int* kind, int64_t* first, int64_t* last, LTHD* lthd);
// Appends one range to the request's list (made when missing).
void HTRange_add(int kind, int64_t first, int64_t last, LTHD* lthd);
// Ends range parsing after an invalid item.
void HTRange_done(LTHD* lthd);
// Parses a Content-Range value of a request: a record (invalid 0 when the
// value is a valid "bytes first-last/total" with first <= last < total, or
// total "*"), NULL for a NULL value.
HTContentRange* HTRange_parseContentRange(const char* value, LTHD* lthd);

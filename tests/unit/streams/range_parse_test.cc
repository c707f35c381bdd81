// The byte-range parsers: Range items and Content-Range values.
#include <gtest/gtest.h>
#include <stdint.h>

#include "corvlib/lthd.h"
#include "corvlib/pool.h"
#include "server/streams/range.h"

namespace {

// The kind tells how to read the two numbers. " 200- " is open-ended and sets last to -1; "-5" is
// a suffix whose length is put in last, with first at 0. The item of twenty nines is refused
// because it exceeds a signed 64-bit number.
TEST(RangeParse, Items) {
  struct Case {
    const char* item;
    int valid, kind;
    int64_t first, last;
  } cases[] = {
      {"bytes=0-99", 1, HT_RANGE_SPAN, 0, 99},
      {" 200- ", 1, HT_RANGE_FROM, 200, -1},
      {"-5", 1, HT_RANGE_SUFFIX, 0, 5},
      {"BYTES= 7-7", 1, HT_RANGE_SPAN, 7, 7},
      {"9-3", 0, 0, 0, 0},
      {"-0", 0, 0, 0, 0},
      {"-", 0, 0, 0, 0},
      {"x-1", 0, 0, 0, 0},
      {"1-2-3", 0, 0, 0, 0},
      {"99999999999999999999-", 0, 0, 0, 0},
      {"items=1-2", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    int kind = 0;
    int64_t first = 0, last = 0;
    ASSERT_EQ(HTRange_parse(c.item, &first, &last, &kind, nullptr) != 0, c.valid != 0);
    // A refused item has no meaningful outputs, so the zeros in those rows are never compared.
    if (!c.valid) continue;
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(last, c.last);
  }
}

// last must be below total, so 0-100/100 is invalid, and "*" gives a total of -1. The length is
// last - first + 1: ending at 9223372036854775806 it just fits.
TEST(RangeParse, ContentRange) {
  LTHD t{};
  struct Case {
    const char* value;
    int invalid;
    int64_t first, last, total;
  } cases[] = {
      {"bytes 0-9/100", 0, 0, 9, 100},
      {"bytes 5-5/*", 0, 5, 5, -1},
      {"bytes 9-0/100", 1, 0, 0, 0},
      {"bytes 0-100/100", 1, 0, 0, 0},
      {"bytes=0-9/100", 1, 0, 0, 0},
      {"bytes 0-9", 1, 0, 0, 0},
      {"bytes 0-9/", 1, 0, 0, 0},
      {"", 1, 0, 0, 0},
      // The span of the last would not fit in a signed 64-bit count.
      {"bytes 0-9223372036854775807/*", 1, 0, 0, 0},
      {"bytes 0-9223372036854775808/*", 1, 0, 0, 0},
      {"bytes 0-9223372036854775806/*", 0, 0, 9223372036854775806, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    HTContentRange* cr = HTRange_parseContentRange(c.value, &t);
    // Malformed text still yields an object, with invalid set; only a null value yields null.
    ASSERT_NE(cr, nullptr);
    EXPECT_EQ(cr->invalid, c.invalid);
    if (c.invalid) continue;
    EXPECT_EQ(cr->first, c.first);
    EXPECT_EQ(cr->last, c.last);
    EXPECT_EQ(cr->total, c.total);
  }
  EXPECT_EQ(HTRange_parseContentRange(nullptr, &t), nullptr);
  // The results are not freed one by one; the pool goes once, after their last use.
  HTPool_destroy(&t);
}

}  // namespace

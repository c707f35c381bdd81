// Request pool and HTList.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "corvlib/pool.h"

namespace {

TEST(Pool, AlignsAndReleasesEveryRequest) {
  LTHD t{};
  for (int round = 0; round < 3; ++round) {
    for (size_t n : {1u, 7u, 16u, 33u, 5000u, 100000u}) {
      void* p = HTPool_alloc(n, &t);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
      memset(p, 0xAB, n);  // the whole block is usable (ASan checks)
    }
    char* s = HTPool_concat(&t, "a", "bc", "", "def", nullptr);
    EXPECT_STREQ(s, "abcdef");
    EXPECT_STREQ(HTPool_strndup("hello", 3, &t), "hel");
    EXPECT_EQ(HTPool_strdup(nullptr, &t), nullptr);
    auto* z = static_cast<unsigned char*>(HTPool_calloc(10, 10, &t));
    for (int i = 0; i < 100; ++i) ASSERT_EQ(z[i], 0);
    EXPECT_GT(HTPool_used(&t), 100000u);
    HTPool_release(&t);
    EXPECT_EQ(HTPool_used(&t), 0u);
  }
  HTPool_destroy(&t);
}

// A large block (a reply's socket buffer) comes back in the next request
// from the chunk the last one released, whole and apart from the request's
// other blocks; a larger one than the spare still gets room of its own.
TEST(Pool, TheNextRequestReusesALargeBlock) {
  LTHD t{};
  constexpr size_t kLarge = 16 * 1024;
  auto* first = static_cast<unsigned char*>(HTPool_alloc(kLarge, &t));
  memset(first, 1, kLarge);
  HTPool_release(&t);
  for (int request = 0; request < 3; ++request) {
    auto* small = static_cast<unsigned char*>(HTPool_alloc(100, &t));
    auto* large = static_cast<unsigned char*>(HTPool_alloc(kLarge, &t));
    EXPECT_EQ(large, first) << request;
    auto* other = static_cast<unsigned char*>(HTPool_alloc(kLarge, &t));  // the spare is in use
    EXPECT_NE(other, first);
    auto* bigger = static_cast<unsigned char*>(HTPool_alloc(40000, &t));
    memset(small, 2, 100);
    memset(large, 3, kLarge);
    memset(other, 4, kLarge);
    memset(bigger, 5, 40000);
    EXPECT_EQ(small[99], 2);
    EXPECT_EQ(large[0], 3);
    EXPECT_EQ(large[kLarge - 1], 3);
    EXPECT_EQ(other[0], 4);
    HTPool_release(&t);
    EXPECT_EQ(HTPool_used(&t), 0u);
    // The largest released chunk is kept: the next request's 16 KB block
    // comes from it.
    auto* again = static_cast<unsigned char*>(HTPool_alloc(kLarge, &t));
    EXPECT_EQ(again, bigger);
    first = again;
    HTPool_release(&t);
  }
  HTPool_destroy(&t);
}

TEST(List, OrderInsertRemoveAndFind) {
  HTList* l = HTList_new();
  char a[] = "Content-Type: text/html", b[] = "W/\"x\"", c[] = "third";
  HTList* tail = HTList_append(l, a);
  tail = HTList_addObject(tail, b);  // on the last node: appends
  HTList_append(l, c);
  EXPECT_EQ(HTList_length(l), 3);
  EXPECT_EQ(HTList_slot(l, 1), b);
  EXPECT_EQ(HTList_slot(l, 3), nullptr);
  EXPECT_EQ(HTList_findString(l, "content-type:", 0), a);  // prefix, any case
  EXPECT_EQ(HTList_findString(l, "w/\"x\"", 1), nullptr);  // exact
  EXPECT_EQ(HTList_findString(l, "W/\"x\"", 1), b);
  char front[] = "front";
  HTList_addObject(l, front);
  EXPECT_EQ(HTList_slot(l, 0), front);
  char mid[] = "mid";
  HTList_insertBefore(l, c, mid);
  EXPECT_EQ(HTList_slot(l, 3), mid);
  EXPECT_EQ(HTList_removeIf(
                l,
                [](const void* o, const void* arg) {
                  return strcmp(static_cast<const char*>(o), static_cast<const char*>(arg)) == 0 ? 1 : 0;
                },
                "mid"),
            1);
  EXPECT_EQ(HTList_pop(l), front);
  EXPECT_TRUE(HTList_remove(l, b));
  EXPECT_FALSE(HTList_remove(l, b));
  // A walk sees what is appended during it.
  int seen = 0;
  HTList* cur = l;
  char late[] = "late";
  while (void* o = HTList_nextObject(&cur)) {
    if (o == c) HTList_append(l, late);
    ++seen;
  }
  EXPECT_EQ(seen, 3);
  HTList_delete(l);
}

}  // namespace

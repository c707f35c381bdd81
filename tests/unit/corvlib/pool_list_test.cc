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

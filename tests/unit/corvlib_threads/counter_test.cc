// Thread-safe counters and running averages.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "corvlib/counter.h"

namespace {

TEST(Counter, ConcurrentUpdatesLoseNothing) {
  HTCounter* c = HTCounter_create(1);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(HTCounter_kind(c), 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([c] {
      for (int i = 0; i < 20000; ++i) {
        HTCounter_inc(c);
        HTCounter_add(c, 3);
        HTCounter_dec(c);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(HTCounter_get(c), 8L * 20000 * 3);
  // Updates give the value they made; set gives the one it replaced.
  EXPECT_EQ(HTCounter_set(c, 5), 8L * 20000 * 3);
  EXPECT_EQ(HTCounter_add(c, 10), 15);
  EXPECT_EQ(HTCounter_dec(c), 14);
  HTCounter_free(c);
  // A missing counter is harmless.
  EXPECT_EQ(HTCounter_inc(nullptr), 0);
  EXPECT_EQ(HTCounter_get(nullptr), 0);
  HTCounter_free(nullptr);
}

TEST(Average, MeanOfTheLastSamples) {
  struct Case {
    int samples;
    long init;
    std::vector<long> added;
    long want;
  } cases[] = {
      {8, 0, {}, 0},  // empty: the initial value
      {8, 42, {}, 42},
      {8, 0, {10}, 10},                            // partial window: mean so far
      {8, 0, {1, 2}, 1},                           // truncated
      {8, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 6},  // last eight: 3..10 -> 52/8
      {1, 7, {5, 9}, 9},
      {3, 0, {-4, -5, 0, -6}, -3},  // -11/3, toward zero
  };
  for (const Case& c : cases) {
    HTAverage* a = HTAverage_create(1, c.samples, c.init);
    ASSERT_NE(a, nullptr);
    long last = HTAverage_get(a);
    for (long s : c.added) last = HTAverage_add(a, s);
    EXPECT_EQ(last, c.want) << c.samples << " samples, " << c.added.size() << " added";
    EXPECT_EQ(HTAverage_get(a), c.want);
    HTAverage_free(a);
  }
  EXPECT_EQ(HTAverage_create(1, 0, 0), nullptr);
  EXPECT_EQ(HTAverage_add(nullptr, 3), 0);
}

}  // namespace

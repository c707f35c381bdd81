// Arenas: alignment, chunk growth and reuse, the per-thread arena.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <set>
#include <thread>

#include "server/runtime/arena.h"

namespace {

int chunkCount(const Arena* a) {
  int n = 0;
  for (const ArenaChunk* c = a->first; c; c = c->next) ++n;
  return n;
}

TEST(Arena, AllocationsAreAlignedDistinctAndUsable) {
  Arena* a = arenaNew(0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->first, nullptr);
  std::set<uintptr_t> seen;
  for (size_t size : {0, 1, 3, 4, 8, 15, 16, 17, 33, 100}) {
    auto* p = static_cast<char*>(arenaAlloc(a, size));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % ARENA_ALIGN, 0u) << size;
    EXPECT_TRUE(seen.insert(reinterpret_cast<uintptr_t>(p)).second) << size;
    memset(p, 0x5A, size);
  }
  EXPECT_EQ(chunkCount(a), 1);
  EXPECT_EQ(a->first->size, static_cast<size_t>(ARENA_MIN_CHUNK));
  // 8 bytes take one aligned slot.
  size_t before = a->first->free;
  arenaAlloc(a, 8);
  EXPECT_EQ(before - a->first->free, static_cast<size_t>(ARENA_ALIGN));
  arenaFree(a);
}

TEST(Arena, GrowsByChunksAndReusesThemAfterReset) {
  Arena* a = arenaNew(10);
  ASSERT_EQ(chunkCount(a), 1);
  EXPECT_EQ(a->first->size, static_cast<size_t>(ARENA_MIN_CHUNK));
  ArenaChunk* first = a->first;
  void* p1 = arenaAlloc(a, 400000);
  EXPECT_EQ(p1, first->start);
  arenaAlloc(a, 200000);  // no room left in the first chunk
  EXPECT_EQ(chunkCount(a), 2);
  ArenaChunk* second = a->first;
  EXPECT_NE(second, first);

  // A request above the minimum gets a chunk of its own (rounded) size,
  // put first.
  void* big = arenaAlloc(a, 700001);
  EXPECT_EQ(chunkCount(a), 3);
  EXPECT_EQ(a->first->size, 700016u);
  EXPECT_EQ(big, a->first->start);
  memset(big, 1, 700001);
  // The newest chunk is full; an older one with room serves.
  auto* small = static_cast<char*>(arenaAlloc(a, 1000));
  EXPECT_TRUE(small >= second->start && small < second->start + second->size);

  arenaReset(a);
  EXPECT_EQ(chunkCount(a), 3);
  for (ArenaChunk* c = a->first; c; c = c->next) EXPECT_EQ(c->free, c->size);
  EXPECT_EQ(arenaAlloc(a, 700000), a->first->start);  // reused, not grown
  EXPECT_EQ(chunkCount(a), 3);
  arenaFree(a);
  arenaFree(nullptr);
}

TEST(Arena, AbsurdSizesGiveNull) {
  Arena* a = arenaNew(0);
  EXPECT_EQ(arenaAlloc(a, SIZE_MAX), nullptr);
  EXPECT_EQ(arenaAllocArray(a, SIZE_MAX / 2, 3), nullptr);
  EXPECT_EQ(arenaChunkNew(SIZE_MAX - 8), nullptr);
  void* p = arenaAllocArray(a, 10, 24);
  ASSERT_NE(p, nullptr);
  memset(p, 0, 240);
  EXPECT_EQ(arenaAlloc(nullptr, 8), nullptr);
  arenaFree(a);
}

TEST(Arena, OnePerThread) {
  Arena* mine = arenaForThread();
  EXPECT_EQ(arenaForThread(), mine);
  Arena* theirs = nullptr;
  std::thread([&] {
    theirs = arenaForThread();
    void* p = arenaThreadAlloc(64);
    EXPECT_NE(p, nullptr);
    arenaThreadReset();
    EXPECT_EQ(arenaThreadAlloc(64), p);
  }).join();  // its arena is freed with it (a leak would show under ASan)
  EXPECT_NE(theirs, mine);
}

}  // namespace

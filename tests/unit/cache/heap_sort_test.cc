// The chunk heap and the keyed list sort.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <vector>

#include "server/cache/chunk_heap.h"
#include "server/cache/list_sort.h"
#include "server/cache/store_messages.h"

namespace {

TEST(ChunkHeap, RecordsPerChunk) {
  struct Row {
    size_t size, rounded, count;
  };
  const Row rows[] = {{32, 32, 256}, {100, 104, 78}, {1, 8, 1024}, {8192, 8192, 1}, {9000, 9000, 1}};
  for (const Row& r : rows) {
    size_t rounded = 0, count = 0;
    HTCHeap_Calculate(r.size, 8192, &rounded, &count);
    EXPECT_EQ(rounded, r.rounded) << r.size;
    EXPECT_EQ(count, r.count) << r.size;
  }
}

TEST(ChunkHeap, AlignedBlocksComeFromRegions) {
  HTCHeap heap;
  HTCHeap_Init(&heap, 8192);
  std::vector<unsigned char*> blocks;
  for (int i = 0; i < 9; ++i) {
    auto* b = static_cast<unsigned char*>(HTCHeap_BlockAllocate(&heap));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 4096, 0u) << i;
    for (int k = 0; k < 8192; ++k) ASSERT_EQ(b[k], 0) << i;  // zero-filled
    memset(b, 0xFF, 8192);
    blocks.push_back(b);
  }
  // The first eight fill one 64 KB region in order; the ninth opens another.
  for (int i = 1; i < 8; ++i) EXPECT_EQ(blocks[i], blocks[0] + i * 8192) << i;
  EXPECT_TRUE(blocks[8] < blocks[0] || blocks[8] >= blocks[0] + 65536);

  // Records of any size, and everything freed at once (the sanitizer build
  // reports anything left behind); the heap can then be used again.
  for (int i = 0; i < 2000; ++i) ASSERT_NE(HTCHeap_Allocate(&heap, 40, 3), nullptr);
  HTCHeap_Destroy(&heap);
  HTCHeap_Init(&heap, 0);
  EXPECT_EQ(HTCHeap_BlockAllocate(&heap), nullptr);
  EXPECT_NE(HTCHeap_Allocate(&heap, 8, 1), nullptr);
  HTCHeap_Destroy(&heap);
}

TEST(ListSort, SortsStablyByTheBigEndianKey) {
  for (uint32_t keySize : {4u, 6u}) {
    HTCLsortHandle* handle = nullptr;
    int e = -1;
    HTCLsort_Create(keySize, &handle, &e);
    ASSERT_EQ(e, 0);
    std::mt19937 random(keySize);
    for (int round = 0; round < 3; ++round) {
      const uint32_t n = 5000;
      HTCLsortInstance* sort = nullptr;
      HTCLsort_NewSort(handle, n, &sort, &e);
      ASSERT_EQ(e, 0);
      // Keys from a small range so that many are equal; the user pointer
      // records the order of insertion.
      std::vector<std::pair<uint64_t, uintptr_t>> expected;
      for (uint32_t i = 0; i < n; ++i) {
        HTCLsortElement* el = HTCLsort_Take(sort);
        ASSERT_NE(el, nullptr);
        uint64_t key = random() % 700;
        if (i % 3 == 0) key <<= (8 * (keySize - 2));  // use the high bytes too
        for (uint32_t b = 0; b < keySize; ++b)
          HTCLsort_Key(el)[b] = static_cast<unsigned char>(key >> (8 * (keySize - 1 - b)));
        el->user = reinterpret_cast<void*>(static_cast<uintptr_t>(i));
        HTCLsort_Push(sort, el);
        expected.emplace_back(key, i);
      }
      EXPECT_EQ(HTCLsort_Take(sort), nullptr);  // all reserved elements are used
      // Pushing at the front makes the list order the reverse of insertion.
      std::reverse(expected.begin(), expected.end());
      std::stable_sort(expected.begin(), expected.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      HTCLsort_SortElements(sort);
      for (const auto& want : expected) {
        HTCLsortElement* el = HTCLsort_Pop(sort);
        ASSERT_NE(el, nullptr);
        ASSERT_EQ(reinterpret_cast<uintptr_t>(el->user), want.second);
      }
      EXPECT_EQ(HTCLsort_Pop(sort), nullptr);
      HTCLsort_EndSort(&sort);
      EXPECT_EQ(sort, nullptr);
    }
    HTCLsort_Destroy(&handle);
    EXPECT_EQ(handle, nullptr);
  }
}

TEST(ListSort, LowBytesMatterLeast) {
  HTCLsortHandle* handle = nullptr;
  int e = -1;
  HTCLsort_Create(4, &handle, &e);
  HTCLsortInstance* sort = nullptr;
  HTCLsort_NewSort(handle, 2, &sort, &e);
  const unsigned char a[4] = {0x00, 0x00, 0x01, 0x00};
  const unsigned char b[4] = {0x00, 0x00, 0x00, 0xFF};
  for (const unsigned char* key : {a, b}) {
    HTCLsortElement* el = HTCLsort_Take(sort);
    memcpy(HTCLsort_Key(el), key, 4);
    el->user = const_cast<unsigned char*>(key);
    HTCLsort_Push(sort, el);
  }
  HTCLsort_SortElements(sort);
  EXPECT_EQ(HTCLsort_Pop(sort)->user, b);
  EXPECT_EQ(HTCLsort_Pop(sort)->user, a);
  HTCLsort_EndSort(&sort);
  HTCLsort_Destroy(&handle);
}

}  // namespace

// The file and variant hash over headers kept by a memory-only header
// cache: key matches confirmed by the header, newest entry first, removal
// by location, files and variants in one bucket.
#include <gtest/gtest.h>
#include <string.h>

#include "server/cache/block_cache.h"
#include "server/cache/device_format.h"
#include "server/cache/file_hash.h"
#include "server/cache/header_cache.h"
#include "server/cache/store_messages.h"

namespace {

constexpr uint32_t kB = 8192;
constexpr uint32_t kCntr = 256;
constexpr uint16_t kDev = HTC_DEVICE_MEMORY;

class FileHash : public ::testing::Test {
 protected:
  void SetUp() override {
    int e = -1;
    HTCBio_Create(kB, kCntr, 0, 0, 1009, 1009, &bio_, &e);
    ASSERT_EQ(e, 0);
    HTCBio_AddMemoryDevice(bio_, kDev, kB, 2 * kCntr + 1, &e);
    ASSERT_EQ(e, 0);
    HTCHio_Create(bio_, kB, kCntr, 64, 1009, 1, &hio_, &e);
    ASSERT_EQ(e, 0);
    HTCHash_Create(hio_, 1009, &hash_, &e);
    ASSERT_EQ(e, 0);
  }
  void TearDown() override {
    HTCHash_Destroy(&hash_);
    HTCHio_Destroy(&hio_);
    HTCBio_Destroy(&bio_);
  }
  // An id: `prefix` for bytes 0 to 9 (bucket and key), `tail` for the rest.
  static void id(unsigned char out[20], unsigned char prefix, unsigned char tail) {
    memset(out, prefix, 10);
    memset(out + 10, tail, 10);
  }
  // Keeps a header record in the cache at a slot of container 0.
  void put(uint16_t slot, char kind, const unsigned char* fileId, const unsigned char* variantId = nullptr) {
    HTCHeaderBuffer* b = nullptr;
    int e = -1;
    HTCHio_Alloc(hio_, &b, &e);
    ASSERT_EQ(e, 0);
    HTCHio_Insert(hio_, kDev, 0, slot, b, &e);
    ASSERT_EQ(e, 0);
    memset(b->header, 0, sizeof b->header);
    b->header[0] = static_cast<unsigned char>(kind);
    memcpy(b->header + 4, fileId, 20);
    if (variantId) memcpy(b->header + 50, variantId, 6);
    HTCHio_Release(hio_, b, 0);
  }
  void insert(const unsigned char* fileId, uint16_t slot) {
    int e = -1;
    HTCHash_Insert(hash_, fileId, kDev, 0, slot, &e);
    ASSERT_EQ(e, 0);
  }
  // The slot the look-up finds, or -error.
  int find(const unsigned char* fileId) {
    HTCHeaderBuffer* b = nullptr;
    int e = -1;
    HTCHash_Lookup(hash_, fileId, &b, &e);
    if (e) return -e;
    int slot = b->index;
    HTCHio_Release(hio_, b, 0);
    return slot;
  }
  int findVariant(const unsigned char* fileId, const unsigned char* variantId) {
    HTCHeaderBuffer* b = nullptr;
    int e = -1;
    HTCHash_LookupVariant(hash_, fileId, variantId, &b, &e);
    if (e) return -e;
    int slot = b->index;
    HTCHio_Release(hio_, b, 0);
    return slot;
  }
  int refs(uint16_t slot) {
    HTCHeaderBuffer* b = nullptr;
    int e = -1;
    HTCHio_Read(hio_, kDev, 0, slot, &b, &e);
    int n = b->refCount - 1;
    HTCHio_Release(hio_, b, 0);
    return n;
  }

  HTCBioCache* bio_ = nullptr;
  HTCHioCache* hio_ = nullptr;
  HTCHashTable* hash_ = nullptr;
};

TEST_F(FileHash, AKeyMatchIsConfirmedByTheHeader) {
  unsigned char x[20], sameKey[20];
  id(x, 0x11, 0xAA);
  id(sameKey, 0x11, 0xBB);
  put(1, HTC_KIND_FILE, x);
  insert(x, 1);
  EXPECT_EQ(find(x), 1);
  // Same bucket and key bytes, another id: the header is read, given back
  // and the look-up finds nothing.
  EXPECT_EQ(find(sameKey), -HTC_E_NOT_FOUND);
  EXPECT_EQ(refs(1), 0);
  put(2, HTC_KIND_FILE, sameKey);
  insert(sameKey, 2);
  EXPECT_EQ(find(sameKey), 2);
  EXPECT_EQ(find(x), 1);
}

TEST_F(FileHash, TheNewestEntryOfAnIdIsFoundFirstAndRemovalGoesByLocation) {
  unsigned char x[20];
  id(x, 0x22, 0x01);
  put(3, HTC_KIND_FILE, x);
  put(4, HTC_KIND_FILE, x);
  insert(x, 3);
  insert(x, 4);
  EXPECT_EQ(find(x), 4);
  // A location that is not in the bucket changes nothing.
  HTCHash_Remove(hash_, x, kDev, 0, 99);
  EXPECT_EQ(find(x), 4);
  HTCHash_Remove(hash_, x, kDev, 0, 4);
  EXPECT_EQ(find(x), 3);
  HTCHash_Remove(hash_, x, kDev, 0, 3);
  EXPECT_EQ(find(x), -HTC_E_NOT_FOUND);
}

TEST_F(FileHash, AFileAndItsVariantInOneBucketAreToldApartByKind) {
  unsigned char x[20];
  id(x, 0x33, 0x02);
  // The variant id starts with the file id's first four bytes: one bucket.
  unsigned char v[6] = {0x33, 0x33, 0x33, 0x33, 0x33, 0x33};
  unsigned char other[6] = {0x33, 0x33, 0x33, 0x33, 0x33, 0x33};
  other[5] = 0x99;
  ASSERT_EQ(HTCHash_FileBucket(hash_, x), HTCHash_VariantBucket(hash_, v));
  put(5, HTC_KIND_VARIANT, x, v);
  int e = -1;
  HTCHash_InsertVariant(hash_, x, v, kDev, 0, 5, &e);
  ASSERT_EQ(e, 0);
  // The variant's entry carries the file's key bytes too, yet it is no file.
  EXPECT_EQ(find(x), -HTC_E_NOT_FOUND);
  EXPECT_EQ(findVariant(x, v), 5);
  EXPECT_EQ(findVariant(x, other), -HTC_E_NOT_FOUND);
  put(6, HTC_KIND_FILE, x);
  insert(x, 6);
  EXPECT_EQ(find(x), 6);
  EXPECT_EQ(findVariant(x, v), 5);
  HTCHash_RemoveVariant(hash_, x, v, kDev, 0, 5);
  EXPECT_EQ(findVariant(x, v), -HTC_E_NOT_FOUND);
  EXPECT_EQ(find(x), 6);
}

TEST_F(FileHash, EntriesComeInChunksAndGoBackToTheFreeList) {
  unsigned char x[20];
  id(x, 0x44, 0x03);
  put(7, HTC_KIND_FILE, x);
  for (int i = 0; i < 700; ++i) insert(x, 7);
  EXPECT_EQ(find(x), 7);
  for (int i = 0; i < 700; ++i) HTCHash_Remove(hash_, x, kDev, 0, 7);
  EXPECT_EQ(find(x), -HTC_E_NOT_FOUND);
  int freeEntries = 0;
  for (HTCHashEntry* en = hash_->freeList; en; en = en->next) ++freeEntries;
  EXPECT_GE(freeEntries, 700);
}

}  // namespace

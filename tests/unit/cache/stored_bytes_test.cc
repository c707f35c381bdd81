// What the store leaves on a device, held against fixed byte images: one
// encoded header record of each kind, a device as storeformat leaves it, the
// same device once the engine has formatted it and shut down, and a device
// holding a plain file, a file of two extents and a file with a variant,
// written through the file operations. Existing devices are read with the
// same layout, so none of these bytes may change.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <string.h>

#include <string>
#include <vector>

#include "cache_objects.h"
#include "cache_test_util.h"
#include "server/cache/cache_instance.h"
#include "server/cache/cfs_ops.h"
#include "server/cache/device_format.h"
#include "store_test_util.h"

namespace {

using Bytes = std::vector<unsigned char>;

std::string hex(const unsigned char* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += kDigits[p[i] >> 4];
    s += kDigits[p[i] & 0xF];
  }
  return s;
}

std::string sha256(const Bytes& b) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(b.data(), b.size(), md, &n, EVP_sha256(), nullptr), 1);
  return hex(md, n);
}

Bytes readFile(const std::string& path) {
  Bytes b;
  FILE* f = fopen(path.c_str(), "rb");
  EXPECT_NE(f, nullptr) << path;
  if (!f) return b;
  unsigned char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
  fclose(f);
  return b;
}

std::string encoded(const HTCDiskHeader& h) {
  unsigned char out[HTC_HEADER_SIZE];
  HTCDiskHeader_Encode(&h, out);
  return hex(out, sizeof out);
}

void fill(unsigned char* p, size_t n, unsigned char first) {
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(first + i);
}

// Bytes 512 to 683 of the super block of a device of 3073 blocks of 8192
// bytes (its last mount zeroed): the magic, the id with the two reserved
// bytes, block size and count, the device count, extent size, flags, last
// mount and the label.
std::string superBlock(const std::string& id, const std::string& devices, const std::string& extent,
                       const std::string& flags) {
  return "4c45513c4245572043414320003c4548" + id + "00200000" + "010c0000" + devices + extent + flags + "00000000" +
         "51656c2048544d4c2050726f7879204361636865" + std::string(2 * (128 - 20), '0');
}

// Every field of every kind holds a value of its own, so that a field
// written at the wrong place or with the wrong width shows.
TEST(StoredBytes, OneRecordOfEachKind) {
  HTCDiskHeader c{};
  c.kind = HTC_KIND_CONTAINER;
  c.flags = HTC_CNTR_COLLECTED;
  c.generation = 0x0201;
  c.u.container = {0x0403, 0x0605, 0x0A090807u, 0x0E0D0C0Bu, 0x1211100Fu};
  EXPECT_EQ(encoded(c),
            "63040102030405060708090a0b0c0d0e0f101112000000000000000000000000"
            "0000000000000000000000000000000000000000000000000000000000000000");

  HTCDiskHeader f{};
  f.kind = HTC_KIND_FILE;
  f.flags = HTC_F_CLFLAG | HTC_F_EXTENTS | HTC_F_CDF;
  f.generation = 0x2221;
  fill(f.u.file.fileId, HTC_FILE_ID_SIZE, 0x30);
  f.u.file.expires = 0x47464544u;
  f.u.file.lastModified = 0x4B4A4948u;
  f.u.file.lastAccess = 0x4F4E4D4Cu;
  f.u.file.maxUnused = 0x53525150u;
  f.u.file.sentTime = 0x57565554u;
  f.u.file.size = 0x5B5A5958u;
  f.u.file.firstBlock = 0x5D5C;
  f.u.file.nameLength = 0x5F5E;
  f.u.file.firstVariant = {0x6160, 0x6362, 0x6564};
  f.u.file.varySum = 0x6766;
  f.u.file.usageCount = 0x6968;
  f.u.file.loadDelay = 0x6A;
  f.u.file.state = 0x6B;
  EXPECT_EQ(encoded(f),
            "66162122303132333435363738393a3b3c3d3e3f404142434445464748494a4b"
            "4c4d4e4f505152535455565758595a5b5c5d5e5f606162636465666768696a6b");

  HTCDiskHeader v{};
  v.kind = HTC_KIND_VARIANT;
  v.flags = HTC_F_CREATED | HTC_F_CLFLAG;
  v.generation = 0x7271;
  fill(v.u.variant.fileId, HTC_FILE_ID_SIZE, 0x80);
  v.u.variant.lastAccess = 0x97969594u;
  v.u.variant.size = 0x9B9A9998u;
  v.u.variant.firstBlock = 0x9D9C;
  v.u.variant.nameLength = 0x9F9E;
  v.u.variant.usageCount = 0xA1A0;
  v.u.variant.next = {0xA3A2, 0xA5A4, 0xA7A6};
  v.u.variant.previous = {0xA9A8, 0xABAA, 0xADAC};
  fill(v.u.variant.variantId, HTC_VARIANT_ID_SIZE, 0xB0);
  EXPECT_EQ(encoded(v),
            "760a7172808182838485868788898a8b8c8d8e8f909192939495969798999a9b"
            "9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadb0b1b2b3b4b50000000000000000");

  HTCDiskHeader e{};
  e.kind = HTC_KIND_EXTENT;
  e.flags = HTC_F_ORPHAN;
  e.generation = 0xC2C1;
  fill(e.u.extent.fileId, HTC_FILE_ID_SIZE, 0xD0);
  e.u.extent.next = {0xE5E4, 0xE7E6, 0xE9E8};
  e.u.extent.previous = {0xEBEA, 0xEDEC, 0xEFEE};
  e.u.extent.sequence = 0xF1F0;
  e.u.extent.firstBlock = 0xF3F2;
  e.u.extent.blockCount = 0xF5F4;
  EXPECT_EQ(encoded(e),
            "6580c1c2d0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7e8e9eaeb"
            "ecedeeeff0f1f2f3f4f500000000000000000000000000000000000000000000");

  HTCDiskHeader x;
  HTCDiskHeader_MakeFree(&x, 0xFEFD);
  EXPECT_EQ(encoded(x),
            "7800fdfe00000000000000000000000000000000000000000000000000000000"
            "0000000000000000000000000000000000000000000000000000000000000000");
}

class StoredDevice : public storetest::InstanceTest {
 protected:
  StoredDevice() : dir_("stored-bytes") {}

  // The device file as it stands, with the times that differ from run to
  // run zeroed: the super block's last mount and the last access of every
  // file and variant record.
  Bytes image(const std::string& path, uint32_t containers, std::string* kinds = nullptr) {
    Bytes b = readFile(path);
    if (b.size() < storetest::blocksFor(containers) * static_cast<size_t>(storetest::kB)) {
      ADD_FAILURE() << path << " is short: " << b.size();
      return b;
    }
    memset(&b[552], 0, 4);
    HTCGeometry g{};
    int e = 0;
    HTCGeometry_Compute(storetest::kB, &g, &e);
    for (uint32_t k = 0; k < containers; ++k) {
      for (uint32_t s = 0; s < g.containerSize; ++s) {
        uint32_t index = 0, offset = 0;
        HTCGeometry_HeaderSlot(&g, s, &index, &offset);
        unsigned char* r = &b[HTCGeometry_DeviceBlock(&g, k, index) * storetest::kB + offset];
        if (kinds && r[0] != 'x') *kinds += static_cast<char>(r[0]);
        if (r[0] == 'f') memset(r + 32, 0, 4);
        if (r[0] == 'v') memset(r + 24, 0, 4);
      }
    }
    return b;
  }

  void start(const std::string& dev) {
    int e = -1;
    fs_ = storetest::diskInstance({dev}, &e);
    ASSERT_EQ(e, 0);
    HTCFs_WaitOnline(fs_, &e);
    ASSERT_EQ(e, 0);
    cachetest::waitForWriter(fs_);
  }

  cachetest::ScratchDir dir_;
};

TEST_F(StoredDevice, FormattedByStoreformatAndByTheEngine) {
  const std::string dev = dir_.file("dev0");
  const uint32_t blocks = storetest::blocksFor(3);
  storetest::storeformat(dev, blocks);
  Bytes fresh = readFile(dev);
  ASSERT_EQ(fresh.size(), static_cast<size_t>(blocks) * storetest::kB);
  EXPECT_EQ(hex(&fresh[512], HTC_SB_END - 512), superBlock("ffff0000", "00000000", "00000000", "04000000"));
  EXPECT_EQ(sha256(fresh), "ff06dbe6b779c748240bb71faede4c602b84f317a73841b92afdacb148a21d93");

  start(dev);
  HTCFs_Destroy(&fs_);
  Bytes formatted = image(dev, 3);
  EXPECT_EQ(hex(&formatted[512], HTC_SB_END - 512), superBlock("00000000", "01000000", "08000000", "02000000"));
  EXPECT_EQ(sha256(formatted), "87a8c252b718654c01553f000ad54a8cf870e19a5a0117755e603b1f47f0719f");
}

TEST_F(StoredDevice, ObjectsWrittenThroughTheFileOperations) {
  const std::string dev = dir_.file("dev0");
  storetest::storeformat(dev, storetest::blocksFor(3));
  start(dev);
  const uint32_t t = 1600000000u;
  auto put = [&](HTCFileDesc* d, const std::string& uri, size_t size, bool variant) {
    int e = -1;
    std::string h = storetest::headersOf(uri, size);
    if (variant) {
      HTCFsOps_WriteVariantHeaders(d, h.data(), static_cast<int>(h.size()), 1, &e);
    } else {
      HTCFsOps_WriteHeaders(d, h.data(), static_cast<int>(h.size()), 1, &e);
    }
    ASSERT_EQ(e, 0) << uri;
    std::string body = storetest::bodyOf(uri, size);
    HTCFsOps_WriteData(d, body.data(), static_cast<int>(body.size()), &e);
    ASSERT_EQ(e, 0) << uri;
    HTCAttr a{};
    a.expires = t + 3600;
    a.sent_time = t - 5;
    a.load_delay = 3;
    HTCFsOps_SetAttr(d, HTC_ATTR_EXPIRES | HTC_ATTR_SENT_TIME | HTC_ATTR_LOAD_DELAY, &a);
    HTCFsOps_Close(&d, &e);
    ASSERT_EQ(e, 0) << uri;
  };
  auto create = [&](const std::string& uri, size_t size) {
    HTCFileDesc* d = nullptr;
    int e = -1;
    HTCFsOps_CreateFile(fs_, &d, uri.c_str(), t - 100, 7200, t + 60, 0, &e);
    ASSERT_EQ(e, 0) << uri;
    put(d, uri, size, false);
  };
  create("http://a.test/one", 100);
  // Nine blocks: two extents.
  create("http://a.test/two", 9 * (storetest::kB - 32));
  create("http://a.test/vary", 50);
  HTCFileDesc* d = nullptr;
  int e = -1;
  HTCFsOps_CreateVariant(fs_, &d, "http://a.test/vary", "Accept-Language", "de", 0, &e);
  ASSERT_EQ(e, 0);
  put(d, "http://a.test/vary;de", 70, true);
  HTCFs_Destroy(&fs_);

  std::string kinds;
  Bytes stored = image(dev, 3, &kinds);
  // Three container records, then in the writer's container the two plain
  // files, the extents of the second, the varied file and its variant.
  EXPECT_EQ(kinds, "cccffeefv");
  EXPECT_EQ(hex(&stored[512], HTC_SB_END - 512), superBlock("00000000", "01000000", "08000000", "02000000"));
  EXPECT_EQ(sha256(stored), "bf0a0a335463550549e81ce41f73b4dee6be1689491ef93dd5d0cc97e7a5f7fb");
}

}  // namespace

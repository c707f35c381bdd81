// The device format's codecs against hand-made byte images, the geometry
// and the object layout.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "server/cache/device_format.h"
#include "server/cache/store_messages.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Writes little-endian values into a byte image by hand.
void le(Bytes& b, size_t at, uint64_t v, int width) {
  // Low byte first: le(b, 2, 0xBEEF, 2) puts 0xEF at offset 2 and 0xBE at offset 3. Nothing checks
  // the bounds, so at + width must stay within the image, and width must not pass 8 because v has
  // 64 bits.
  for (int i = 0; i < width; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}

// Consecutive values make every byte of an id differ from its neighbours, so a codec that shifts
// or swaps bytes can't pass a comparison.
void fillId(unsigned char* id, size_t n, unsigned char first) {
  for (size_t i = 0; i < n; ++i) id[i] = static_cast<unsigned char>(first + i);
}

Bytes encode(const HTCDiskHeader& h) {
  // The tests compare this vector with 64-byte images by ==, which also compares sizes, so the
  // round trips hold only while HTC_HEADER_SIZE is 64.
  Bytes out(HTC_HEADER_SIZE);
  HTCDiskHeader_Encode(&h, out.data());
  return out;
}

TEST(DeviceFormat, SuperBlockMatchesItsByteImage) {
  const uint32_t B = 4096;
  Bytes image(B, 0);
  const unsigned char magic[16] = {0x4C, 0x45, 0x51, 0x3C, 0x42, 0x45, 0x57, 0x20,
                                   0x43, 0x41, 0x43, 0x20, 0x00, 0x3C, 0x45, 0x48};
  // The record starts 512 bytes into the block, not at its beginning. The 16 magic bytes end at
  // 528, where the first field follows.
  memcpy(&image[512], magic, 16);
  le(image, 528, 0x1234, 2);
  le(image, 532, B, 4);
  le(image, 536, 0x01020304, 4);
  le(image, 540, 3, 4);
  le(image, 544, 16, 4);
  le(image, 548, 2, 4);
  le(image, 552, 0x5F5E1000, 4);
  // Copies the 20 characters without their NUL. The zeroed image supplies the terminator and the
  // rest of the field, which EXPECT_STREQ and the whole-block comparison below rely on.
  memcpy(&image[556], "Qel HTML Proxy Cache", 20);

  HTCSuperBlock sb;
  ASSERT_TRUE(HTCSuperBlock_Decode(image.data(), &sb));
  EXPECT_EQ(sb.deviceId, 0x1234);
  EXPECT_EQ(sb.blockSize, B);
  EXPECT_EQ(sb.blockCount, 0x01020304u);
  EXPECT_EQ(sb.deviceCount, 3u);
  EXPECT_EQ(sb.extentSize, 16u);
  EXPECT_EQ(sb.flags, HTC_SB_CLEAN);
  EXPECT_EQ(sb.lastMount, 0x5F5E1000u);
  EXPECT_STREQ(sb.label, HTC_DEVICE_LABEL);

  // Encoding writes the same bytes over a block full of garbage.
  Bytes again(B, 0xA5);
  // The comparison covers all 4096 bytes, so the encoder must also clear everything outside the
  // record. A byte it left alone would still read 0xA5.
  HTCSuperBlock_Encode(&sb, again.data(), B);
  EXPECT_EQ(again, image);

  // Any changed magic byte makes the block foreign.
  for (int i = 0; i < 16; ++i) {
    Bytes bad = image;
    // Each round starts from a fresh copy and flips one bit, so a refusal can only come from that
    // one magic byte.
    bad[512 + i] ^= 0x01;
    EXPECT_FALSE(HTCSuperBlock_Decode(bad.data(), &sb)) << "magic byte " << i;
  }
}

TEST(DeviceFormat, SuperBlockLabelIsCutToFitItsField) {
  HTCSuperBlock sb;
  HTCSuperBlock_Init(&sb);
  memset(sb.label, 'L', sizeof sb.label);  // no NUL at all
  Bytes block(2048, 0);
  HTCSuperBlock_Encode(&sb, block.data(), 2048);
  // The label field is 128 bytes long, from 556 to 683. Offset 556 + 126 holds the last character
  // kept, and 684 is the first byte after the field, which the oversized label must not reach.
  EXPECT_EQ(block[556 + 126], 'L');
  EXPECT_EQ(block[556 + 127], 0);  // the field keeps its NUL
  EXPECT_EQ(block[684], 0);
}

TEST(DeviceFormat, HeaderRecordsRoundTripThroughTheirByteImages) {
  // Container record.
  Bytes c(64, 0);
  c[0] = 'c';
  c[1] = HTC_CNTR_FULL;
  le(c, 2, 0xBEEF, 2);
  le(c, 4, 7, 2);
  le(c, 6, 0x0102, 2);
  le(c, 8, 8192, 4);
  le(c, 12, 1024, 4);
  le(c, 16, 8, 4);
  // One header object serves all the record kinds below, so each decode must replace what the
  // previous kind left in the union.
  HTCDiskHeader h;
  HTCDiskHeader_Decode(c.data(), &h);
  EXPECT_EQ(h.kind, 'c');
  EXPECT_EQ(h.flags, HTC_CNTR_FULL);
  EXPECT_EQ(h.generation, 0xBEEF);
  EXPECT_EQ(h.u.container.deviceId, 7);
  EXPECT_EQ(h.u.container.container, 0x0102);
  EXPECT_EQ(h.u.container.blockSize, 8192u);
  EXPECT_EQ(h.u.container.containerSize, 1024u);
  EXPECT_EQ(h.u.container.extentSize, 8u);
  // Encoding back also checks what the field checks can't: bytes 20 to 63 of a container record
  // belong to no field tested here and must come out as zeros.
  EXPECT_EQ(encode(h), c);

  // File record.
  Bytes f(64, 0);
  f[0] = 'f';
  f[1] = HTC_F_CLFLAG | HTC_F_EXTENTS;
  le(f, 2, 3, 2);
  for (int i = 0; i < 20; ++i) f[4 + i] = static_cast<unsigned char>(0xA0 + i);
  le(f, 24, 0x11111111, 4);
  le(f, 28, 0x22222222, 4);
  le(f, 32, 0x33333333, 4);
  le(f, 36, 86400, 4);
  le(f, 40, 0x44444444, 4);
  le(f, 44, 123456789, 4);
  le(f, 48, 5, 2);
  le(f, 50, 1024, 2);
  // A location takes three 16-bit values in a row, here at 52, 54 and 56, and decodes to {9, 0x10,
  // 0x11}.
  le(f, 52, 0x0009, 2);
  le(f, 54, 0x0010, 2);
  le(f, 56, 0x0011, 2);
  le(f, 58, 0xCAFE, 2);
  // Close to the 16-bit limit on purpose: read as a signed value it would be -6. The 255 in the
  // next byte does the same for an 8-bit field.
  le(f, 60, 65530, 2);
  f[62] = 255;
  f[63] = HTC_S_MUSTREVALIDATE;
  HTCDiskHeader_Decode(f.data(), &h);
  EXPECT_EQ(h.kind, 'f');
  EXPECT_EQ(h.generation, 3);
  EXPECT_EQ(h.u.file.fileId[0], 0xA0);
  EXPECT_EQ(h.u.file.fileId[19], 0xA0 + 19);
  EXPECT_EQ(h.u.file.expires, 0x11111111u);
  EXPECT_EQ(h.u.file.lastModified, 0x22222222u);
  EXPECT_EQ(h.u.file.lastAccess, 0x33333333u);
  EXPECT_EQ(h.u.file.maxUnused, 86400u);
  EXPECT_EQ(h.u.file.sentTime, 0x44444444u);
  EXPECT_EQ(h.u.file.size, 123456789u);
  EXPECT_EQ(h.u.file.firstBlock, 5);
  EXPECT_EQ(h.u.file.nameLength, 1024);
  // The extra parentheses are needed because the preprocessor would otherwise split the braced
  // list at its commas into several macro arguments.
  EXPECT_TRUE((h.u.file.firstVariant == HTCLocation{9, 0x10, 0x11}));
  EXPECT_EQ(h.u.file.varySum, 0xCAFE);
  EXPECT_EQ(h.u.file.usageCount, 65530);
  EXPECT_EQ(h.u.file.loadDelay, 255);
  EXPECT_EQ(h.u.file.state, HTC_S_MUSTREVALIDATE);
  EXPECT_EQ(encode(h), f);

  // Variant record.
  Bytes v(64, 0);
  v[0] = 'v';
  v[1] = HTC_F_CREATED | HTC_F_CLFLAG;
  le(v, 2, 0xFFFF, 2);
  for (int i = 0; i < 20; ++i) v[4 + i] = static_cast<unsigned char>(i);
  le(v, 24, 1700000000, 4);
  le(v, 28, 4096, 4);
  le(v, 32, 12, 2);
  le(v, 34, 40, 2);
  le(v, 36, 2, 2);
  // A location with 0xFFFF in all three parts means "none", which HTCLocation_isNone confirms
  // after decoding.
  le(v, 38, 0xFFFF, 2);
  le(v, 40, 0xFFFF, 2);
  le(v, 42, 0xFFFF, 2);
  le(v, 44, 1, 2);
  le(v, 46, 2, 2);
  le(v, 48, 3, 2);
  for (int i = 0; i < 6; ++i) v[50 + i] = static_cast<unsigned char>(0xF0 + i);
  HTCDiskHeader_Decode(v.data(), &h);
  EXPECT_EQ(h.kind, 'v');
  EXPECT_EQ(h.u.variant.fileId[7], 7);
  EXPECT_EQ(h.u.variant.lastAccess, 1700000000u);
  EXPECT_EQ(h.u.variant.size, 4096u);
  EXPECT_EQ(h.u.variant.firstBlock, 12);
  EXPECT_EQ(h.u.variant.nameLength, 40);
  EXPECT_EQ(h.u.variant.usageCount, 2);
  EXPECT_TRUE(HTCLocation_isNone(h.u.variant.next));
  EXPECT_TRUE((h.u.variant.previous == HTCLocation{1, 2, 3}));
  EXPECT_EQ(h.u.variant.variantId[5], 0xF5);
  EXPECT_EQ(encode(h), v);

  // Extent record.
  Bytes e(64, 0);
  e[0] = 'e';
  le(e, 2, 9, 2);
  for (int i = 0; i < 20; ++i) e[4 + i] = static_cast<unsigned char>(0x40 + i);
  le(e, 24, 4, 2);
  le(e, 26, 5, 2);
  le(e, 28, 6, 2);
  le(e, 30, 7, 2);
  le(e, 32, 8, 2);
  le(e, 34, 9, 2);
  le(e, 36, 1, 2);
  le(e, 38, 100, 2);
  le(e, 40, 32, 2);
  HTCDiskHeader_Decode(e.data(), &h);
  EXPECT_EQ(h.kind, 'e');
  EXPECT_TRUE((h.u.extent.next == HTCLocation{4, 5, 6}));
  EXPECT_TRUE((h.u.extent.previous == HTCLocation{7, 8, 9}));
  EXPECT_EQ(h.u.extent.sequence, 1);
  EXPECT_EQ(h.u.extent.firstBlock, 100);
  EXPECT_EQ(h.u.extent.blockCount, 32);
  EXPECT_EQ(encode(h), e);

  // A free record keeps whatever its body held (a check pass turns a
  // record free by its kind byte alone).
  Bytes x = f;
  // Only the kind byte differs from the file record, so the decoder has to carry the old body
  // through even though the record no longer says how to read it.
  x[0] = 'x';
  HTCDiskHeader_Decode(x.data(), &h);
  EXPECT_EQ(h.kind, 'x');
  EXPECT_EQ(encode(h), x);
}

TEST(DeviceFormat, ContainerAndFreeRecordsAsWritersMakeThem) {
  HTCGeometry g;
  int error = -1;
  ASSERT_EQ(HTCGeometry_Compute(2048, &g, &error), 0);
  HTCDiskHeader h;
  HTCDiskHeader_MakeContainer(&h, 0, 3, 17, &g);
  Bytes expected(64, 0);
  expected[0] = 'c';
  expected[1] = HTC_CNTR_EMPTY;
  le(expected, 4, 3, 2);
  le(expected, 6, 17, 2);
  le(expected, 8, 2048, 4);
  le(expected, 12, 4096, 4);
  le(expected, 16, 32, 4);
  // The 3 and 17 passed in land at offsets 4 and 6, while the three sizes come from the geometry
  // for 2048-byte blocks. Bytes 2 and 3 stay zero.
  EXPECT_EQ(encode(h), expected);
  EXPECT_TRUE(HTCDiskHeader_IsValidContainer(&h, 3, 17, &g));
  EXPECT_FALSE(HTCDiskHeader_IsValidContainer(&h, 3, 18, &g));
  // Validity depends on the flags as well as the ids: both state flags together are refused, and
  // so is neither of them.
  h.flags = HTC_CNTR_EMPTY | HTC_CNTR_FULL;
  EXPECT_FALSE(HTCDiskHeader_IsValidContainer(&h, 3, 17, &g));
  h.flags = 0;
  EXPECT_FALSE(HTCDiskHeader_IsValidContainer(&h, 3, 17, &g));

  HTCDiskHeader_MakeFree(&h, 0x0102);
  Bytes free(64, 0);
  free[0] = 'x';
  free[2] = 0x02;
  free[3] = 0x01;
  // The header still held a container record before MakeFree, so this also shows that the old body
  // is cleared and only the kind and the two bytes of 0x0102 remain.
  EXPECT_EQ(encode(h), free);
}

TEST(DeviceFormat, DataBlockHeaderCarriesTheIds) {
  HTCDataBlockHeader b;
  fillId(b.fileId, 20, 1);
  fillId(b.variantId, 6, 0x80);
  Bytes block(2048, 0xEE);
  HTCDataBlockHeader_Encode(&b, block.data());
  for (int i = 0; i < 20; ++i) EXPECT_EQ(block[i], 1 + i);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(block[20 + i], 0x80 + i);
  // The ids end at byte 26 and the header at 32. The six bytes between must be written as zeros,
  // not left at the 0xEE fill.
  for (int i = 26; i < 32; ++i) EXPECT_EQ(block[i], 0);
  EXPECT_EQ(block[32], 0xEE);  // the payload is not touched

  HTCDataBlockHeader back;
  HTCDataBlockHeader_Decode(block.data(), &back);
  EXPECT_EQ(memcmp(back.fileId, b.fileId, 20), 0);
  EXPECT_EQ(memcmp(back.variantId, b.variantId, 6), 0);
  EXPECT_TRUE(HTCDataBlockHeader_Matches(block.data(), b.fileId, b.variantId));
  // A null variant matches only six zero bytes, so a block that belongs to a variant is not taken
  // for one of the plain file.
  EXPECT_FALSE(HTCDataBlockHeader_Matches(block.data(), b.fileId, nullptr));
  // Byte 25 is the last one of the variant id (20 + 5), so a comparison that stopped early would
  // miss this change.
  block[25] ^= 1;
  EXPECT_FALSE(HTCDataBlockHeader_Matches(block.data(), b.fileId, b.variantId));

  // A plain file's blocks carry six zero bytes for the variant.
  HTCDataBlockHeader plain = {};
  fillId(plain.fileId, 20, 9);
  HTCDataBlockHeader_Encode(&plain, block.data());
  EXPECT_TRUE(HTCDataBlockHeader_Matches(block.data(), plain.fileId, nullptr));
}

TEST(DeviceFormat, GeometryFollowsTheBlockSize) {
  struct Row {
    uint32_t B, C, E, h, headerBlocks, D;
  };
  // Each row keeps a container at 8 MiB and an extent at 64 KiB. For B = 2048, h = 2048 / 64 = 32
  // headers per block, 4096 / 32 = 128 header blocks, and 4096 - 128 = 3968 data blocks.
  const Row rows[] = {{2048, 4096, 32, 32, 128, 3968},
                      {4096, 2048, 16, 64, 32, 2016},
                      {8192, 1024, 8, 128, 8, 1016},
                      {16384, 512, 4, 256, 2, 510}};
  for (const Row& r : rows) {
    HTCGeometry g;
    int error = -1;
    ASSERT_EQ(HTCGeometry_Compute(r.B, &g, &error), 0) << r.B;
    EXPECT_EQ(error, 0);
    EXPECT_EQ(g.containerSize, r.C) << r.B;
    EXPECT_EQ(g.extentSize, r.E) << r.B;
    EXPECT_EQ(g.headersPerBlock, r.h) << r.B;
    EXPECT_EQ(g.headerBlocks, r.headerBlocks) << r.B;
    EXPECT_EQ(g.dataBlocks, r.D) << r.B;
  }
  // Blocks above 16384 would leave no whole header block: refused.
  for (uint32_t bad : {0u, 1024u, 3000u, 32768u, 65536u}) {
    HTCGeometry g;
    int error = 0;
    EXPECT_EQ(HTCGeometry_Compute(bad, &g, &error), HTC_E_BLOCK_SIZE) << bad;
    EXPECT_EQ(error, HTC_E_BLOCK_SIZE);
  }
}

TEST(DeviceFormat, BlocksAndHeaderSlotsAreAddressedInContainers) {
  HTCGeometry g;
  int error;
  ASSERT_EQ(HTCGeometry_Compute(8192, &g, &error), 0);
  EXPECT_EQ(HTCGeometry_DeviceBlock(&g, HTC_CONTAINER_SUPER, 0), 0u);
  EXPECT_EQ(HTCGeometry_DeviceBlock(&g, 0, 0), 1u);
  // The super block takes device block 0 and shifts every container by one, so this address is 1 +
  // 2048 + 1023 = 3072.
  EXPECT_EQ(HTCGeometry_DeviceBlock(&g, 2, 1023), 1u + 2 * 1024 + 1023);
  uint32_t index, offset;
  HTCGeometry_HeaderSlot(&g, 0, &index, &offset);
  EXPECT_EQ(index, 1016u);
  EXPECT_EQ(offset, 0u);
  // Header blocks follow the 1016 data blocks and hold 128 slots each. Slot 129 is therefore slot
  // 1 of the second header block: index 1016 + 1, offset 1 * 64.
  HTCGeometry_HeaderSlot(&g, 129, &index, &offset);
  EXPECT_EQ(index, 1017u);
  EXPECT_EQ(offset, 64u);
  HTCGeometry_HeaderSlot(&g, 1023, &index, &offset);  // the last slot ends the container
  EXPECT_EQ(index, 1023u);
  EXPECT_EQ(offset, 8192u - 64);

  struct Row {
    uint64_t blocks;
    int error;
    uint32_t containers;
  };
  // The count is (blocks - 1) / 1024, rounded down, and must lie between 2 and 65534. So 2048
  // blocks give 2047 / 1024 = 1 and are refused, while 2049 give 2.
  const Row rows[] = {{0, HTC_E_FEW_CONTAINERS, 0},
                      {2048, HTC_E_FEW_CONTAINERS, 0},  // one container and a spare block
                      {2049, 0, 2},
                      {1 + 65534ull * 1024, 0, 65534},
                      {1 + 65535ull * 1024, HTC_E_MANY_CONTAINERS, 0}};
  for (const Row& r : rows) {
    // Preset to a wrong value so that a refusal must store 0 and can't pass by leaving the output
    // alone.
    uint32_t n = 99;
    EXPECT_EQ(HTCGeometry_Containers(&g, r.blocks, &n, &error), r.error) << r.blocks;
    EXPECT_EQ(n, r.containers) << r.blocks;
  }
}

TEST(DeviceFormat, ObjectLayoutAgreesWithItsBlockCount) {
  // With B = 2048 a name of 992 bytes (991 characters and the NUL) and the
  // header area fill the first block exactly; one more byte and they do not
  // fit, so the store refuses such names.
  EXPECT_TRUE(HTCLayout_NameFits(992, 2048));
  EXPECT_FALSE(HTCLayout_NameFits(993, 2048));
  EXPECT_FALSE(HTCLayout_NameFits(0, 2048));
  EXPECT_TRUE(HTCLayout_NameFits(1024, 4096));
  // The 1024-byte limit on names holds even where the block has room: 32 + 1025 + 1024 bytes would
  // easily fit into 16384.
  EXPECT_FALSE(HTCLayout_NameFits(1025, 16384));

  // For every name that fits, the count equals the blocks the bytes use.
  const uint32_t B = 2048, payload = B - 32;
  for (uint32_t L : {1u, 100u, 991u, 992u}) {
    for (uint32_t size : {0u, 1u, 900u, 2016u, 2017u, 64512u, 100000u}) {
      uint32_t blocks = HTCLayout_ObjectBlocks(L, size, B);
      uint32_t lastBlock = 0, offset = 0;
      if (size > 0) {
        // Locates the last body byte, whose block index plus one must equal the count. For L = 100
        // and size = 900 that byte is at 100 + 1024 + 899 = 2023 of the payload, so it falls in
        // block 1 at offset 32 + 7, and the count is 2.
        HTCLayout_BodyPosition(L, B, size - 1, &lastBlock, &offset);
        EXPECT_EQ(blocks, lastBlock + 1) << "L " << L << " size " << size;
        EXPECT_GE(offset, 32u);
        EXPECT_LT(offset, B);
      } else {
        // An empty body still needs room for the name and the 1024-byte header area, rounded up to
        // whole payloads.
        EXPECT_EQ(blocks, (L + 1024 + payload - 1) / payload);
      }
    }
  }
  uint32_t block, offset;
  HTCLayout_BodyPosition(100, 2048, 0, &block, &offset);
  EXPECT_EQ(block, 0u);
  EXPECT_EQ(offset, 32u + 100 + 1024);
  HTCLayout_BodyPosition(992, 2048, 0, &block, &offset);  // exactly full: body in block 1
  EXPECT_EQ(block, 1u);
  EXPECT_EQ(offset, 32u);

  // An object of exactly E blocks has one extent, one of E + 1 blocks two.
  const uint32_t E = 32;
  // Solves the block count for the body size: 32 * 2016 - 100 - 1024 = 63388 bytes fill the last
  // block to its end, so one byte more starts block 33 and with it a second extent.
  uint32_t exact = E * payload - 100 - 1024;
  EXPECT_EQ(HTCLayout_ObjectBlocks(100, exact, B), E);
  EXPECT_EQ(HTCLayout_ObjectExtents(HTCLayout_ObjectBlocks(100, exact, B), E), 1u);
  EXPECT_EQ(HTCLayout_ObjectExtents(HTCLayout_ObjectBlocks(100, exact + 1, B), E), 2u);
}

}  // namespace

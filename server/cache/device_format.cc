// Field codecs of the cache device format and the geometry that follows
// from the block size.
#include "server/cache/device_format.h"

#include <string.h>

#include "server/cache/store_assert.h"
#include "server/cache/store_messages.h"
#include "server/cache/store_params.h"

const uint32_t HTCSuperBlock_magic[4] = {0x3C51454Cu, 0x20574542u, 0x20434143u, 0x48453C00u};

static_assert(sizeof(HTCDiskHeader::u) == HTC_HEADER_SIZE - 4, "a record body is 60 bytes");

namespace {

void putId(unsigned char* p, const unsigned char* id, size_t n) { memcpy(p, id, n); }

}  // namespace

void HTCSuperBlock_Init(HTCSuperBlock* sb) {
  memset(sb, 0, sizeof *sb);
  memcpy(sb->magic, HTCSuperBlock_magic, sizeof sb->magic);
}

void HTCSuperBlock_Encode(const HTCSuperBlock* sb, unsigned char* block, uint32_t blockSize) {
  HTC_ASSERT(blockSize >= HTC_SB_END);
  memset(block, 0, blockSize);
  for (int i = 0; i < 4; ++i) HTCLe_put32(block + HTC_SB_MAGIC + 4 * i, sb->magic[i]);
  HTCLe_put16(block + HTC_SB_DEVICE_ID, sb->deviceId);
  HTCLe_put32(block + HTC_SB_BLOCK_SIZE, sb->blockSize);
  HTCLe_put32(block + HTC_SB_BLOCK_COUNT, sb->blockCount);
  HTCLe_put32(block + HTC_SB_DEVICE_COUNT, sb->deviceCount);
  HTCLe_put32(block + HTC_SB_EXTENT_SIZE, sb->extentSize);
  HTCLe_put32(block + HTC_SB_FLAGS, sb->flags);
  HTCLe_put32(block + HTC_SB_LAST_MOUNT, sb->lastMount);
  size_t n = strnlen(sb->label, HTC_LABEL_SIZE - 1);
  memcpy(block + HTC_SB_LABEL, sb->label, n);
}

int HTCSuperBlock_Decode(const unsigned char* block, HTCSuperBlock* sb) {
  int valid = 1;
  for (int i = 0; i < 4; ++i) {
    sb->magic[i] = HTCLe_get32(block + HTC_SB_MAGIC + 4 * i);
    if (sb->magic[i] != HTCSuperBlock_magic[i]) valid = 0;
  }
  sb->deviceId = HTCLe_get16(block + HTC_SB_DEVICE_ID);
  sb->blockSize = HTCLe_get32(block + HTC_SB_BLOCK_SIZE);
  sb->blockCount = HTCLe_get32(block + HTC_SB_BLOCK_COUNT);
  sb->deviceCount = HTCLe_get32(block + HTC_SB_DEVICE_COUNT);
  sb->extentSize = HTCLe_get32(block + HTC_SB_EXTENT_SIZE);
  sb->flags = HTCLe_get32(block + HTC_SB_FLAGS);
  sb->lastMount = HTCLe_get32(block + HTC_SB_LAST_MOUNT);
  memcpy(sb->label, block + HTC_SB_LABEL, HTC_LABEL_SIZE);
  sb->label[HTC_LABEL_SIZE - 1] = '\0';
  return valid;
}

void HTCDiskHeader_Encode(const HTCDiskHeader* h, unsigned char out[HTC_HEADER_SIZE]) {
  memset(out, 0, HTC_HEADER_SIZE);
  out[0] = h->kind;
  out[1] = h->flags;
  HTCLe_put16(out + 2, h->generation);
  switch (h->kind) {
    case HTC_KIND_CONTAINER: {
      const HTCContainerRecord& c = h->u.container;
      HTCLe_put16(out + 4, c.deviceId);
      HTCLe_put16(out + 6, c.container);
      HTCLe_put32(out + 8, c.blockSize);
      HTCLe_put32(out + 12, c.containerSize);
      HTCLe_put32(out + 16, c.extentSize);
      break;
    }
    case HTC_KIND_FILE: {
      const HTCFileRecord& f = h->u.file;
      putId(out + 4, f.fileId, HTC_FILE_ID_SIZE);
      HTCLe_put32(out + 24, f.expires);
      HTCLe_put32(out + 28, f.lastModified);
      HTCLe_put32(out + 32, f.lastAccess);
      HTCLe_put32(out + 36, f.maxUnused);
      HTCLe_put32(out + 40, f.sentTime);
      HTCLe_put32(out + 44, f.size);
      HTCLe_put16(out + 48, f.firstBlock);
      HTCLe_put16(out + 50, f.nameLength);
      HTCLocation_put(out + 52, f.firstVariant);
      HTCLe_put16(out + 58, f.varySum);
      HTCLe_put16(out + 60, f.usageCount);
      out[62] = f.loadDelay;
      out[63] = f.state;
      break;
    }
    case HTC_KIND_VARIANT: {
      const HTCVariantRecord& v = h->u.variant;
      putId(out + 4, v.fileId, HTC_FILE_ID_SIZE);
      HTCLe_put32(out + 24, v.lastAccess);
      HTCLe_put32(out + 28, v.size);
      HTCLe_put16(out + 32, v.firstBlock);
      HTCLe_put16(out + 34, v.nameLength);
      HTCLe_put16(out + 36, v.usageCount);
      HTCLocation_put(out + 38, v.next);
      HTCLocation_put(out + 44, v.previous);
      putId(out + 50, v.variantId, HTC_VARIANT_ID_SIZE);
      break;
    }
    case HTC_KIND_EXTENT: {
      const HTCExtentRecord& e = h->u.extent;
      putId(out + 4, e.fileId, HTC_FILE_ID_SIZE);
      HTCLocation_put(out + 24, e.next);
      HTCLocation_put(out + 30, e.previous);
      HTCLe_put16(out + 36, e.sequence);
      HTCLe_put16(out + 38, e.firstBlock);
      HTCLe_put16(out + 40, e.blockCount);
      break;
    }
    default:
      memcpy(out + 4, h->u.raw, sizeof h->u.raw);
      break;
  }
}

void HTCDiskHeader_Decode(const unsigned char in[HTC_HEADER_SIZE], HTCDiskHeader* h) {
  memset(h, 0, sizeof *h);
  h->kind = in[0];
  h->flags = in[1];
  h->generation = HTCLe_get16(in + 2);
  switch (h->kind) {
    case HTC_KIND_CONTAINER: {
      HTCContainerRecord& c = h->u.container;
      c.deviceId = HTCLe_get16(in + 4);
      c.container = HTCLe_get16(in + 6);
      c.blockSize = HTCLe_get32(in + 8);
      c.containerSize = HTCLe_get32(in + 12);
      c.extentSize = HTCLe_get32(in + 16);
      break;
    }
    case HTC_KIND_FILE: {
      HTCFileRecord& f = h->u.file;
      memcpy(f.fileId, in + 4, HTC_FILE_ID_SIZE);
      f.expires = HTCLe_get32(in + 24);
      f.lastModified = HTCLe_get32(in + 28);
      f.lastAccess = HTCLe_get32(in + 32);
      f.maxUnused = HTCLe_get32(in + 36);
      f.sentTime = HTCLe_get32(in + 40);
      f.size = HTCLe_get32(in + 44);
      f.firstBlock = HTCLe_get16(in + 48);
      f.nameLength = HTCLe_get16(in + 50);
      f.firstVariant = HTCLocation_get(in + 52);
      f.varySum = HTCLe_get16(in + 58);
      f.usageCount = HTCLe_get16(in + 60);
      f.loadDelay = in[62];
      f.state = in[63];
      break;
    }
    case HTC_KIND_VARIANT: {
      HTCVariantRecord& v = h->u.variant;
      memcpy(v.fileId, in + 4, HTC_FILE_ID_SIZE);
      v.lastAccess = HTCLe_get32(in + 24);
      v.size = HTCLe_get32(in + 28);
      v.firstBlock = HTCLe_get16(in + 32);
      v.nameLength = HTCLe_get16(in + 34);
      v.usageCount = HTCLe_get16(in + 36);
      v.next = HTCLocation_get(in + 38);
      v.previous = HTCLocation_get(in + 44);
      memcpy(v.variantId, in + 50, HTC_VARIANT_ID_SIZE);
      break;
    }
    case HTC_KIND_EXTENT: {
      HTCExtentRecord& e = h->u.extent;
      memcpy(e.fileId, in + 4, HTC_FILE_ID_SIZE);
      e.next = HTCLocation_get(in + 24);
      e.previous = HTCLocation_get(in + 30);
      e.sequence = HTCLe_get16(in + 36);
      e.firstBlock = HTCLe_get16(in + 38);
      e.blockCount = HTCLe_get16(in + 40);
      break;
    }
    default:
      memcpy(h->u.raw, in + 4, sizeof h->u.raw);
      break;
  }
}

void HTCDiskHeader_MakeFree(HTCDiskHeader* h, uint16_t generation) {
  memset(h, 0, sizeof *h);
  h->kind = HTC_KIND_FREE;
  h->generation = generation;
}

void HTCDiskHeader_MakeContainer(HTCDiskHeader* h, uint16_t generation, uint16_t deviceId,
                                 uint16_t container, const HTCGeometry* g) {
  memset(h, 0, sizeof *h);
  h->kind = HTC_KIND_CONTAINER;
  h->flags = HTC_CNTR_EMPTY;
  h->generation = generation;
  h->u.container = {deviceId, container, g->blockSize, g->containerSize, g->extentSize};
}

int HTCDiskHeader_IsValidContainer(const HTCDiskHeader* h, uint16_t deviceId, uint16_t container,
                                   const HTCGeometry* g) {
  if (h->kind != HTC_KIND_CONTAINER) return 0;
  const HTCContainerRecord& c = h->u.container;
  if (c.deviceId != deviceId || c.container != container || c.blockSize != g->blockSize ||
      c.containerSize != g->containerSize || c.extentSize != g->extentSize) {
    return 0;
  }
  return h->flags == HTC_CNTR_EMPTY || h->flags == HTC_CNTR_FULL || h->flags == HTC_CNTR_COLLECTED;
}

void HTCDataBlockHeader_Encode(const HTCDataBlockHeader* b, unsigned char out[HTC_BLOCK_HEADER_SIZE]) {
  memset(out, 0, HTC_BLOCK_HEADER_SIZE);
  putId(out, b->fileId, HTC_FILE_ID_SIZE);
  putId(out + HTC_FILE_ID_SIZE, b->variantId, HTC_VARIANT_ID_SIZE);
}

void HTCDataBlockHeader_Decode(const unsigned char in[HTC_BLOCK_HEADER_SIZE], HTCDataBlockHeader* b) {
  memcpy(b->fileId, in, HTC_FILE_ID_SIZE);
  memcpy(b->variantId, in + HTC_FILE_ID_SIZE, HTC_VARIANT_ID_SIZE);
}

int HTCDataBlockHeader_Matches(const unsigned char* block, const unsigned char* fileId,
                               const unsigned char* variantId) {
  static const unsigned char kNoVariant[HTC_VARIANT_ID_SIZE] = {};
  return memcmp(block, fileId, HTC_FILE_ID_SIZE) == 0 &&
         memcmp(block + HTC_FILE_ID_SIZE, variantId ? variantId : kNoVariant, HTC_VARIANT_ID_SIZE) == 0;
}

int HTCGeometry_Compute(uint32_t blockSize, HTCGeometry* g, int* error) {
  int log2B = 0;
  int e = HTCFs_ValidateBlockSize(blockSize, &log2B, error);
  if (e != HTC_OK) return e;
  g->blockSize = blockSize;
  g->log2B = log2B;
  g->containerSize = (8u << 20) / blockSize;
  if (g->containerSize < 256) g->containerSize = 256;
  g->extentSize = (64u << 10) / blockSize;
  if (g->extentSize < 2) g->extentSize = 2;
  g->headersPerBlock = blockSize / HTC_HEADER_SIZE;
  g->headerBlocks = g->containerSize / g->headersPerBlock;
  g->dataBlocks = g->containerSize - g->headerBlocks;
  return HTC_OK;
}

uint64_t HTCGeometry_DeviceBlock(const HTCGeometry* g, uint32_t container, uint32_t index) {
  if (container == HTC_CONTAINER_SUPER) return 0;
  HTC_ASSERT(index < g->containerSize);
  return 1 + static_cast<uint64_t>(container) * g->containerSize + index;
}

void HTCGeometry_HeaderSlot(const HTCGeometry* g, uint32_t slot, uint32_t* index, uint32_t* offset) {
  HTC_ASSERT(slot < g->containerSize);
  *index = g->dataBlocks + slot / g->headersPerBlock;
  *offset = (slot % g->headersPerBlock) * HTC_HEADER_SIZE;
}

int HTCGeometry_Containers(const HTCGeometry* g, uint64_t blocks, uint32_t* containers, int* error) {
  uint64_t n = blocks == 0 ? 0 : (blocks - 1) / g->containerSize;
  int e = HTC_OK;
  if (n < 2) {
    e = HTC_E_FEW_CONTAINERS;
  } else if (n > HTC_MAX_CONTAINERS) {
    e = HTC_E_MANY_CONTAINERS;
  }
  if (containers) *containers = e == HTC_OK ? static_cast<uint32_t>(n) : 0;
  if (error) *error = e;
  return e;
}

int HTCLayout_NameFits(uint32_t nameLength, uint32_t blockSize) {
  return nameLength >= 1 && nameLength <= HTC_NAME_MAX &&
         static_cast<uint64_t>(HTC_BLOCK_HEADER_SIZE) + HTC_HEADER_AREA + nameLength <= blockSize;
}

uint32_t HTCLayout_ObjectBlocks(uint32_t nameLength, uint32_t size, uint32_t blockSize) {
  uint64_t bytes = static_cast<uint64_t>(nameLength) + HTC_HEADER_AREA + size;
  uint64_t payload = blockSize - HTC_BLOCK_HEADER_SIZE;
  return static_cast<uint32_t>((bytes + payload - 1) / payload);
}

uint32_t HTCLayout_ObjectExtents(uint32_t blocks, uint32_t extentSize) {
  return extentSize == 0 ? 0 : (blocks + extentSize - 1) / extentSize;
}

void HTCLayout_BodyPosition(uint32_t nameLength, uint32_t blockSize, uint64_t q, uint32_t* block,
                            uint32_t* offset) {
  uint64_t payload = blockSize - HTC_BLOCK_HEADER_SIZE;
  uint64_t start = HTC_BLOCK_HEADER_SIZE + HTC_HEADER_AREA + static_cast<uint64_t>(nameLength) < blockSize
                       ? static_cast<uint64_t>(nameLength) + HTC_HEADER_AREA
                       : payload;
  uint64_t p = start + q;
  *block = static_cast<uint32_t>(p / payload);
  *offset = static_cast<uint32_t>(HTC_BLOCK_HEADER_SIZE + p % payload);
}

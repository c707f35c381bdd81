// Field codecs of the cache device format and the geometry that follows
// from the block size.
#include "server/cache/device_format.h"

#include <string.h>

#include "server/cache/record_layout.h"

#include "server/cache/store_assert.h"
#include "server/cache/store_messages.h"
#include "server/cache/store_params.h"

// Turns the typed records of a cache device into bytes and back, and works out where containers,
// header slots and object bytes lie. The geometry is computed first from the block size; building
// or validating a container record and every address inside a container depend on it. Encoders
// clear their output before placing fields, so bytes that no field covers reach the device as
// zero. A header record's kind byte selects the union member in both directions. The functions
// keep no state between calls and work on buffers the caller owns.
const uint32_t HTCSuperBlock_magic[4] = {0x3C51454Cu, 0x20574542u, 0x20434143u, 0x48453C00u};

// Kind, flags and generation take the first 4 of the 64 bytes. The file record fills the other 60
// exactly (20 of id, 24 of 32-bit fields, 16 of the rest), so a field added there enlarges the
// union and stops the build here.
static_assert(sizeof(HTCDiskHeader::u) == HTC_HEADER_SIZE - 4, "a record body is 60 bytes");
// The default cases of the encoder and the decoder pair raw with this field, so the two widths
// must agree for an unknown kind to survive a round trip.
static_assert(sizeof(HTCDiskHeader::u.raw) == htcrec::Free::unused.width, "a record body is the free record's");

namespace {

void putId(unsigned char* p, const unsigned char* id, size_t n) { memcpy(p, id, n); }

}  // namespace

// Encode writes the magic held in the struct, not the constant, so a super block built from
// scratch has to start here or Decode will reject what was written.
void HTCSuperBlock_Init(HTCSuperBlock* sb) {
  memset(sb, 0, sizeof *sb);
  memcpy(sb->magic, HTCSuperBlock_magic, sizeof sb->magic);
}

void HTCSuperBlock_Encode(const HTCSuperBlock* sb, unsigned char* block, uint32_t blockSize) {
  // The label field starts at 556 and takes 128 bytes, so 684 bytes is the least that holds every
  // field.
  HTC_ASSERT(blockSize >= HTC_SB_END);
  memset(block, 0, blockSize);
  // The first word, 0x3C51454C, lands in bytes 512 to 515 as 4C 45 51 3C.
  for (int i = 0; i < 4; ++i) HTCLe_put32(block + HTC_SB_MAGIC + 4 * i, sb->magic[i]);
  HTCLe_put16(block + HTC_SB_DEVICE_ID, sb->deviceId);
  HTCLe_put32(block + HTC_SB_BLOCK_SIZE, sb->blockSize);
  HTCLe_put32(block + HTC_SB_BLOCK_COUNT, sb->blockCount);
  HTCLe_put32(block + HTC_SB_DEVICE_COUNT, sb->deviceCount);
  HTCLe_put32(block + HTC_SB_EXTENT_SIZE, sb->extentSize);
  HTCLe_put32(block + HTC_SB_FLAGS, sb->flags);
  HTCLe_put32(block + HTC_SB_LAST_MOUNT, sb->lastMount);
  // At most 127 characters are copied, so byte 683 keeps the zero from the memset and the stored
  // label is terminated even when the source fills its array.
  size_t n = strnlen(sb->label, HTC_LABEL_SIZE - 1);
  memcpy(block + HTC_SB_LABEL, sb->label, n);
}

// Every field is filled in even when the magic does not match, so the caller must test the result
// before using them. Only the magic is judged here; block size, counts and flags are returned as
// read.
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
  // The 128 bytes come from the device and may hold no NUL, so the last one is overwritten to keep
  // the label a proper string.
  sb->label[HTC_LABEL_SIZE - 1] = '\0';
  return valid;
}

void HTCDiskHeader_Encode(const HTCDiskHeader* h, unsigned char out[HTC_HEADER_SIZE]) {
  namespace rec = htcrec;
  memset(out, 0, HTC_HEADER_SIZE);
  HTCRec_put(out, rec::Head::kind, h->kind);
  HTCRec_put(out, rec::Head::flags, h->flags);
  HTCRec_put(out, rec::Head::generation, h->generation);
  // The kind must already agree with the union member the caller filled, since it alone decides
  // which member is read. A field added to one of these cases needs its counterpart in Decode, or
  // it is lost on the next read.
  switch (h->kind) {
    case HTC_KIND_CONTAINER: {
      const HTCContainerRecord& c = h->u.container;
      HTCRec_put(out, rec::Container::deviceId, c.deviceId);
      HTCRec_put(out, rec::Container::container, c.container);
      HTCRec_put(out, rec::Container::blockSize, c.blockSize);
      HTCRec_put(out, rec::Container::containerSize, c.containerSize);
      HTCRec_put(out, rec::Container::extentSize, c.extentSize);
      break;
    }
    case HTC_KIND_FILE: {
      const HTCFileRecord& f = h->u.file;
      // The file id is described once for files, variants and extents, so it has the same position
      // in all three kinds.
      HTCRec_putBytes(out, rec::Object::fileId, f.fileId);
      HTCRec_put(out, rec::File::expires, f.expires);
      HTCRec_put(out, rec::File::lastModified, f.lastModified);
      HTCRec_put(out, rec::File::lastAccess, f.lastAccess);
      HTCRec_put(out, rec::File::maxUnused, f.maxUnused);
      HTCRec_put(out, rec::File::sentTime, f.sentTime);
      HTCRec_put(out, rec::File::size, f.size);
      HTCRec_put(out, rec::File::firstBlock, f.firstBlock);
      HTCRec_put(out, rec::File::nameLength, f.nameLength);
      HTCRec_put(out, rec::File::firstVariant, f.firstVariant);
      HTCRec_put(out, rec::File::varySum, f.varySum);
      HTCRec_put(out, rec::File::usageCount, f.usageCount);
      HTCRec_put(out, rec::File::loadDelay, f.loadDelay);
      HTCRec_put(out, rec::File::state, f.state);
      break;
    }
    case HTC_KIND_VARIANT: {
      const HTCVariantRecord& v = h->u.variant;
      HTCRec_putBytes(out, rec::Object::fileId, v.fileId);
      HTCRec_put(out, rec::Variant::lastAccess, v.lastAccess);
      HTCRec_put(out, rec::Variant::size, v.size);
      HTCRec_put(out, rec::Variant::firstBlock, v.firstBlock);
      HTCRec_put(out, rec::Variant::nameLength, v.nameLength);
      HTCRec_put(out, rec::Variant::usageCount, v.usageCount);
      HTCRec_put(out, rec::Variant::next, v.next);
      HTCRec_put(out, rec::Variant::previous, v.previous);
      HTCRec_putBytes(out, rec::Variant::variantId, v.variantId);
      break;
    }
    case HTC_KIND_EXTENT: {
      const HTCExtentRecord& e = h->u.extent;
      HTCRec_putBytes(out, rec::Object::fileId, e.fileId);
      HTCRec_put(out, rec::Extent::next, e.next);
      HTCRec_put(out, rec::Extent::previous, e.previous);
      HTCRec_put(out, rec::Extent::sequence, e.sequence);
      HTCRec_put(out, rec::Extent::firstBlock, e.firstBlock);
      HTCRec_put(out, rec::Extent::blockCount, e.blockCount);
      break;
    }
    // Free records and kinds not listed above carry their body through unchanged.
    default: HTCRec_putBytes(out, rec::Free::unused, h->u.raw); break;
  }
}

void HTCDiskHeader_Decode(const unsigned char in[HTC_HEADER_SIZE], HTCDiskHeader* h) {
  namespace rec = htcrec;
  // Clearing the whole struct leaves zeros in the union bytes that the chosen kind does not use.
  memset(h, 0, sizeof *h);
  h->kind = HTCRec_get(in, rec::Head::kind);
  h->flags = HTCRec_get(in, rec::Head::flags);
  h->generation = HTCRec_get(in, rec::Head::generation);
  switch (h->kind) {
    case HTC_KIND_CONTAINER: {
      HTCContainerRecord& c = h->u.container;
      c.deviceId = HTCRec_get(in, rec::Container::deviceId);
      c.container = HTCRec_get(in, rec::Container::container);
      c.blockSize = HTCRec_get(in, rec::Container::blockSize);
      c.containerSize = HTCRec_get(in, rec::Container::containerSize);
      c.extentSize = HTCRec_get(in, rec::Container::extentSize);
      break;
    }
    case HTC_KIND_FILE: {
      HTCFileRecord& f = h->u.file;
      HTCRec_getBytes(in, rec::Object::fileId, f.fileId);
      f.expires = HTCRec_get(in, rec::File::expires);
      f.lastModified = HTCRec_get(in, rec::File::lastModified);
      f.lastAccess = HTCRec_get(in, rec::File::lastAccess);
      f.maxUnused = HTCRec_get(in, rec::File::maxUnused);
      f.sentTime = HTCRec_get(in, rec::File::sentTime);
      f.size = HTCRec_get(in, rec::File::size);
      f.firstBlock = HTCRec_get(in, rec::File::firstBlock);
      f.nameLength = HTCRec_get(in, rec::File::nameLength);
      f.firstVariant = HTCRec_get(in, rec::File::firstVariant);
      f.varySum = HTCRec_get(in, rec::File::varySum);
      f.usageCount = HTCRec_get(in, rec::File::usageCount);
      f.loadDelay = HTCRec_get(in, rec::File::loadDelay);
      f.state = HTCRec_get(in, rec::File::state);
      break;
    }
    case HTC_KIND_VARIANT: {
      HTCVariantRecord& v = h->u.variant;
      HTCRec_getBytes(in, rec::Object::fileId, v.fileId);
      v.lastAccess = HTCRec_get(in, rec::Variant::lastAccess);
      v.size = HTCRec_get(in, rec::Variant::size);
      v.firstBlock = HTCRec_get(in, rec::Variant::firstBlock);
      v.nameLength = HTCRec_get(in, rec::Variant::nameLength);
      v.usageCount = HTCRec_get(in, rec::Variant::usageCount);
      v.next = HTCRec_get(in, rec::Variant::next);
      v.previous = HTCRec_get(in, rec::Variant::previous);
      HTCRec_getBytes(in, rec::Variant::variantId, v.variantId);
      break;
    }
    case HTC_KIND_EXTENT: {
      HTCExtentRecord& e = h->u.extent;
      HTCRec_getBytes(in, rec::Object::fileId, e.fileId);
      e.next = HTCRec_get(in, rec::Extent::next);
      e.previous = HTCRec_get(in, rec::Extent::previous);
      e.sequence = HTCRec_get(in, rec::Extent::sequence);
      e.firstBlock = HTCRec_get(in, rec::Extent::firstBlock);
      e.blockCount = HTCRec_get(in, rec::Extent::blockCount);
      break;
    }
    default: HTCRec_getBytes(in, rec::Free::unused, h->u.raw); break;
  }
}

// The body is zeroed too, so encoding the result also wipes the ids and links of the record that
// was in the slot. The generation is stored as given; advancing it is up to the caller.
void HTCDiskHeader_MakeFree(HTCDiskHeader* h, uint16_t generation) {
  memset(h, 0, sizeof *h);
  h->kind = HTC_KIND_FREE;
  h->generation = generation;
}

void HTCDiskHeader_MakeContainer(HTCDiskHeader* h, uint16_t generation, uint16_t deviceId, uint16_t container,
                                 const HTCGeometry* g) {
  memset(h, 0, sizeof *h);
  h->kind = HTC_KIND_CONTAINER;
  h->flags = HTC_CNTR_EMPTY;
  h->generation = generation;
  // The initialiser is positional and depends on the order of the fields in HTCContainerRecord.
  h->u.container = {deviceId, container, g->blockSize, g->containerSize, g->extentSize};
}

int HTCDiskHeader_IsValidContainer(const HTCDiskHeader* h, uint16_t deviceId, uint16_t container,
                                   const HTCGeometry* g) {
  if (h->kind != HTC_KIND_CONTAINER) return 0;
  const HTCContainerRecord& c = h->u.container;
  // The record repeats the geometry it was formatted with. One written for 4096-byte blocks (2048
  // blocks a container, 16 an extent) is refused when the instance uses 8192 (1024 and 8). The
  // generation is not compared.
  if (c.deviceId != deviceId || c.container != container || c.blockSize != g->blockSize ||
      c.containerSize != g->containerSize || c.extentSize != g->extentSize) {
    return 0;
  }
  // Comparing whole values instead of testing bits rejects 0, combinations such as 0x03, and any
  // unknown bit.
  return h->flags == HTC_CNTR_EMPTY || h->flags == HTC_CNTR_FULL || h->flags == HTC_CNTR_COLLECTED;
}

// The ids take 20 and 6 bytes; bytes 26 to 31 stay zero.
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
  // A plain file's blocks carry a zero variant id, so a NULL argument matches those and not the
  // blocks of a variant with a non-zero id.
  static const unsigned char kNoVariant[HTC_VARIANT_ID_SIZE] = {};
  return memcmp(block, fileId, HTC_FILE_ID_SIZE) == 0 &&
         memcmp(block + HTC_FILE_ID_SIZE, variantId ? variantId : kNoVariant, HTC_VARIANT_ID_SIZE) == 0;
}

// When the block size is refused, the geometry is left untouched.
int HTCGeometry_Compute(uint32_t blockSize, HTCGeometry* g, int* error) {
  int log2B = 0;
  int e = HTCFs_ValidateBlockSize(blockSize, &log2B, error);
  if (e != HTC_OK) return e;
  g->blockSize = blockSize;
  g->log2B = log2B;
  g->containerSize = (8u << 20) / blockSize;
  // Both lower limits matter only above 32768 bytes a block, where the quotients drop below 256
  // and 2.
  if (g->containerSize < 256) g->containerSize = 256;
  g->extentSize = (64u << 10) / blockSize;
  if (g->extentSize < 2) g->extentSize = 2;
  g->headersPerBlock = blockSize / HTC_HEADER_SIZE;
  // With 4096-byte blocks there are 64 headers a block and 2048 blocks a container, which gives 32
  // header blocks and 2016 data blocks.
  g->headerBlocks = g->containerSize / g->headersPerBlock;
  g->dataBlocks = g->containerSize - g->headerBlocks;
  return HTC_OK;
}

// Block 0 belongs to the super block, so container 0 begins at block 1. With 2048 blocks a
// container, index 5 of container 2 is block 1 + 4096 + 5 = 4102.
uint64_t HTCGeometry_DeviceBlock(const HTCGeometry* g, uint32_t container, uint32_t index) {
  // This must precede the assertion and the multiplication, because the number is a marker and not
  // a real container; the index is ignored.
  if (container == HTC_CONTAINER_SUPER) return 0;
  HTC_ASSERT(index < g->containerSize);
  return 1 + static_cast<uint64_t>(container) * g->containerSize + index;
}

// The header blocks follow the data blocks. With 4096-byte blocks slot 70 lies in block 2016 + 1 =
// 2017 at offset 6 * 64 = 384, and slot 0, the container record, opens block 2016.
void HTCGeometry_HeaderSlot(const HTCGeometry* g, uint32_t slot, uint32_t* index, uint32_t* offset) {
  HTC_ASSERT(slot < g->containerSize);
  *index = g->dataBlocks + slot / g->headersPerBlock;
  *offset = (slot % g->headersPerBlock) * HTC_HEADER_SIZE;
}

int HTCGeometry_Containers(const HTCGeometry* g, uint64_t blocks, uint32_t* containers, int* error) {
  // Without the zero test the unsigned subtraction would wrap and report too many containers
  // instead of too few. With 2048 blocks a container, 4097 blocks give 2 containers and 4096 give
  // only 1, which is refused.
  uint64_t n = blocks == 0 ? 0 : (blocks - 1) / g->containerSize;
  int e = HTC_OK;
  if (n < 2) {
    e = HTC_E_FEW_CONTAINERS;
  } else if (n > HTC_MAX_CONTAINERS) {
    e = HTC_E_MANY_CONTAINERS;
  }
  // Both output pointers are optional; a refused device gets a count of 0, and success also writes
  // the error.
  if (containers) *containers = e == HTC_OK ? static_cast<uint32_t>(n) : 0;
  if (error) *error = e;
  return e;
}

// Blocks of 2048 bytes allow names up to 992 bytes, while with 4096 the limit of 1024 applies
// first.
int HTCLayout_NameFits(uint32_t nameLength, uint32_t blockSize) {
  return nameLength >= 1 && nameLength <= HTC_NAME_MAX &&
         static_cast<uint64_t>(HTC_BLOCK_HEADER_SIZE) + HTC_HEADER_AREA + nameLength <= blockSize;
}

uint32_t HTCLayout_ObjectBlocks(uint32_t nameLength, uint32_t size, uint32_t blockSize) {
  // The sum is 64-bit because a body size near 4 GiB would wrap in 32 bits. A 20-byte name and a
  // 10000-byte body in 4096-byte blocks make 11044 bytes over 4064 of payload, so 3 blocks; an
  // empty body still needs one.
  uint64_t bytes = static_cast<uint64_t>(nameLength) + HTC_HEADER_AREA + size;
  uint64_t payload = blockSize - HTC_BLOCK_HEADER_SIZE;
  return static_cast<uint32_t>((bytes + payload - 1) / payload);
}

uint32_t HTCLayout_ObjectExtents(uint32_t blocks, uint32_t extentSize) {
  // An extent size of 0 yields 0 instead of a division by zero; with 16 blocks an extent, 16
  // blocks need one extent and 17 need two.
  return extentSize == 0 ? 0 : (blocks + extentSize - 1) / extentSize;
}

void HTCLayout_BodyPosition(uint32_t nameLength, uint32_t blockSize, uint64_t q, uint32_t* block, uint32_t* offset) {
  uint64_t payload = blockSize - HTC_BLOCK_HEADER_SIZE;
  // Positions are counted in payload bytes, leaving out the block headers. If the name and header
  // area leave no room in the first block, the body starts at block 1.
  uint64_t start = HTC_BLOCK_HEADER_SIZE + HTC_HEADER_AREA + static_cast<uint64_t>(nameLength) < blockSize
                       ? static_cast<uint64_t>(nameLength) + HTC_HEADER_AREA
                       : payload;
  // With a 20-byte name and 4096-byte blocks the start is 1044, so body byte 0 is at offset 1076
  // of block 0, and byte 3020 reaches 4064 and moves to offset 32 of block 1.
  uint64_t p = start + q;
  *block = static_cast<uint32_t>(p / payload);
  *offset = static_cast<uint32_t>(HTC_BLOCK_HEADER_SIZE + p % payload);
}

// The on-device layout of a cache device: the super block in block 0, the
// containers that follow it, the 64-byte header records of each kind, the
// 32-byte header of every data block, and how an object's bytes lie in its
// blocks.
//
// Every integer on a device is unsigned little-endian. Records are kept in
// memory as typed structs and turned into bytes, and back, only by the
// field codecs below; no struct is ever copied to or from a device. Where
// each field of a 64-byte header record lies is written once, in
// record_layout.h.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "corvlib/export.h"

#define HTC_FILE_ID_SIZE 20
#define HTC_VARIANT_ID_SIZE 6

// Sizes of the format.
#define HTC_HEADER_SIZE 64         // one header record
#define HTC_BLOCK_HEADER_SIZE 32   // the header of a data block
#define HTC_HEADER_AREA 1024       // the area of an object that holds its response headers
#define HTC_NAME_MAX 1024          // longest stored name, its NUL included
#define HTC_LABEL_SIZE 128         // label field of the super block
#define HTC_MAX_CONTAINERS 65534u  // containers a device may have

// The label every super-block writer uses.
#define HTC_DEVICE_LABEL "Qel HTML Proxy Cache"

// Super block flags.
#define HTC_SB_IN_USE 1u
#define HTC_SB_CLEAN 2u
#define HTC_SB_FORMATTED 4u

// Device ids with a meaning of their own.
#define HTC_DEVICE_UNASSIGNED 0xFFFFu  // in a super block: not yet given an id
#define HTC_DEVICE_FAILED 0xFFFEu      // in memory: the device failed its check
#define HTC_DEVICE_TEMP 0xFFFDu        // in memory: the temporary containers
#define HTC_DEVICE_MEMORY 42u          // the memory cache's pseudo-device
#define HTC_CONTAINER_SUPER 0xFFFFu    // container number of block 0 in a block address

// Header record kinds (byte 0).
#define HTC_KIND_CONTAINER 'c'
#define HTC_KIND_FILE 'f'
#define HTC_KIND_VARIANT 'v'
#define HTC_KIND_EXTENT 'e'
#define HTC_KIND_FREE 'x'

// Container record states (byte 1): exactly one is set.
#define HTC_CNTR_EMPTY 0x01u
#define HTC_CNTR_FULL 0x02u
#define HTC_CNTR_COLLECTED 0x04u

// File record flags (byte 1); a variant uses CLFLAG, EXTENTS, CREATED and
// ORPHAN, an extent only ORPHAN.
#define HTC_F_REVALIDATE 0x01u
#define HTC_F_CLFLAG 0x02u
#define HTC_F_EXTENTS 0x04u
#define HTC_F_CREATED 0x08u
#define HTC_F_CDF 0x10u
#define HTC_F_LOADDELAY 0x20u
#define HTC_F_UPDATING 0x40u
#define HTC_F_ORPHAN 0x80u

// File record state bits (byte 63) the store itself reads.
#define HTC_S_UNUSABLE 0x01u
#define HTC_S_MUSTREVALIDATE 0x08u

// Little-endian field codecs.
inline uint16_t HTCLe_get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t HTCLe_get32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline void HTCLe_put16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
inline void HTCLe_put32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// A header location: device id, container number and slot, stored as 6
// bytes in that order. All three 0xFFFF means none.
struct HTCLocation {
  uint16_t device;
  uint16_t container;
  uint16_t slot;
};

inline constexpr HTCLocation kHTCLocationNone = {0xFFFF, 0xFFFF, 0xFFFF};

inline bool HTCLocation_isNone(const HTCLocation& l) {
  return l.device == 0xFFFF && l.container == 0xFFFF && l.slot == 0xFFFF;
}
inline bool operator==(const HTCLocation& a, const HTCLocation& b) {
  return a.device == b.device && a.container == b.container && a.slot == b.slot;
}
inline void HTCLocation_put(unsigned char* p, const HTCLocation& l) {
  HTCLe_put16(p, l.device);
  HTCLe_put16(p + 2, l.container);
  HTCLe_put16(p + 4, l.slot);
}
inline HTCLocation HTCLocation_get(const unsigned char* p) {
  return {HTCLe_get16(p), HTCLe_get16(p + 2), HTCLe_get16(p + 4)};
}

// The super block: the whole of block 0.
struct HTCSuperBlock {
  uint32_t magic[4];  // HTCSuperBlock_magic when valid
  uint16_t deviceId;
  uint32_t blockSize;
  uint32_t blockCount;
  uint32_t deviceCount;
  uint32_t extentSize;
  uint32_t flags;
  uint32_t lastMount;
  char label[HTC_LABEL_SIZE];  // NUL-terminated
};

// Byte offsets of the super block's fields.
#define HTC_SB_MAGIC 512
#define HTC_SB_DEVICE_ID 528
#define HTC_SB_BLOCK_SIZE 532
#define HTC_SB_BLOCK_COUNT 536
#define HTC_SB_DEVICE_COUNT 540
#define HTC_SB_EXTENT_SIZE 544
#define HTC_SB_FLAGS 548
#define HTC_SB_LAST_MOUNT 552
#define HTC_SB_LABEL 556
#define HTC_SB_END 684  // first byte after the label; the block is zero from here

// The four magic words "<QEL WEB CACHE<" and a NUL: each word's value is the
// big-endian code of its four characters, stored little-endian.
extern const uint32_t HTCSuperBlock_magic[4];

// The container record, kind 'c', in slot 0 of every container; its state
// is the record's flags byte.
struct HTCContainerRecord {
  uint16_t deviceId;
  uint16_t container;
  uint32_t blockSize;
  uint32_t containerSize;
  uint32_t extentSize;
};

// A file record, kind 'f'.
struct HTCFileRecord {
  unsigned char fileId[HTC_FILE_ID_SIZE];
  uint32_t expires;
  uint32_t lastModified;
  uint32_t lastAccess;
  uint32_t maxUnused;
  uint32_t sentTime;
  uint32_t size;        // body bytes
  uint16_t firstBlock;  // first data block, or with HTC_F_EXTENTS the slot of extent 0
  uint16_t nameLength;  // the stored URI with its NUL, 1 to 1024
  HTCLocation firstVariant;
  uint16_t varySum;  // shared by all variants; 0 while there was none
  uint16_t usageCount;
  uint8_t loadDelay;
  uint8_t state;
};

// A variant record, kind 'v'.
struct HTCVariantRecord {
  unsigned char fileId[HTC_FILE_ID_SIZE];  // the parent file's id
  uint32_t lastAccess;
  uint32_t size;
  uint16_t firstBlock;
  uint16_t nameLength;  // the vary string with its NUL
  uint16_t usageCount;
  HTCLocation next;      // the variant placed before this one, or none
  HTCLocation previous;  // the one placed after it, or the parent file record
  unsigned char variantId[HTC_VARIANT_ID_SIZE];
};

// An extent record, kind 'e'.
struct HTCExtentRecord {
  unsigned char fileId[HTC_FILE_ID_SIZE];
  HTCLocation next;      // the next extent record, or none for the last
  HTCLocation previous;  // the owner for sequence 0, else the previous extent record
  uint16_t sequence;
  uint16_t firstBlock;
  uint16_t blockCount;  // 1 to E
};

// One 64-byte header record: kind, flags, generation and the body of its
// kind. A free record, or a record of a kind the format does not know,
// keeps its 60 body bytes as they were.
struct HTCDiskHeader {
  uint8_t kind;
  uint8_t flags;
  uint16_t generation;
  union {
    HTCContainerRecord container;
    HTCFileRecord file;
    HTCVariantRecord variant;
    HTCExtentRecord extent;
    unsigned char raw[HTC_HEADER_SIZE - 4];
  } u;
};

// The first 32 bytes of every data block of an object.
struct HTCDataBlockHeader {
  unsigned char fileId[HTC_FILE_ID_SIZE];
  unsigned char variantId[HTC_VARIANT_ID_SIZE];  // zero for a plain file
};

// The sizes that follow from the block size B.
struct HTCGeometry {
  uint32_t blockSize;  // B
  int log2B;
  uint32_t containerSize;    // C: 8 MiB / B, at least 256
  uint32_t extentSize;       // E: 64 KiB / B, at least 2
  uint32_t headersPerBlock;  // h = B / 64
  uint32_t headerBlocks;     // C / h
  uint32_t dataBlocks;       // D = C - C / h
};

CORV_BEGIN_DECLS

// Writes a super block into a whole block of blockSize bytes: zero
// everywhere but the magic and the fields; the label is cut to 127 bytes.
void HTCSuperBlock_Encode(const HTCSuperBlock* sb, unsigned char* block, uint32_t blockSize);
// Reads the fields of a super block from block 0 (at least HTC_SB_END
// bytes). Non-zero when the four magic words match.
int HTCSuperBlock_Decode(const unsigned char* block, HTCSuperBlock* sb);
// A super block with the magic set and every other field zero.
void HTCSuperBlock_Init(HTCSuperBlock* sb);

void HTCDiskHeader_Encode(const HTCDiskHeader* h, unsigned char out[HTC_HEADER_SIZE]);
void HTCDiskHeader_Decode(const unsigned char in[HTC_HEADER_SIZE], HTCDiskHeader* h);
// A free record of a generation (flags 0).
void HTCDiskHeader_MakeFree(HTCDiskHeader* h, uint16_t generation);
// An empty container record of a generation.
void HTCDiskHeader_MakeContainer(HTCDiskHeader* h, uint16_t generation, uint16_t deviceId, uint16_t container,
                                 const HTCGeometry* g);
// Non-zero when a record is the valid container record of (deviceId,
// container) in geometry g: kind 'c', the expected fields and exactly one
// state bit.
int HTCDiskHeader_IsValidContainer(const HTCDiskHeader* h, uint16_t deviceId, uint16_t container, const HTCGeometry* g);

void HTCDataBlockHeader_Encode(const HTCDataBlockHeader* b, unsigned char out[HTC_BLOCK_HEADER_SIZE]);
void HTCDataBlockHeader_Decode(const unsigned char in[HTC_BLOCK_HEADER_SIZE], HTCDataBlockHeader* b);
// Non-zero when bytes 0 to 25 of a data block carry the file and variant
// id (a NULL variant id stands for six zero bytes).
int HTCDataBlockHeader_Matches(const unsigned char* block, const unsigned char* fileId, const unsigned char* variantId);

// The geometry of block size B (error 11 when the store refuses B).
int HTCGeometry_Compute(uint32_t blockSize, HTCGeometry* g, int* error);
// The device block of (container, index in the container); container 0xFFFF
// means block 0.
uint64_t HTCGeometry_DeviceBlock(const HTCGeometry* g, uint32_t container, uint32_t index);
// Where header slot s of a container lies: the block index in the container
// and the byte offset in that block.
void HTCGeometry_HeaderSlot(const HTCGeometry* g, uint32_t slot, uint32_t* index, uint32_t* offset);
// The containers of a device of `blocks` blocks: floor((N - 1) / C); fewer
// than 2 gives error 16, more than 65534 error 29. Returns the error.
int HTCGeometry_Containers(const HTCGeometry* g, uint64_t blocks, uint32_t* containers, int* error);

// Object layout. L is the stored name's length with its NUL.
// Non-zero when the name and the header area fit the first block
// (1056 + L <= B); the store only keeps such objects, so that the block
// count below always agrees with where the bytes lie.
int HTCLayout_NameFits(uint32_t nameLength, uint32_t blockSize);
// Data blocks of an object of `size` body bytes: ceil((L + 1024 + size) / (B - 32)).
uint32_t HTCLayout_ObjectBlocks(uint32_t nameLength, uint32_t size, uint32_t blockSize);
// Extents of an object of `blocks` blocks: ceil(blocks / E).
uint32_t HTCLayout_ObjectExtents(uint32_t blocks, uint32_t extentSize);
// Where body byte q lies: the object's block j and the offset in it.
void HTCLayout_BodyPosition(uint32_t nameLength, uint32_t blockSize, uint64_t q, uint32_t* block, uint32_t* offset);

CORV_END_DECLS

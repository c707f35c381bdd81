// The fields of the 64-byte header records of a cache device, written
// once: one row per field with the kinds of record that carry it, its byte
// offset and its width. The record codecs, the file operations, the
// writers, the compactor, the collector, the memory dump and the device
// check all reach record bytes through the fields made from this table
// (htcrec::File::size, htcrec::Extent::next, ...) and the accessors below,
// which take the width from the field; no other code writes an offset into
// a record.
//
// The checks at the end prove at compile time that the fields of one kind
// neither overlap nor pass the end of the record and that, with the
// reserved rows, they cover it whole.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <type_traits>

#include "server/cache/device_format.h"

// X(kind, field, offset, width, type): the type is the value a field
// holds: U8, U16 and U32 are little-endian integers, Loc a header location
// (three U16: device, container, slot), Bytes bytes kept as they are.
#define HTC_RECORD_FIELDS(X)                                          \
  /* The head of every record. */                                     \
  X(Head, kind, 0, 1, U8)                                             \
  X(Head, flags, 1, 1, U8) /* the state of a container record */      \
  X(Head, generation, 2, 2, U16)                                      \
  /* Container record, kind 'c', slot 0 of every container. */        \
  X(Container, deviceId, 4, 2, U16)                                   \
  X(Container, container, 6, 2, U16)                                  \
  X(Container, blockSize, 8, 4, U32)                                  \
  X(Container, containerSize, 12, 4, U32)                             \
  X(Container, extentSize, 16, 4, U32)                                \
  X(Container, reserved, 20, 44, Bytes)                               \
  /* The file's id, in its file, variant and extent records alike. */ \
  X(Object, fileId, 4, HTC_FILE_ID_SIZE, Bytes)                       \
  /* File record, kind 'f'. */                                        \
  X(File, expires, 24, 4, U32)                                        \
  X(File, lastModified, 28, 4, U32)                                   \
  X(File, lastAccess, 32, 4, U32)                                     \
  X(File, maxUnused, 36, 4, U32)                                      \
  X(File, sentTime, 40, 4, U32)                                       \
  X(File, size, 44, 4, U32)                                           \
  X(File, firstBlock, 48, 2, U16) /* or the slot of extent 0 */       \
  X(File, nameLength, 50, 2, U16)                                     \
  X(File, firstVariant, 52, 6, Loc)                                   \
  X(File, varySum, 58, 2, U16)                                        \
  X(File, usageCount, 60, 2, U16)                                     \
  X(File, loadDelay, 62, 1, U8)                                       \
  X(File, state, 63, 1, U8)                                           \
  /* Variant record, kind 'v'. */                                     \
  X(Variant, lastAccess, 24, 4, U32)                                  \
  X(Variant, size, 28, 4, U32)                                        \
  X(Variant, firstBlock, 32, 2, U16)                                  \
  X(Variant, nameLength, 34, 2, U16)                                  \
  X(Variant, usageCount, 36, 2, U16)                                  \
  X(Variant, next, 38, 6, Loc)                                        \
  X(Variant, previous, 44, 6, Loc)                                    \
  X(Variant, variantId, 50, HTC_VARIANT_ID_SIZE, Bytes)               \
  X(Variant, reserved, 56, 8, Bytes)                                  \
  /* Extent record, kind 'e'. */                                      \
  X(Extent, next, 24, 6, Loc)                                         \
  X(Extent, previous, 30, 6, Loc)                                     \
  X(Extent, sequence, 36, 2, U16)                                     \
  X(Extent, firstBlock, 38, 2, U16)                                   \
  X(Extent, blockCount, 40, 2, U16)                                   \
  X(Extent, reserved, 42, 22, Bytes)                                  \
  /* Free record, kind 'x': its body carries no meaning. */           \
  X(Free, unused, 4, 60, Bytes)

// Bytes kept as they are (ids, reserved space).
struct HTCRecBytes {};

using HTCRecType_U8 = uint8_t;
using HTCRecType_U16 = uint16_t;
using HTCRecType_U32 = uint32_t;
using HTCRecType_Loc = HTCLocation;
using HTCRecType_Bytes = HTCRecBytes;

// A field of a record: where it lies and, as its type, what it holds.
template <class T>
struct HTCRecField {
  uint8_t offset;
  uint8_t width;
};

namespace htcrec {

// The record kinds a row belongs to, one bit per kind byte.
enum KindBits : unsigned {
  kContainerBit = 0x01,
  kFileBit = 0x02,
  kVariantBit = 0x04,
  kExtentBit = 0x08,
  kFreeBit = 0x10,
};
inline constexpr unsigned kKinds_Head = kContainerBit | kFileBit | kVariantBit | kExtentBit | kFreeBit;
inline constexpr unsigned kKinds_Object = kFileBit | kVariantBit | kExtentBit;
inline constexpr unsigned kKinds_Container = kContainerBit;
inline constexpr unsigned kKinds_File = kFileBit;
inline constexpr unsigned kKinds_Variant = kVariantBit;
inline constexpr unsigned kKinds_Extent = kExtentBit;
inline constexpr unsigned kKinds_Free = kFreeBit;

#define HTC_REC_FIELD(kind, field, offset, width, type)                 \
  namespace kind {                                                      \
  inline constexpr HTCRecField<HTCRecType_##type> field{offset, width}; \
  }
HTC_RECORD_FIELDS(HTC_REC_FIELD)
#undef HTC_REC_FIELD

// The table as data, for the checks below.
struct Row {
  unsigned kinds;
  unsigned offset;
  unsigned width;
};

#define HTC_REC_ROW(kind, field, offset, width, type) Row{kKinds_##kind, offset, width},
inline constexpr Row kRows[] = {HTC_RECORD_FIELDS(HTC_REC_ROW)};
#undef HTC_REC_ROW

// The width a value type needs; 0 for bytes, which take any.
template <class T>
constexpr unsigned typeWidth() {
  if constexpr (std::is_same_v<T, uint8_t>) return 1;
  if constexpr (std::is_same_v<T, uint16_t>) return 2;
  if constexpr (std::is_same_v<T, uint32_t>) return 4;
  if constexpr (std::is_same_v<T, HTCLocation>) return 6;
  return 0;
}

// The bytes that the rows of any of `kinds` have in common with the range
// [offset, offset + width); a field that shares no byte with another of
// its kinds meets only itself.
constexpr unsigned sharedBytes(unsigned kinds, unsigned offset, unsigned width) {
  unsigned n = 0;
  for (const Row& r : kRows) {
    if (!(r.kinds & kinds)) continue;
    unsigned from = r.offset > offset ? r.offset : offset;
    unsigned to = r.offset + r.width < offset + width ? r.offset + r.width : offset + width;
    if (from < to) n += to - from;
  }
  return n;
}

// The bytes the rows of one kind cover.
constexpr unsigned coveredBytes(unsigned kindBit) {
  unsigned n = 0;
  for (const Row& r : kRows) {
    if (r.kinds & kindBit) n += r.width;
  }
  return n;
}

#define HTC_REC_CHECK(kind, field, offset, width, type)                                               \
  static_assert(width > 0 && offset + width <= HTC_HEADER_SIZE, #kind "::" #field " passes byte 63"); \
  static_assert(typeWidth<HTCRecType_##type>() == 0 || typeWidth<HTCRecType_##type>() == width,       \
                #kind "::" #field " is not as wide as its type");                                     \
  static_assert(sharedBytes(kKinds_##kind, offset, width) == width,                                   \
                #kind "::" #field " shares a byte with another field of its record");
HTC_RECORD_FIELDS(HTC_REC_CHECK)
#undef HTC_REC_CHECK

// Without overlaps, 64 bytes per kind means every byte has its field.
static_assert(coveredBytes(kContainerBit) == HTC_HEADER_SIZE, "the container record is not covered whole");
static_assert(coveredBytes(kFileBit) == HTC_HEADER_SIZE, "the file record is not covered whole");
static_assert(coveredBytes(kVariantBit) == HTC_HEADER_SIZE, "the variant record is not covered whole");
static_assert(coveredBytes(kExtentBit) == HTC_HEADER_SIZE, "the extent record is not covered whole");
static_assert(coveredBytes(kFreeBit) == HTC_HEADER_SIZE, "the free record is not covered whole");

}  // namespace htcrec

// Accessors of record fields; r is the first byte of a 64-byte record.
inline uint8_t HTCRec_get(const unsigned char* r, HTCRecField<uint8_t> f) { return r[f.offset]; }
inline uint16_t HTCRec_get(const unsigned char* r, HTCRecField<uint16_t> f) { return HTCLe_get16(r + f.offset); }
inline uint32_t HTCRec_get(const unsigned char* r, HTCRecField<uint32_t> f) { return HTCLe_get32(r + f.offset); }
inline HTCLocation HTCRec_get(const unsigned char* r, HTCRecField<HTCLocation> f) {
  return HTCLocation_get(r + f.offset);
}
inline void HTCRec_put(unsigned char* r, HTCRecField<uint8_t> f, uint8_t v) { r[f.offset] = v; }
inline void HTCRec_put(unsigned char* r, HTCRecField<uint16_t> f, uint16_t v) { HTCLe_put16(r + f.offset, v); }
inline void HTCRec_put(unsigned char* r, HTCRecField<uint32_t> f, uint32_t v) { HTCLe_put32(r + f.offset, v); }
inline void HTCRec_put(unsigned char* r, HTCRecField<HTCLocation> f, const HTCLocation& v) {
  HTCLocation_put(r + f.offset, v);
}
// A one-byte field in place, for flags that are set and cleared bit by bit.
inline unsigned char& HTCRec_byte(unsigned char* r, HTCRecField<uint8_t> f) { return r[f.offset]; }
// The first byte of a field kept as bytes.
inline unsigned char* HTCRec_at(unsigned char* r, HTCRecField<HTCRecBytes> f) { return r + f.offset; }
inline const unsigned char* HTCRec_at(const unsigned char* r, HTCRecField<HTCRecBytes> f) { return r + f.offset; }
// Copies a field kept as bytes in or out, the whole of its width.
inline void HTCRec_putBytes(unsigned char* r, HTCRecField<HTCRecBytes> f, const unsigned char* bytes) {
  memcpy(r + f.offset, bytes, f.width);
}
inline void HTCRec_getBytes(const unsigned char* r, HTCRecField<HTCRecBytes> f, unsigned char* bytes) {
  memcpy(bytes, r + f.offset, f.width);
}

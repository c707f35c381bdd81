// The cache file operations: everything outside the store that reads,
// writes, revalidates or deletes a cached object does it through these
// functions.
//
// Every operation that can fail ends with an error out-parameter, set on
// every return: 0 success, 1 to 33 a store error (HTCError), 100000 + n a
// system error n, 200000 - n a thread-library error n. A null instance
// gives 5 and nothing else happens; so does a descriptor whose instance has
// been taken down (its Close or AbortWrite only frees it).
//
// A descriptor comes from an open or create operation, is used by one
// thread at a time and goes back through exactly one of HTCFsOps_Close or
// HTCFsOps_AbortWrite, which set the caller's pointer to null. A failed
// open or create leaves the caller's pointer as it was (ReopenRead: null,
// the descriptor closed).
//
// Calling orders:
//  1. serve: OpenRead (validFlag 1 or 2) -> ReadHeaders (ReadVariantHeaders
//     when varyFlag is 1) -> ReadData until bytesRead is 0 -> Close;
//  2. store: CreateFile -> WriteHeaders -> WriteData... -> SetAttr -> Close,
//     or AbortWrite on a failed or unwanted response; after error 6 from a
//     concurrent filler, ReaderWait once and OpenRead again;
//  3. revalidate: OpenRead with validFlag 0 (or OpenRevalidate), then
//     SetAttr + ReopenRead when unchanged, or DeleteFile + Close and order 2,
//     or CreateTempFile with the old descriptor (the old copy stays readable
//     until the new one is closed; an abort keeps the old copy);
//  4. variants: CreateVariant -> WriteVariantHeaders -> WriteData -> Close;
//  5. invalidate: OpenRevalidate -> ForceRevalidate or DeleteFile -> Close.
//
// Locks of one file, always in this order, all at the stripe of the first
// 32 bits of its id: extentLocks, fileLocks, fileMutexes, and the instance
// mutex last. The header writer is never called with a stripe held.
#pragma once
#include <stdint.h>

#include "corvlib/export.h"
#include "server/cache/cache_types.h"
#include "server/cache/device_format.h"
#include "server/cache/header_cache.h"
#include "server/utils/engine_export.h"

// A variant record's flag set at its creation.
#define HTC_F_VARIANT HTC_F_CREATED

// openFlags of a header buffer (kept under the file's mutex stripe).
#define HTC_HB_DOOMED 0x01u    // deleted: opens refuse it; removed at the last close
#define HTC_HB_OPENLOCK 0x02u  // held by a writer, revalidator or updater
#define HTC_HB_DIRTY 0x04u     // the record differs from its copy on the device
#define HTC_HB_UNHASHED 0x10u  // never entered in the hash: a temporary file
#define HTC_HB_QUEUED 0x20u    // handed to the header writer
#define HTC_HB_WRITING 0x40u   // being written by the header writer
#define HTC_HB_DELISTED 0x80u  // its hash entry was removed by a delete

// Attribute masks of HTCFsOps_SetAttr.
#define HTC_ATTR_EXPIRES 0x001u
#define HTC_ATTR_LAST_MODIFIED 0x002u
#define HTC_ATTR_LAST_ACCESS 0x004u
#define HTC_ATTR_MAX_UNUSED 0x008u
#define HTC_ATTR_SENT_TIME 0x010u
#define HTC_ATTR_LOAD_DELAY 0x020u
#define HTC_ATTR_USAGE_COUNT 0x040u
#define HTC_ATTR_STATE 0x080u
#define HTC_ATTR_ADD 0x100u  // add the record's values (state: OR) instead of replacing

// expFlag of HTCFsOps_OpenRead: the mode in bits 0-2, expFlagExt * 256.
#define HTC_EXP_IGNORE 0
#define HTC_EXP_NORMAL 1
#define HTC_EXP_FORCED 2
#define HTC_EXP_MAX_STALE 3
#define HTC_EXP_CDF 4             // added to a mode: the caller subscribes to content distribution
#define HTC_EXPEXT_NO_UPDATE 0x1  // the caller will not update the entry
#define HTC_EXPEXT_FOLLOW 0x2     // the caller may follow a file still being written

// usage_count stops growing by opens here.
#define HTC_USAGE_MAX 65530u

// The attributes of an open file (or of its open variant where noted).
struct HTCAttr {
  uint32_t expires;
  uint32_t last_modified;
  uint32_t last_access;  // of the variant when one is open
  uint32_t max_unused;
  uint32_t sent_time;
  uint32_t size;  // of the variant when one is open
  uint8_t flags;  // HTC_F_*, of the variant when one is open
  uint8_t load_delay;
  uint16_t usage_count;  // of the variant when one is open
  uint8_t state;         // HTC_S_*
};

CORV_BEGIN_DECLS

// Identity (HTCFsOps_SetUriTranslator, HTCFsOps_HashRequestUri: uri_ids.h).
// Copies the stored URI of a cached file and its length with the NUL;
// 23 when there is none, 21 when uriMax is below the stored length.
void HTCFsOps_UriFromFileId(HTCFsHandle* fsHandle, const unsigned char* fileId, int uriMax, char* uriBuf, int* uriLen,
                            int* error);

// Opening. OpenRead: validFlag 1 fresh, 2 stale but usable, 0 stale (the
// descriptor then revalidates, unless expFlagExt 0x1 was given); varyFlag 1
// when a variant was selected. Errors 5, 23, 31, 28 and those of the caches.
HT_EXPORT void HTCFsOps_OpenRead(HTCFsHandle* fsHandle, HTCFileDesc** fdp, const char* uri, uint32_t min_fresh,
                                 uint32_t max_age, uint32_t max_stale, int wait, int expFlag, int varyCount,
                                 const char* const* varyNames, const char* const* varyValues, int* varyFlag,
                                 int* validFlag, int* error);
// An update descriptor on an unused file; 1 (and the file marked for
// revalidation) when it is open elsewhere; 23 when absent, doomed or locked.
HT_EXPORT void HTCFsOps_OpenRevalidate(HTCFsHandle* fsHandle, HTCFileDesc** fdp, const char* uri, int* error);
// A write descriptor on an existing unused file; 1 when in use, 23 as above.
HT_EXPORT void HTCFsOps_OpenWrite(HTCFsHandle* fsHandle, HTCFileDesc** fdp, const char* uri, int* error);
// An update descriptor; 1 when in use (unless expired files are kept) or
// already being updated, 23 when absent.
void HTCFsOps_OpenUpdate(HTCFsHandle* fsHandle, HTCFileDesc** fdp, const char* uri, int* error);
// Turns a revalidation or update descriptor into a read descriptor,
// selecting the variant again. On failure the descriptor is closed.
void HTCFsOps_ReopenRead(HTCFileDesc** fdp, int varyCount, const char* const* varyNames, const char* const* varyValues,
                         int* varyFlag, int* error);

// Creating. 6 when the id exists or the URI does not fit its first block,
// 10 when every temporary container is in use, 26 while the cache is full.
HT_EXPORT void HTCFsOps_CreateFile(HTCFsHandle* fsHandle, HTCFileDesc** fdp, const char* uri, uint32_t last_modified,
                                   uint32_t max_unused, uint32_t expires, int wait, int* error);
// *fdp in: the descriptor of the file to be replaced, or null; out: the new
// file, visible at its close, which replaces the old one then. The old
// descriptor belongs to the new one from here on.
void HTCFsOps_CreateTempFile(HTCFsHandle* fsHandle, HTCFileDesc** fdp, const char* uri, uint32_t last_modified,
                             uint32_t max_unused, uint32_t expires, int wait, int* error);
// A new variant of an existing file: 23 without the file; 6 when the
// variant exists, the file is doomed or locked, the file's variants vary by
// another header, or the texts do not fit.
void HTCFsOps_CreateVariant(HTCFsHandle* fsHandle, HTCFileDesc** fdp, const char* uri, const char* varyHdr,
                            const char* varyVal, int wait, int* error);
// 0 when a live variant with that vary string exists, else 23.
void HTCFsOps_LookupVariant(HTCFsHandle* fsHandle, const char* uri, const char* varyHdr, const char* varyVal,
                            int* error);

// Headers and data. A header block holds at most 1024 bytes (22 beyond).
HT_EXPORT void HTCFsOps_WriteHeaders(HTCFileDesc* fdp, const char* buf, int len, int clFlag, int* error);
void HTCFsOps_WriteVariantHeaders(HTCFileDesc* fdp, const char* buf, int len, int clFlag, int* error);
HT_EXPORT void HTCFsOps_WriteData(HTCFileDesc* fdp, const char* buf, int len, int* error);
HT_EXPORT void HTCFsOps_ReadHeaders(HTCFileDesc* fdp, char* buf, int len, int* bytesRead, int* clFlag, int* error);
void HTCFsOps_ReadVariantHeaders(HTCFileDesc* fdp, char* buf, int len, int* bytesRead, int* clFlag, int* error);
// Reads (buf null: skips) up to len body bytes; bytesRead 0 at the end.
HT_EXPORT void HTCFsOps_ReadData(HTCFileDesc* fdp, char* buf, int len, int* bytesRead, int* error);
// Reads up to and including the next newline, stored as a NUL; no NUL is
// added when len bytes or the end come first.
void HTCFsOps_ReadLine(HTCFileDesc* fdp, char* buf, int len, int* bytesRead, int* error);
// The first data block of the file or of the open variant. Errors: 20 past
// the block's end; 2 writing through a read descriptor, 3 reading through
// a write descriptor, 4 for the variant forms without a variant, 28 for a
// block of another file.
void HTCFsOps_WriteFirstBlock(HTCFileDesc* fdp, const char* buf, int offset, int len, int* error);
void HTCFsOps_WriteFirstVariantBlock(HTCFileDesc* fdp, const char* buf, int offset, int len, int* error);
void HTCFsOps_ReadFirstBlock(HTCFileDesc* fdp, char* buf, int offset, int len, int* error);
void HTCFsOps_ReadFirstVariantBlock(HTCFileDesc* fdp, char* buf, int offset, int len, int* error);

// Attributes and marks.
HT_EXPORT void HTCFsOps_GetAttr(HTCFileDesc* fdp, HTCAttr* attr);
HT_EXPORT void HTCFsOps_SetAttr(HTCFileDesc* fdp, uint32_t mask, const HTCAttr* attr);
HT_EXPORT void HTCFsOps_ForceRevalidate(HTCFileDesc* fdp, int* error);
void HTCFsOps_MustRevalidate(HTCFileDesc* fdp, int* error);
HT_EXPORT void HTCFsOps_AddCDFFlag(HTCFileDesc* fdp, int* error);
int HTCFsOps_HasVariants(HTCFileDesc* fdp);
void HTCFsOps_GetReadWaitFlag(HTCFileDesc* fdp, int* flag);

// Ending. DeleteFile dooms the open variant, or the file (gone from
// look-ups at once); it is removed at its last close.
HT_EXPORT void HTCFsOps_DeleteFile(HTCFileDesc* fdp, int* error);
HT_EXPORT void HTCFsOps_Close(HTCFileDesc** fdp, int* error);
// Dooms what the descriptor writes (a replacement only: the copy it was to
// replace stays), wakes waiting readers and closes.
void HTCFsOps_AbortWrite(HTCFileDesc** fdp, int* error);
// Waits at most `seconds` for a wake-up of the file's readers.
void HTCFsOps_ReaderWait(HTCFsHandle* fsHandle, const char* uri, int seconds);
void HTCFsOps_WakeupReader(HTCFileDesc** fdp, int* error);

// Statistics of device `device` (0 to the number of usable devices - 1):
// its path (cut to nameMax - 1 bytes), state and container counts; 19 for
// a device that does not exist.
void HTCFsOps_GetStat(HTCFsHandle* fsHandle, int device, char* name, int nameMax, int* state, double* totalContainers,
                      double* fullContainers, int* error);
// Always 32.
HT_EXPORT void HTCFsOps_NotSupported(void* a, void* b, void* c, int* error);

// The removal steps, shared with the garbage collector. Called without any
// stripe of the file held.
void HTCFsOps_InternalDeleteFile(HTCFsHandle* fsHandle, HTCHeaderBuffer* hdrp, int* error);
void HTCFsOps_InternalDeleteVariant(HTCFsHandle* fsHandle, HTCHeaderBuffer* vhdrp, int* error);
void HTCFsOps_internalExtInvalidate(HTCFsHandle* fsHandle, HTCHeaderBuffer* hdrp, int* error);

CORV_END_DECLS

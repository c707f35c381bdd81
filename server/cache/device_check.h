// The device check of a disk instance, run by its master thread at every
// start and restart: it reads every device's super block, decides per
// device whether to add it without checking (pass 0), to check it (passes
// 1 to 3, which repair what a crash left behind) or to format it (pass 4),
// runs those jobs in threads, gives new devices their ids, writes a fresh
// super block (flags 1) on every usable device and leaves each device's
// containers in their lists for the writers, the collector and the
// compactor.
//
// The driver holds the instance mutex for its run and gives it up only
// while it waits for the check threads; the passes take it for their
// updates of the instance, except the recovery format, which runs in the
// driver's thread and is told that the mutex is held.
#pragma once
#include <stdint.h>

#include "catalogs/messages.h"
#include "corvlib/export.h"
#include "server/cache/device_format.h"

struct HTCBioCache;
struct HTCFsHandle;
struct HTCHeaderBuffer;

// Job passes.
enum HTCFsckPass {
  HTC_FSCK_ADD = 0,
  HTC_FSCK_PASS1 = 1,
  HTC_FSCK_PASS2 = 2,
  HTC_FSCK_PASS3 = 3,
  HTC_FSCK_FORMAT = 4,
};

// Check jobs run at once for passes 0, 1 and 4.
#define HTC_FSCK_BATCH 2
// Records outside the scanned container whose orphan marks pass 2 has
// cleared, written together.
#define HTC_FSCK_PENDING 8192u

struct HTCFsckJob {
  HTCFsHandle* fsHandle;
  int pass;
  int deviceIndex;
  uint16_t deviceId;
  int result;
};

CORV_BEGIN_DECLS

// Checks, formats and adds every configured device; error 0 when at least
// one device is usable, else the error that stopped the last one (8 with
// no devices).
void HTCFsck_CheckDevices(HTCFsHandle* fsHandle, int forceCheck, int* error);
// Writes block 0 of a device through the block cache: zero but for the
// magic, the fields and the label. Error 18 for a label of 128 characters
// or more (nothing is written).
void HTCFsck_BioWriteSuperBlock(HTCBioCache* bio, uint16_t deviceId, uint32_t blockCount, uint32_t deviceCount,
                                uint32_t lastMount, uint32_t extentSize, uint32_t flags, const char* label, int* error);
// The body of a check thread: runs the job's pass and reports its result.
void* HTCFsck_Thread(void* job);
// The passes over one device (the path is its configured path). The
// format is also run by the driver's recovery with the instance mutex
// held (mutexHeld 1).
void HTCFsck_AddDeviceNoCheck(HTCFsHandle* fs, const char* path, uint16_t deviceId, uint32_t blockCount, int* error);
void HTCFsck_FormatDevice(HTCFsHandle* fs, const char* path, uint16_t deviceId, uint32_t blockCount, int mutexHeld,
                          int* error);
void HTCFsck_AddDevicePass1(HTCFsHandle* fs, const char* path, uint16_t deviceId, uint32_t blockCount, int* error);
void HTCFsck_AddDevicePass2(HTCFsHandle* fs, const char* path, uint16_t deviceId, uint32_t blockCount, int* error);
void HTCFsck_AddDevicePass3(HTCFsHandle* fs, const char* path, uint16_t deviceId, uint32_t blockCount, int* error);
// Validates one file record at (deviceId, container, slot) of the
// container whose records are `list`, and enters it into the file hash;
// *valid 1 when it stays.
void HTCFsck_CheckLinks(HTCFsHandle* fs, HTCHeaderBuffer** list, HTCHeaderBuffer* file, uint16_t deviceId,
                        uint16_t container, uint16_t slot, int* valid);
// Clears the orphan marks of everything a valid file reaches and enters
// its variants into the variant hash. Records outside the container go to
// the pending list, written when it is full.
void HTCFsck_ClearOrphanFlags(HTCFsHandle* fs, HTCHeaderBuffer** list, HTCHeaderBuffer* file, uint16_t deviceId,
                              uint16_t container, uint16_t slot, HTCHeaderBuffer** pending, uint32_t* pendingCount,
                              int* error);

// The shared steps of the passes that open a device (0, 1, 4): the id and
// container checks (19, 16, 29), the overlapped open and the addition to
// the block cache. *containers gets the device's container count.
void HTCFsck_OpenDevice(HTCFsHandle* fs, const char* path, uint16_t deviceId, uint32_t blockCount, uint32_t* containers,
                        int* error);
// Takes a device out of the header cache and the block cache again (which
// closes it).
void HTCFsck_CloseDevice(HTCFsHandle* fs, uint16_t deviceId);
// A device record for a device being added, with its middle range.
struct HTCDevice* HTCFsck_NewDevice(HTCFsHandle* fs, const char* path, uint16_t deviceId, uint32_t containers,
                                    int* error);
// Adds a built device to the instance: its totals, the list of all
// devices and the queue of its state (GCDONE with containers to compact,
// else EMPTY with empty containers, else FULL). Mutex held unless
// lock is 1.
void HTCFsck_InstallDevice(HTCFsHandle* fs, struct HTCDevice* device, uint32_t files, uint32_t variants, int lock);

// The geometry of the instance's block size.
struct HTCGeometry HTCFsck_Geometry(const HTCFsHandle* fs);
// Message `number` with a device path and an error text.
void HTCFsck_LogPathError(HTCMsgNumber number, const char* path, int e);
// The end of a failed pass: logs `failMessage`, takes the device out of
// the caches again and returns the error through *error. False (nothing
// done) when e is 0.
int HTCFsck_PassFailed(HTCFsHandle* fs, const char* path, uint16_t deviceId, int e, HTCMsgNumber failMessage,
                       int* error);

CORV_END_DECLS

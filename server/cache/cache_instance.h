// The cache instance: its creation from the parameters and the memory
// budget, its master thread (device check or memory device, store
// threads, online, restart, shutdown and the clean mark), its allocators,
// the gate of file operations, and the iteration over its cached files.
//
// The instance mutex is a plain mutex: it is never locked twice by one
// thread, and every wait on the instance condition runs with it held
// once. It guards the flags, the counters, the device lists and the open
// descriptors; every change of state is broadcast on the instance
// condition.
//
// Shutting down: an instance is "finishing" once HTCFS_SHUTDOWN is set and
// either no file is open or the shutdown grace period has run out. Every
// store thread that waits for the end uses that one test. The take-down
// then marks the descriptors still open dead (their later calls fail with
// 5 and touch nothing) and waits for the calls already in progress, each
// of which is bounded by the store's own waits.
#pragma once
#include <stdint.h>

#include "corvlib/export.h"
#include "server/cache/cache_types.h"
#include "server/utils/engine_export.h"

// How long a shutdown waits for open files before it closes them.
#define HTC_SHUTDOWN_GRACE_SECONDS 60

CORV_BEGIN_DECLS

// Creation (error 0 and the instance through fsHandle; the instance is the
// current one). Errors: 8, 9, 11, 12, 13, 15, 24, those of the sizing of
// the devices and of the sub-caches, and thread errors. A failure logs
// message 84.
void HTCFs_Create(uint32_t blockSize, uint32_t memKBytes, uint32_t nDevices, const char* const* devicePaths,
                  uint32_t gcPolicy, uint32_t gcAlways, uint16_t gcLowWater, uint16_t gcHighWater,
                  HTCGcStartupCallout gcStartupCallout, HTCGcEvalCallout gcEvalCallout,
                  HTCGcShutdownCallout gcShutdownCallout, uint32_t gcRecentAccess, uint32_t gcMaxLifetime,
                  uint32_t gcMinSize, uint32_t gcMaxSize, uint32_t gcLoadThreshold, uint32_t hdrBlkCachePer,
                  uint32_t keepExpired, const char* loadDumpFile, const char* saveDumpFile, HTCFsHandle** fsHandle,
                  int* error);
void HTCFs_MemCreate(uint32_t blockSize, uint32_t memKBytes, uint32_t gcPolicy, uint16_t gcLowWater,
                     uint16_t gcHighWater, HTCGcStartupCallout gcStartupCallout, HTCGcEvalCallout gcEvalCallout,
                     HTCGcShutdownCallout gcShutdownCallout, uint32_t gcRecentAccess, uint32_t gcMaxLifetime,
                     uint32_t gcMinSize, uint32_t gcMaxSize, uint32_t gcLoadThreshold, uint32_t keepExpired,
                     const char* loadDumpFile, const char* saveDumpFile, HTCFsHandle** fsHandle, int* error);
// The current instance (the one created last and not destroyed), also
// stored through fsHandle when it is not null.
HT_EXPORT HTCFsHandle* HTCFs_GetHandle(HTCFsHandle** fsHandle);
// A destroyed instance stops being the current one.
void HTCFs_ForgetCurrent(HTCFsHandle* fs);

// The building steps, also used by the restart.
void HTCFs_CreateHandles(HTCFsHandle* fs, uint32_t blockSize, uint32_t cntrSize, uint32_t hdrCacheSize,
                         uint32_t hdrBlkCacheSize, uint32_t dataBlkCacheSize, uint32_t fileHashSize,
                         uint32_t hdrHashSize, uint32_t blkHashSize, uint32_t devHashSize, int memoryHeaders,
                         int* error);
void HTCFs_DestroyHandles(HTCFsHandle* fs);
void HTCFs_CreateLocks(HTCFsHandle* fs, int* error);
void HTCFs_DestroyLocks(HTCFsHandle* fs);
void HTCFs_MakeTempCntrs(HTCFsHandle* fs, uint32_t nTempCntrs, int* error);

// The master thread and the threads of the store.
void HTCFs_StartRestartThread(HTCFsHandle* fs, int* error);
void* HTCFs_RestartThread(void* fsHandle);
void HTCFs_StartThreads(HTCFsHandle* fs, uint32_t nWriters, uint32_t nCompactors, uint32_t nGCThreads, int* error);
void HTCFs_StopThreads(HTCFsHandle* fs);
void HTCFs_InitMemoryDevice(HTCFsHandle* fs, int* error);
// Asks for a restart after a device error (message 93); called without the
// instance mutex.
void HTCFs_ScheduleRestart(HTCFsHandle* fs);
// Blocks until the instance is online (error 0) or stopped (its stop error,
// or 17); 5 for a null handle.
void HTCFs_WaitOnline(HTCFsHandle* fs, int* error);
// 1 when online; 0 otherwise, with error 5 for a null handle and the stop
// error (or 17) for a stopped instance.
int HTCFs_IsOnline(HTCFsHandle* fs, int* error);
// Asks for the final stop and waits for it; a null handle does nothing.
void HTCFs_Shutdown(HTCFsHandle* fs);
// Clears the caller's handle, shuts the instance down and frees it.
void HTCFs_Destroy(HTCFsHandle** fsHandle);
// Kilobytes of the cache, kilobytes in use and cached files and variants
// (0 unless online), and the time of the last device check.
int HTCFs_CacheSize(HTCFsHandle* fs);
int HTCFs_CacheInUse(HTCFsHandle* fs);
int HTCFs_CacheFiles(HTCFsHandle* fs);
int HTCFs_CacheCheckTime(HTCFsHandle* fs);

// The shutdown grace period in seconds; tests shorten it.
int HTCFs_ShutdownGraceSeconds(void);
void HTCFs_SetShutdownGraceSeconds(int seconds);

// The instance mutex, with its owner word.
void HTCFs_LockInstance(HTCFsHandle* fs);
void HTCFs_UnlockInstance(HTCFsHandle* fs);
int HTCFs_HoldsInstance(HTCFsHandle* fs);
// Mutex held: waits on the instance condition. While the instance shuts
// down with files open the wait ends when the grace period runs out, so
// that a waiter for HTCFs_Finishing sees it.
void HTCFs_WaitInstance(HTCFsHandle* fs);
// Mutex held: non-zero when the instance shuts down and no file is open or
// the grace period has run out.
int HTCFs_Finishing(HTCFsHandle* fs);

// The gate of the file operations. An operation on an instance starts with
// HTCFs_EnterInstance (error 5 unless online) and one on a descriptor with
// HTCFs_EnterDesc (error 5 when the descriptor is dead, and then nothing
// of the instance may be touched); each that entered ends with
// HTCFs_LeaveCall.
int HTCFs_EnterInstance(HTCFsHandle* fs, int* error);
int HTCFs_EnterDesc(HTCFileDesc* fdp, int* error);
// A descriptor handed in by a caller must be open (a closed one may already
// serve another caller from the free list): anything else ends the process
// (HTMark_fail); `where` names the operation. HTCFs_EnterDesc and the
// descriptor's release check it too.
void HTCFs_CheckDesc(const HTCFileDesc* fdp, const char* where);
void HTCFs_LeaveCall(HTCFsHandle* fs);
// Calls in progress on the instance (the take-down waits for 0).
int HTCFs_CallsInProgress(HTCFsHandle* fs);
// Makes the gate's online state equal to HTCFS_ONLINE; called (mutex
// held) wherever the flag changes.
void HTCFs_SyncOnline(HTCFsHandle* fs);
// Frees a dead descriptor (its instance is gone or going).
void HTCFs_FreeDeadDesc(HTCFileDesc** fdp);
// The take-down (mutex held): marks every open descriptor dead, empties
// the open list and returns how many there were; and frees the
// descriptors of the free list.
int HTCFs_RetireOpenDescs(HTCFsHandle* fs);
void HTCFs_DropFreeDescs(HTCFsHandle* fs);

// Allocators. Errors: 5 offline, 26 a writer while every container writer
// is busy, 24, and 10 for temporary containers.
// A descriptor is allocated and freed within a call that entered the
// gate; one marked dead while that call ran is freed apart. A dead
// descriptor met later (HTCFs_EnterDesc fails) goes to HTCFs_FreeDeadDesc.
HTCFileDesc* HTCFs_AllocFileDesc(HTCFsHandle* fs, uint32_t mode, int* error);
void HTCFs_FreeFileDesc(HTCFsHandle* fs, HTCFileDesc* fdp);
void* HTCFs_AllocHeaderBuffer(HTCFsHandle* fs, int* error);
void HTCFs_FreeHeaderBuffer(HTCFsHandle* fs, void* headerp);
HTCHeaderBuffer** HTCFs_AllocHeaderList(HTCFsHandle* fs, int* error);
void HTCFs_FreeHeaderList(HTCFsHandle* fs, HTCHeaderBuffer** headerList);
HTCContainer* HTCFs_AllocContainer(HTCFsHandle* fs, int* error);
void HTCFs_FreeContainer(HTCFsHandle* fs, HTCContainer* cntrp);
HTCDevice* HTCFs_AllocDevice(HTCFsHandle* fs, int* error);
HTCContainer* HTCFs_AllocTempCntr(HTCFsHandle* fs, int* error);
void HTCFs_FreeTempCntr(HTCFsHandle* fs, HTCContainer* cntrp);

// The rule for placing an empty container of a device that is being built:
// the first becomes its current empty container, one outside the middle
// range goes to the writer end of the empty list, one inside it to the
// compactor end while the current one lies inside it too, else it takes
// the current one's place, which goes to the writer end. Counts it empty.
void HTCFs_PlaceEmptyContainer(HTCDevice* device, HTCContainer* cntrp);
// Container lists.
void HTCFs_ListPushHead(HTCContainerList* list, HTCContainer* cntrp);
void HTCFs_ListPushTail(HTCContainerList* list, HTCContainer* cntrp);
void HTCFs_ListRemove(HTCContainerList* list, HTCContainer* cntrp);
// Device lists: the list of all devices and the state queues.
void HTCFs_DeviceAppend(HTCDeviceList* list, HTCDevice* device);
void HTCFs_QueueAppend(HTCDeviceList* queue, HTCDevice* device);
void HTCFs_QueueRemove(HTCDeviceList* queue, HTCDevice* device);

// Iteration over every cached file and variant (messages 134 to 136).
void HTCIter_Begin(HTCFsHandle* fs, HTCIterator* iter, int* error);
// 1 with the next 64-byte header record copied into `header`, or 0 at the
// end (the next call starts again) or with an error.
int HTCIter_Next(HTCIterator* iter, unsigned char* header, int* error);
void HTCIter_Done(HTCIterator* iter);

CORV_END_DECLS

// The records of a cache instance: the instance itself (HTCFsHandle), its
// devices and containers, the open-file descriptor and the iterator. The
// functions that work on them are declared in cache_instance.h.
#pragma once
#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include <atomic>
#include <mutex>

#include "server/cache/chunk_heap.h"
#include "server/cache/device_format.h"
#include "server/cache/lock_arrays.h"

struct HTCBioCache;
struct HTCHioCache;
struct HTCHashTable;
struct HTCHashEntry;
struct HTCHeaderBuffer;
struct HTCDataBlock;
struct HTCWriter;
struct HTCHeaderWriter;
struct HTCCompactorThread;
struct HTCGcThread;
struct HTCDumpControl;

// Instance flags.
#define HTCFS_ONLINE 0x02u         // file operations are allowed
#define HTCFS_SHUTDOWN 0x04u       // shutdown requested; every store thread stops
#define HTCFS_MEMORY 0x08u         // memory-only instance
#define HTCFS_RESTART 0x10u        // restart requested
#define HTCFS_RESTARTING 0x20u     // restart in progress
#define HTCFS_STOPPED 0x40u        // the master thread has finished
#define HTCFS_CLEAN_ON_STOP 0x80u  // a final stop marks the super blocks clean

// Device states.
enum HTCDeviceState {
  HTC_DEV_AVAILABLE = 0,
  HTC_DEV_FULL = 1,
  HTC_DEV_EMPTY = 2,
  HTC_DEV_GCHOLD = 3,
  HTC_DEV_GCDONE = 4,
  HTC_DEV_COMPACT = 5,
  HTC_DEV_WRITE = 6,
};

// Container record flags (the in-use word).
#define HTC_CNTR_POOL_FREE 0x01u    // on the instance's free list
#define HTC_CNTR_TEMP 0x02u         // a temporary or memory-device container
#define HTC_CNTR_WRITING 0x04u      // being written by a writer
#define HTC_CNTR_COMPACT_SRC 0x08u  // compaction source
#define HTC_CNTR_DATA_PENDING 0x10u

// Descriptor modes.
#define HTC_FD_FREE 0x1u
#define HTC_FD_USED 0x2u
#define HTC_FD_WRITE 0x4u
#define HTC_FD_UPDATE 0x8u
#define HTC_FD_READ 0x10u
#define HTC_FD_LOOKUP 0x20u
#define HTC_FD_TEMP 0x40u
#define HTC_FD_FOLLOW 0x80u
// readState: this reader had to wait for a writer.
#define HTC_FD_WAITED 0x80u

// Special device ids and the temporary containers.
#define HTC_TEMP_CONTAINERS 1024u
// The path of the memory instance's one device.
#define HTC_MEMORY_DEVICE_PATH "--MEMORY--"

// The marks of a descriptor (its first word): open from its allocation
// until it is given back, free on its shard's free list.
#define HTC_FD_MARK_OPEN 0x51434644u
#define HTC_FD_MARK_FREE 0x51434646u

// The marker of an open iteration.
#define HTC_ITER_MARKER 0xACE10u

struct HTCDevice;

// An in-memory container record.
struct HTCContainer {
  uint16_t deviceId;
  uint16_t number;
  uint16_t flags;       // HTC_CNTR_* (the in-use word)
  uint16_t generation;  // that of its container record; 0 for an empty one
  uint32_t refCount;
  uint32_t nextSlot;  // next free header slot
  HTCHeaderBuffer** headerList;
  HTCDevice* device;
  HTCContainer* next;  // a device list, the temporary list or the free list
  HTCContainer* prev;
};

// A doubly linked list of containers: head and tail name its two ends.
struct HTCContainerList {
  HTCContainer* head;
  HTCContainer* tail;
  uint32_t count;
};

// A usable device of an instance.
struct HTCDevice {
  const char* name;  // the path, or "memory cache"
  uint16_t deviceId;
  uint32_t maxContainer;  // highest container number (containers - 1)
  uint32_t emptyCount;    // empty containers without the current one
  uint32_t fullCount;
  uint32_t state;          // HTCDeviceState
  uint32_t lo, hi;         // the middle range of container numbers
  HTCContainer* current;   // the current empty container, kept out of the list
  HTCContainerList empty;  // head: writer end; tail: compactor end
  HTCContainerList writing;
  HTCContainerList full;       // head: oldest end; tail: newest end
  HTCContainerList toCompact;  // the collector adds at the tail, the compactor takes the head
  // Set by a start after a clean stop: when the device has no empty
  // container, its writer first reopens the full container with the most
  // room left.
  bool reopenFull;
  HTCDevice* next;  // the instance's list of all devices
  HTCDevice* prev;
  HTCDevice* queueNext;  // the queue of its state
  HTCDevice* queuePrev;
};

struct HTCDeviceList {
  HTCDevice* head;
  HTCDevice* tail;
};

struct HTCFsHandle;

// The read-ahead of a reader: the extents after its current one whose
// block reads it has started, in the object's order, their blocks one
// after the other in blockList. endOffset is the object offset where the
// data after the last of them begins.
#define HTC_READ_AHEAD_EXTENTS 16
#define HTC_READ_AHEAD_BLOCKS 128
struct HTCReadAhead {
  uint32_t extents;
  uint32_t blocks;
  uint64_t endOffset;
  HTCHeaderBuffer* records[HTC_READ_AHEAD_EXTENTS];
  HTCDataBlock* blockList[HTC_READ_AHEAD_BLOCKS];
};

// An open cached file. Descriptors are allocated one by one, apart from
// the instance's heap: one still open when its instance is taken down is
// marked dead and outlives the instance until it is closed.
struct HTCFileDesc {
  uint32_t mark;  // HTC_FD_MARK_OPEN or HTC_FD_MARK_FREE
  HTCFsHandle* fsHandle;
  uint32_t mode;
  unsigned char fileId[HTC_FILE_ID_SIZE];
  unsigned char variantId[HTC_VARIANT_ID_SIZE];
  HTCHeaderBuffer* hdrp;
  HTCHeaderBuffer* vhdrp;
  HTCContainer* cntrp;
  HTCHeaderBuffer* prevHdrp;
  HTCContainer* prevCntrp;
  HTCContainer* tmpCntr;
  HTCDataBlock* blockList[32];
  uint32_t blockCount;
  uint32_t curBlock;
  uint32_t blockOffset;
  uint32_t offset;
  uint32_t extent;
  uint32_t waitSeconds;
  uint32_t readState;
  HTCReadAhead ahead;
  uint32_t uriLen;
  uint32_t varyLen;
  uint32_t waitFlag;
  HTCFileDesc* replacedFdp;
  // A reader of a fresh, complete object keeps a copy of its records as
  // they stood when it claimed the object (readClaim set): the object can
  // no longer grow or be rewritten under it, so its size, flags and
  // attributes are read from the copy, not under the file's mutex stripe,
  // which the many readers of one hot object would otherwise queue on.
  int readClaim;
  unsigned char claimedFile[HTC_HEADER_SIZE];
  unsigned char claimedObject[HTC_HEADER_SIZE];  // the open variant's, else the file's
  HTCFileDesc* nextDesc;  // free list or open list
  HTCFileDesc* prevDesc;
  // The gate of calls on the descriptor: `dead` is set, under `gate`, when
  // the instance is taken down while the descriptor is still open.
  pthread_mutex_t gate;
  int dead;
  int shard;  // the shard whose lists hold it
  // The names, after the part cleared for every open: each is written
  // before it is read and read only to its length (uriLen, varyLen).
  char uri[HTC_NAME_MAX];
  char varyString[HTC_NAME_MAX];
};

// A walk over every cached file and variant, owned by the caller.
struct HTCIterator {
  uint32_t marker;  // HTC_ITER_MARKER while open, 0 after
  HTCFsHandle* fsHandle;
  HTCFileDesc* fdp;     // held during the walk
  uint32_t position;    // bucket of the file hash
  HTCHashEntry* entry;  // current entry, null between buckets
};

// Garbage-collection callouts of the host.
typedef void (*HTCGcStartupCallout)(void);
typedef void (*HTCGcEvalCallout)(const char* fileId, int usage, double a, double b, double c, double d, double e,
                                 double* value, double* weight);
typedef void (*HTCGcShutdownCallout)(void);

// One shard of the gate of the file operations. A thread always uses the
// same shard; `mutex` guards the two descriptor lists.
#define HTC_CALL_SHARDS 32
struct alignas(64) HTCCallShard {
  std::atomic<int> calls{0};  // calls in progress that entered through this shard
  std::mutex mutex;
  HTCFileDesc* openDescs = nullptr;
  HTCFileDesc* freeDescs = nullptr;
};

// The cache instance.
struct HTCFsHandle {
  uint32_t nDevices;
  char** devicePaths;
  HTCGcStartupCallout gcStartupCallout;
  HTCGcEvalCallout gcEvalCallout;
  HTCGcShutdownCallout gcShutdownCallout;
  uint32_t* deviceBlocks;
  uint16_t* deviceIds;  // 0xFFFF unassigned, 0xFFFE failed
  HTCHashTable* hashHandle;
  HTCBioCache* bioHandle;
  HTCHioCache* hioHandle;
  time_t checkTime;
  uint32_t numCacheFiles;
  uint32_t numCacheVariants;
  uint32_t numCntrs;
  uint32_t emptyCntrs;
  uint32_t fullCntrs;
  uint32_t gcCntrs;  // collected in the running collector pass
  uint32_t partialCntrs;
  uint32_t compactCntrs;  // awaiting compaction
  uint32_t blockSize;
  int blkszLog2;
  uint32_t cntrSize;
  int cntrszLog2;
  uint32_t extentSize;
  uint32_t cacheWriteSize;
  uint32_t fileHashSize, hdrHashSize, blkHashSize, devHashSize;
  uint32_t hdrCacheSize;
  uint32_t hdrBlkCacheSize, dataBlkCacheSize;
  // Data blocks that readers hold ahead of what they serve, at most half
  // of dataBlkCacheSize.
  std::atomic<uint32_t> readAheadBlocks;
  uint32_t nTempCntrs;
  uint32_t compactSize;
  uint32_t hdrWriteSize;
  uint32_t blksPerCntr;
  uint32_t headerListSize;  // cntrSize: the length of a header list
  uint32_t gcPolicy;
  uint32_t gcAlways;
  uint16_t gcLowWater, gcHighWater;
  uint32_t gcRecentAccess, gcMaxLifetime, gcMinSize, gcMaxSize, gcLoadThreshold;
  uint32_t nGCThreads;
  uint32_t gcRunning;
  HTCGcThread* gcThreads;
  HTCHeaderWriter* headerWriter;
  uint32_t flags;
  uint32_t keepExpired;
  std::atomic<uint32_t> openCount;  // open descriptors of every shard
  uint32_t nWriters;
  uint32_t usableDevices;
  // Writers not idle, and the ready, idle and busy writer lists.
  uint32_t writersRunning;
  HTCWriter* readyWriters;
  HTCWriter* idleWriters;
  HTCWriter* busyWriters;
  uint32_t nCompactors;
  uint32_t compactorsRunning;
  uint32_t devicesCompacting;
  HTCCompactorThread* compactors;
  HTCContainerList tempCntrs;  // head: front, tail: rear
  HTCContainer* freeCntrs;
  HTCDeviceList devices;       // every usable device, first to last
  HTCDeviceList writerQueue;   // devices in state 2 (or 7) for the writers
  HTCDeviceList gcQueue;       // FULL devices
  HTCDeviceList gcProgress;    // devices being collected
  HTCDeviceList compactQueue;  // GCDONE devices
  HTCDevice* freeDevices;
  void* freeScratch;  // 1024-byte scratch buffers
  void* freeHeaderLists;
  uint32_t checkThreadCount;
  int stopError;
  char* saveDumpFile;
  char* loadDumpFile;
  HTCDumpControl* dumpControl;  // the dump thread while it runs
  // Locks.
  pthread_mutex_t allocMutex;
  HTCRWLockArray fileLocks;
  HTCRWLockArray extentLocks;
  HTCRWLockArray hdrWriterLock;
  HTCRWLockArray spareLock;
  HTCMutexArray fileMutexes;
  HTCCondArray fileConds;
  pthread_mutex_t instanceMutex;
  std::atomic<pthread_t> instanceOwner;
  pthread_cond_t compactCond;
  pthread_cond_t instanceCond;  // on CLOCK_MONOTONIC
  int locksMade;
  HTCHeap heap;
  int heapMade;
  // The life cycle.
  pthread_t masterThread;
  int masterStarted;
  struct timespec shutdownSince;  // CLOCK_MONOTONIC; when HTCFS_SHUTDOWN was set
  // The gate of the file operations, in shards so that calls of different
  // threads touch different lines: the online state as the gate reads it
  // (kept equal to HTCFS_ONLINE), and per shard the calls in progress and
  // the open and free descriptors.
  std::atomic<int> onlineGate;
  HTCCallShard callShards[HTC_CALL_SHARDS];
  uint16_t memoryHeaders;
};

// libperfcounters.so: the performance-counter reader. Open attaches to
// every running engine's counters in the shared memory the engines publish
// (server/proxy/perf_shm.h); Collect returns them as one performance object
// with one instance per engine, named "Port <port>", in the performance
// data layout below; Close lets go.
//
// The data block: a PERF_OBJECT_TYPE (64 bytes) and 23 PERF_COUNTER_DEFINITIONs
// (40 bytes each), 984 bytes in all, then per instance a
// PERF_INSTANCE_DEFINITION (88 bytes, the name in UTF-16LE) and a
// PERF_COUNTER_BLOCK (96 bytes: its length, then the 23 counters).
// Every field is little-endian. Title indexes are relative: there are no
// performance name tables to add them to, so the first counter and first
// help indexes are 0.
#pragma once
#include <stdint.h>

#include "server/utils/engine_export.h"

// Results.
enum {
  PERF_RESULT_OK = 0,
  PERF_RESULT_INVALID_HANDLE = 6,  // Open attached no engine
  PERF_RESULT_MORE_DATA = 234,     // Collect's buffer is too small
};

// Counter types and the detail level of every counter.
#define PERF_COUNTER_COUNTER 0x10410400u   // a count shown as a rate per second
#define PERF_COUNTER_RAWCOUNT 0x00010000u  // a count shown as it is
#define PERF_DETAIL_NOVICE 100u

#define PERF_COUNTER_COUNT 23
#define PERF_TEMPLATE_SIZE 984
#define PERF_INSTANCE_SIZE 184  // instance definition and counter block

// Little-endian fields.
struct PerfLe32 {
  unsigned char b[4];
  uint32_t get() const {
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
           static_cast<uint32_t>(b[3]) << 24;
  }
  void set(uint32_t v) {
    for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
  }
};
struct PerfLe64 {
  unsigned char b[8];
};

struct PERF_OBJECT_TYPE {
  PerfLe32 totalByteLength;
  PerfLe32 definitionLength;
  PerfLe32 headerLength;
  PerfLe32 objectNameTitleIndex;
  PerfLe32 objectNameTitle;  // 0
  PerfLe32 objectHelpTitleIndex;
  PerfLe32 objectHelpTitle;  // 0
  PerfLe32 detailLevel;
  PerfLe32 numCounters;
  PerfLe32 defaultCounter;
  PerfLe32 numInstances;
  PerfLe32 codePage;
  PerfLe64 perfTime;
  PerfLe64 perfFreq;
};

struct PERF_COUNTER_DEFINITION {
  PerfLe32 byteLength;
  PerfLe32 counterNameTitleIndex;
  PerfLe32 counterNameTitle;  // 0
  PerfLe32 counterHelpTitleIndex;
  PerfLe32 counterHelpTitle;  // 0
  PerfLe32 defaultScale;      // signed
  PerfLe32 detailLevel;
  PerfLe32 counterType;
  PerfLe32 counterSize;
  PerfLe32 counterOffset;  // in the counter block
};

struct PERF_INSTANCE_DEFINITION {
  PerfLe32 byteLength;
  PerfLe32 parentObjectTitleIndex;
  PerfLe32 parentObjectInstance;
  PerfLe32 uniqueId;    // -1
  PerfLe32 nameOffset;  // 24
  PerfLe32 nameLength;  // bytes, the terminating zero included
  unsigned char name[64];
};

struct PERF_COUNTER_BLOCK {
  PerfLe32 byteLength;
  PerfLe32 counters[PERF_COUNTER_COUNT];
};

static_assert(sizeof(PERF_OBJECT_TYPE) == 64);
static_assert(sizeof(PERF_COUNTER_DEFINITION) == 40);
static_assert(sizeof(PERF_INSTANCE_DEFINITION) == 88);
static_assert(sizeof(PERF_COUNTER_BLOCK) == 96);
static_assert(sizeof(PERF_OBJECT_TYPE) + PERF_COUNTER_COUNT * sizeof(PERF_COUNTER_DEFINITION) == PERF_TEMPLATE_SIZE);
static_assert(sizeof(PERF_INSTANCE_DEFINITION) + sizeof(PERF_COUNTER_BLOCK) == PERF_INSTANCE_SIZE);

// Attaches to the engines that publish now (device names are not used).
// Stale registry slots (their engine is gone) are cleared on the way.
// 0, also when no shared memory exists or its lock does not come (nothing
// prepared then); 6 when no engine was attached.
HT_EXPORT uint32_t openPVXperf(const char* deviceNames);
// Copies the data block to *data and advances *data past it; *bytes is the
// buffer's size on entry and the block's on return, *objects the number of
// objects (1). 234 with *bytes and *objects 0 when the buffer is too
// small; 0 with no data for a value name beginning "F" (foreign
// computers) and when Open prepared nothing.
HT_EXPORT uint32_t collectPVXperf(const char* valueName, void** data, uint32_t* bytes, uint32_t* objects);
// Lets go of every engine's objects and the block. 0.
HT_EXPORT uint32_t closePVXperf(void);

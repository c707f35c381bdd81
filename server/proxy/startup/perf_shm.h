// The shared memory through which engines publish their statistics to a
// performance-counter reader in another process.
//
// Objects (POSIX shared memory, mode 0660 so that a monitoring group may
// read and clear slots; every name below is the object "/" + prefix +
// name, the prefix coming from QELPROXY_SHM_PREFIX, empty by default):
//
//  "DEVIZARA"  the registry: 256 slots of 68 bytes (17408 bytes); slot 0
//              is never used. Slot layout, little-endian:
//                0  4  port: the engine's main port; 0 = free slot
//                4 32  instance mutex name, NUL-terminated: "QELZKT" + n,
//                      n the smallest number no live slot uses
//               36 32  counter mapping name: the mutex name + "M"
//  "QELPVXRG"  the registry mutex (an empty object locked with flock):
//              slot allocation, update and freeing run under it.
//  "QELZKTn"   the instance mutex of slot n's engine (flock): each copy of
//              the counters and each read of them run under it.
//  "QELZKTnM"  the counter mapping: 23 unsigned 32-bit counters
//              (92 bytes), the engine's statistics block in its order.
//  "DEVIZARA.i" slot i's lifetime lock: the engine of the slot holds an
//              exclusive flock on it for its whole life and removes it when
//              it frees the slot. A slot whose port is not 0 and whose
//              lifetime lock can be taken is stale (its engine died):
//              allocation clears it (removing the lock object) and reuses
//              it, and a reader skips it.
//
// Locks are flock locks, which the kernel drops when their holder dies,
// so no crashed engine or reader blocks another.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>

#define HT_PERF_REGISTRY "DEVIZARA"
#define HT_PERF_REGISTRY_MUTEX "QELPVXRG"
#define HT_PERF_INSTANCE_PREFIX "QELZKT"
#define HT_PERF_SLOTS 256
#define HT_PERF_SLOT_SIZE 68
#define HT_PERF_REGISTRY_SIZE (HT_PERF_SLOTS * HT_PERF_SLOT_SIZE)  // 17408
#define HT_PERF_COUNTERS 23
#define HT_PERF_BLOCK_SIZE (HT_PERF_COUNTERS * 4)  // 92
#define HT_PERF_NAME_SIZE 32
// The longest a reader waits for a mutex (ms): a stuck holder must not
// hang it.
#define HT_PERF_READER_WAIT_MS 1000

// Modes of HTPerfShm_open.
enum { HT_PERF_OPEN_ANY = 0, HT_PERF_OPEN_EXISTING = 1, HT_PERF_OPEN_NEW = 2 };

// An open mapping and its mutex.
struct HTPerfMapping {
  int fd = -1;
  void* view = nullptr;
  size_t size = 0;
  int mutexFd = -1;
  char name[HT_PERF_NAME_SIZE] = {0};
  char mutexName[HT_PERF_NAME_SIZE] = {0};
};

// A decoded slot.
struct HTPerfSlot {
  int32_t port;
  char mutexName[HT_PERF_NAME_SIZE];
  char counterName[HT_PERF_NAME_SIZE];
};

// The object name of a name ("/" + prefix + name).
std::string HTPerfShm_objectName(const std::string& name);

// Opens a mapping of `size` bytes (any mode), with its mutex when a mutex
// name is given. Refused (0) for an empty name, a name or mutex name of 32
// characters or more, or a size of 0. Mode 1 needs the mapping to exist,
// mode 2 needs it not to (and creates it zero-filled). A mapping whose
// mutex did not exist yet is zero-filled. In mode 1 (a reader's) the mutex
// is waited for at most HT_PERF_READER_WAIT_MS. 1 = open.
int HTPerfShm_open(const char* name, size_t size, HTPerfMapping* record, const char* mutexName, int mode);
void HTPerfShm_close(HTPerfMapping* record);
// Waits for / releases the record's mutex.
void HTPerfShm_lock(HTPerfMapping* record);
void HTPerfShm_unlock(HTPerfMapping* record);
// Waits at most `ms` milliseconds for the record's mutex: 1 when taken.
int HTPerfShm_lockWait(HTPerfMapping* record, int ms);

void HTPerfSlot_decode(const void* registryView, int index, HTPerfSlot* out);
void HTPerfSlot_encode(void* registryView, int index, const HTPerfSlot* slot);
// 1 when the lifetime lock of slot `index` is held (its engine lives).
int HTPerfShm_slotLive(int index);
// 1 when slot `index`'s engine is provably gone: its lifetime lock object
// no longer exists or its lock can be taken. A lock object that cannot be
// opened for another reason (permission) is not proof.
int HTPerfShm_slotStale(int index);
// Clears a stale slot: removes its counter mapping, instance mutex and
// lifetime lock objects and empties the slot. The caller holds the
// registry mutex.
void HTPerfShm_clearSlot(void* registryView, int index);

// An engine's registration.
struct HTPerfInstance {
  int slot = 0;            // 1..255, 0 none
  int lifetimeFd = -1;     // the lifetime lock, held until the slot is freed
  HTPerfSlot copy{};       // what the slot holds
  HTPerfMapping counters;  // the counter mapping, with the instance mutex
};

// Allocates a slot for the port under the registry mutex (stale slots are
// cleared first), creates the instance mutex and the counter mapping and
// records the slot. 1 when registered.
int HTPerfShm_register(HTPerfMapping* registry, int port, HTPerfInstance* out);
// Frees the instance's slot under the registry mutex, removes its counter
// mapping, instance mutex and lifetime lock object and drops the lock.
void HTPerfShm_unregister(HTPerfMapping* registry, HTPerfInstance* instance);
// Copies the counters into the instance's mapping under its mutex.
void HTPerfShm_publish(HTPerfInstance* instance, const uint32_t* counters);

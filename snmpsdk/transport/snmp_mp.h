// The inter-process layer under the transport's shared-memory domain:
// named message queues between processes of one machine, and shared-memory
// blocks that carry the data a queue message announces.
//
// A queue is one POSIX shared-memory object named "/" + the prefix of
// QELPROXY_SHM_PREFIX (empty by default) + the queue's name with each "/"
// turned into ".". Queue names: "snmp_msg/public/<index>" and
// "snmp_msg/private/<owner id>/<sequence>". The object holds, in this
// order, the queue's 16,396-byte layout
//
//   offset  size  field
//        0     4  number of messages
//        4     4  first message slot (-1 when empty)
//        8     4  last message slot (-1 when empty)
//       12  256 × 64  message slots: next (4, -1 at the end), previous (4,
//                 -1 at the start), type (4, 0 marks a free slot), length
//                 (4), data (48)
//
// and then the queue's robust process-shared mutex (a holder that dies
// leaves it "abandoned") and a process-shared condition variable that
// every post broadcasts: a receiver looks for its message under the mutex,
// so the number of waiting messages is always what the slots hold.
//
// A block is a shared-memory object "/" + prefix + "snmp_shm.<pid>.<id>"
// that the receiver maps, copies and removes.
//
// Result codes: 0 success; -101 a queue could not be made or posted to;
// -117 the layer is not started; receiving: -4 the time-out passed, -5 the
// mutex was abandoned by a holder that died (the next call works again),
// -7 no message or one longer than the room given, -8 the block of the
// message could not be opened, -10 not mapped; blocks: -151 to -159.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#define SNMP_MP_QUEUE_SLOTS 256
#define SNMP_MP_SLOT_DATA 48
#define SNMP_MP_QUEUE_LAYOUT_SIZE 16396
#define SNMP_MP_MAX_OWNERS 25
#define SNMP_MP_MAX_BLOCK 8196

// A queue descriptor (20 bytes, as connection messages carry it).
struct snmp_mp_queue {
  int32_t owner;     // private queue: the owner id; public: 0
  int32_t pid;       // the process that made the queue
  int32_t index;     // public queue index; 0 private
  int32_t sequence;  // private queue sequence number
  int32_t reserved;
};
static_assert(sizeof(snmp_mp_queue) == 20, "queue descriptors are 20 bytes");

// A block descriptor (20 bytes).
struct snmp_mp_block {
  int32_t id;
  int32_t size;
  int32_t handle;   // the block's id again (the name is made from pid and id)
  int32_t address;  // not used across processes
  int32_t pid;      // the owning process
};
static_assert(sizeof(snmp_mp_block) == 20, "block descriptors are 20 bytes");

// Starts the layer for the calling thread (its id becomes the owner id of
// private queues). Idempotent.
int snmp_mp_start(void);
// The queue's shared-memory object name.
void snmp_mp_queue_name(const snmp_mp_queue* queue, char* out, size_t size);

// Index 0 makes a private queue, else the public queue of that index.
int snmp_mp_create_msg_queue(int index, snmp_mp_queue* queue);
// Opens an existing queue: the public queue of index, or with index 0 the
// private queue the descriptor names. A queue of the own process is open.
int snmp_mp_obtain_msg_queue(int index, snmp_mp_queue* queue);
// Removes a queue of the own process (blocks of unread messages too).
int snmp_mp_delete_msg_queue(const snmp_mp_queue* queue);
// Posts data of any length: the data goes into a new block, and a 12-byte
// message {sender pid, block id, length} whose type is the first four
// bytes of the data (the destination handle) joins the queue.
int snmp_mp_send_msg(const snmp_mp_queue* queue, const void* data, size_t length);
// Takes the first message (any type) and copies its data; *length gives
// the room and receives the length. Time-out in milliseconds, -1 for ever.
int snmp_mp_recv_msg(const snmp_mp_queue* queue, int timeoutMs, void* buffer, size_t* length);
// The same for the first message of one type.
int snmp_mp_recv_msg_for_type(const snmp_mp_queue* queue, uint32_t type, int timeoutMs, void* buffer, size_t* length);
// The queue's mutex: 0, or 1 when its last holder died (it is usable again).
int snmp_mp_lock_msg_queue(const snmp_mp_queue* queue);
void snmp_mp_unlock_msg_queue(const snmp_mp_queue* queue);
// Number of messages a queue holds.
int snmp_mp_msg_count(const snmp_mp_queue* queue);

// A new block of size bytes (1 to 8196), mapped at *address.
int snmp_mp_create_shm(int named, size_t size, snmp_mp_block* block, void** address);
// Maps another process's block.
int snmp_mp_obtain_shm(const snmp_mp_block* block, void** address);
// Unmaps and removes a block.
int snmp_mp_delete_shm(const snmp_mp_block* block, void* address);
// Hands a block to another process (nothing to do on this system).
int snmp_mp_give_shm(const snmp_mp_block* block, pid_t pid);

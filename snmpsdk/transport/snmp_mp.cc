// Named message queues and shared-memory blocks between processes, on
// POSIX shared memory with robust process-shared mutexes and condition
// variables.
#include "snmpsdk/transport/snmp_mp.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <bitset>
#include <map>
#include <string>

#include "snmpsdk/transport/monotonic.h"

namespace {

// Passes messages between processes by putting the data into a one-use shared-memory block and a
// 12-byte note about it into a slot of the queue's shared object. Sending makes the block first,
// then links the note at the tail under the queue's mutex. Receiving unlinks the first match,
// releases the mutex, and only then copies and removes the block. One per-process state holds the
// open queues, owner entries and block counter, and snmp_mp_start must mark it started before
// queues or blocks can be made. Slots are linked by index, since each process may map the object
// at another address.
struct MsgSlot {
  int32_t next;
  int32_t prev;
  uint32_t type;
  uint32_t length;
  unsigned char data[SNMP_MP_SLOT_DATA];
};
// Four 4-byte fields and 48 data bytes: 16 + 48 = 64.
static_assert(sizeof(MsgSlot) == 64, "message slots are 64 bytes");

// A doubly linked list in arrival order, threaded through a fixed array. Free slots are in no
// list; type 0 alone marks them. An empty queue has count 0 and both ends -1, and a queue of one
// message has first equal to last.
struct QueueLayout {
  uint32_t count;
  int32_t first;
  int32_t last;
  MsgSlot slots[SNMP_MP_QUEUE_SLOTS];
};
// 12 header bytes and 256 slots of 64 bytes: 12 + 16,384 = 16,396.
static_assert(sizeof(QueueLayout) == SNMP_MP_QUEUE_LAYOUT_SIZE, "the queue layout is 16,396 bytes");

// The shared object: the queue's layout first, then what stands in for its
// named mutex and semaphore.
struct QueueObject {
  QueueLayout q;
  pthread_mutex_t mutex;
  pthread_cond_t posted;
  int32_t creatorPid;
  // New shared memory reads as zero, so a process that maps the object too early sees 0 here and
  // waits.
  std::atomic<uint32_t> ready;  // 1 once the creator has set everything up
};
static_assert(offsetof(QueueObject, q) == 0, "the layout starts the object");
static_assert(std::atomic<uint32_t>::is_always_lock_free, "the ready flag is shared between processes");

// The 12-byte message a post puts into a slot.
struct TransferMsg {
  int32_t pid;
  int32_t blockId;
  int32_t length;
};

struct OpenQueue {
  QueueObject* object = nullptr;
  bool own = false;  // made by this process
};

// Numbers the private queues of one thread id: its first queue gets 0, the next 1. The pair of
// owner and number therefore names one queue within a run of the process.
struct Owner {
  pid_t owner = 0;
  int32_t next = 0;
};

struct LayerState {
  bool started = false;
  pid_t pid = 0;
  Owner owners[SNMP_MP_MAX_OWNERS];
  int ownerCount = 0;
  int32_t blockId = 0;
  std::map<std::string, OpenQueue> queues;  // by object name
};

LayerState& layer() {
  // After the reset below started is false, so a child must call snmp_mp_start itself before it
  // can create, send or receive.
  static LayerState s;
  // A forked child starts afresh: the parent's queues are not its own.
  if (s.started && s.pid != getpid()) s = LayerState{};
  return s;
}

// Only the slashes of the name are turned into dots, because a POSIX object name has a single
// leading slash. With no prefix set, "snmp_msg/public/5" becomes "/snmp_msg.public.5". Processes
// with different prefixes do not see each other's queues.
std::string prefixed(const std::string& name) {
  const char* prefix = getenv("QELPROXY_SHM_PREFIX");
  std::string out = "/" + std::string(prefix ? prefix : "");
  for (char c : name) out += c == '/' ? '.' : c;
  return out;
}

// A non-zero index alone decides for the public form; owner and sequence are then ignored. Owner
// 1234 with sequence 0 and index 0 gives "/snmp_msg.private.1234.0".
std::string queueName(const snmp_mp_queue& q) {
  if (q.index != 0) return prefixed("snmp_msg/public/" + std::to_string(q.index));
  return prefixed("snmp_msg/private/" + std::to_string(q.owner) + "/" + std::to_string(q.sequence));
}

std::string blockName(int32_t pid, int32_t id) {
  return prefixed("snmp_shm/" + std::to_string(pid) + "/" + std::to_string(id));
}

void emptyQueue(QueueLayout& q) {
  q.count = 0;
  q.first = -1;
  q.last = -1;
  for (MsgSlot& s : q.slots) s = MsgSlot{-1, -1, 0, 0, {}};
}

// After a holder died inside the mutex: the links are checked, and a
// broken list is linked again from the slots that hold messages.
void repair(QueueLayout& q) {
  // Slots already visited; meeting one twice means the links form a loop, which would otherwise
  // never end.
  std::bitset<SNMP_MP_QUEUE_SLOTS> seen;
  bool good = true;
  uint32_t count = 0;
  int32_t prev = -1;
  for (int32_t i = q.first; i != -1 && good; i = q.slots[i].next) {
    if (i < 0 || i >= SNMP_MP_QUEUE_SLOTS || seen[static_cast<size_t>(i)] || q.slots[i].type == 0 ||
        q.slots[i].prev != prev || q.slots[i].length > SNMP_MP_SLOT_DATA) {
      good = false;
      break;
    }
    seen[static_cast<size_t>(i)] = true;
    prev = i;
    ++count;
  }
  // A clean walk is not enough: a sender may have died after setting a slot's type but before
  // linking it. Such a slot is in use yet unseen, and the scan below finds it.
  if (good && prev == q.last && count == q.count) {
    for (int i = 0; i < SNMP_MP_QUEUE_SLOTS && good; ++i) {
      if (q.slots[i].type != 0 && !seen[static_cast<size_t>(i)]) good = false;
    }
    if (good) return;
  }
  // Rebuilds in slot order, because the arrival order cannot be recovered from broken links. If
  // slots 2 and 5 hold messages, the list becomes 2, 5 with count 2, whichever came first.
  q.count = 0;
  q.first = q.last = -1;
  for (int32_t i = 0; i < SNMP_MP_QUEUE_SLOTS; ++i) {
    MsgSlot& s = q.slots[i];
    if (s.type == 0 || s.length > SNMP_MP_SLOT_DATA) {
      s = MsgSlot{-1, -1, 0, 0, {}};
      continue;
    }
    s.prev = q.last;
    s.next = -1;
    if (q.last >= 0) q.slots[q.last].next = i;
    if (q.first < 0) q.first = i;
    q.last = i;
    ++q.count;
  }
}

// Locks a queue's mutex, waiting up to the deadline (NULL: for ever).
// 0, ETIMEDOUT, or EOWNERDEAD (the mutex has been made usable again).
int lockQueue(QueueObject* o, const timespec* deadline) {
  int rc = deadline ? pthread_mutex_clocklock(&o->mutex, CLOCK_MONOTONIC, deadline) : pthread_mutex_lock(&o->mutex);
  // The mutex is held in this case too. The list is repaired before the mutex is marked
  // consistent, and unlocking without that mark would make the mutex unusable for good.
  if (rc == EOWNERDEAD) {
    repair(o->q);
    pthread_mutex_consistent(&o->mutex);
  }
  return rc;
}

// The mapping stays valid after the descriptor is closed, so callers close it at once.
QueueObject* mapObject(int fd) {
  void* view = mmap(nullptr, sizeof(QueueObject), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return view == MAP_FAILED ? nullptr : static_cast<QueueObject*>(view);
}

// Gives the creator about one second, 1000 tries of 1 ms. The acquire load pairs with the release
// store in createObject, so a reader that sees 1 also sees the finished mutex, condition variable
// and empty list.
bool waitReady(QueueObject* o) {
  for (int i = 0; i < 1000; ++i) {
    if (o->ready.load(std::memory_order_acquire) == 1) return true;
    usleep(1000);
  }
  return false;
}

// An existing queue object whose creator has died.
bool stale(const std::string& name) {
  int fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return false;
  struct stat st;
  bool dead = false;
  if (fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) >= sizeof(QueueObject)) {
    if (QueueObject* o = mapObject(fd)) {
      // Only ESRCH proves the creator gone; a process that may not be signalled fails with EPERM
      // and still counts as alive. An object that is not ready is not stale, since its creator may
      // still be setting it up.
      dead = o->ready.load(std::memory_order_acquire) == 1 && o->creatorPid > 0 && kill(o->creatorPid, 0) != 0 &&
             errno == ESRCH;
      munmap(o, sizeof(QueueObject));
    }
  }
  close(fd);
  return dead;
}

QueueObject* createObject(const std::string& name) {
  int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // A name left behind by a dead process is removed and tried once more. O_EXCL stays on the
  // second try, so if another process takes the name in between, this call fails instead of
  // sharing its object.
  if (fd < 0 && errno == EEXIST && stale(name)) {
    shm_unlink(name.c_str());
    fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  }
  if (fd < 0) return nullptr;
  QueueObject* o = nullptr;
  if (ftruncate(fd, sizeof(QueueObject)) == 0) o = mapObject(fd);
  close(fd);
  // The name is taken back, or later calls would find an object that never becomes ready.
  if (!o) {
    shm_unlink(name.c_str());
    return nullptr;
  }
  emptyQueue(o->q);
  pthread_mutexattr_t ma;
  pthread_mutexattr_init(&ma);
  pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED);
  // Robust mode makes the next locker get EOWNERDEAD when a holder dies, instead of waiting for
  // ever.
  pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&o->mutex, &ma);
  pthread_mutexattr_destroy(&ma);
  pthread_condattr_t ca;
  pthread_condattr_init(&ca);
  pthread_condattr_setpshared(&ca, PTHREAD_PROCESS_SHARED);
  pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
  pthread_cond_init(&o->posted, &ca);
  pthread_condattr_destroy(&ca);
  o->creatorPid = getpid();
  // Must stay the last step: from here on other processes use the object.
  o->ready.store(1, std::memory_order_release);
  return o;
}

// The mapping of a queue: open already, or opened now.
QueueObject* queueObject(const snmp_mp_queue* queue) {
  if (!queue) return nullptr;
  LayerState& s = layer();
  const std::string name = queueName(*queue);
  auto it = s.queues.find(name);
  if (it != s.queues.end()) return it->second.object;
  int fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  struct stat st;
  QueueObject* o = nullptr;
  // An object found between its creation and its ftruncate still has size 0; touching a mapping
  // beyond its end would raise SIGBUS.
  if (fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) >= sizeof(QueueObject)) o = mapObject(fd);
  close(fd);
  if (!o) return nullptr;
  if (!waitReady(o)) {
    munmap(o, sizeof(QueueObject));
    return nullptr;
  }
  // Remembered as not own, so snmp_mp_delete_msg_queue refuses it.
  s.queues[name] = OpenQueue{o, false};
  return o;
}

// Puts a 12-byte message into the first free slot; 0, or -1 when the
// queue is full.
int post(QueueObject* o, uint32_t type, const TransferMsg& msg) {
  // The result can be ignored: after a dead holder the list is already repaired and the mutex is
  // held.
  lockQueue(o, nullptr);
  QueueLayout& q = o->q;
  int32_t free = -1;
  for (int32_t i = 0; i < SNMP_MP_QUEUE_SLOTS; ++i) {
    if (q.slots[i].type == 0) {
      free = i;
      break;
    }
  }
  if (free < 0) {
    pthread_mutex_unlock(&o->mutex);
    return -1;
  }
  MsgSlot& slot = q.slots[free];
  slot.next = -1;
  slot.prev = q.last;
  slot.type = type;
  slot.length = sizeof msg;
  memcpy(slot.data, &msg, sizeof msg);
  if (q.last >= 0) {
    q.slots[q.last].next = free;
  } else {
    q.first = free;
  }
  q.last = free;
  ++q.count;
  // Wakes all waiters, because they may wait for different types and a single wake-up could reach
  // one that does not want this message.
  pthread_cond_broadcast(&o->posted);
  pthread_mutex_unlock(&o->mutex);
  return 0;
}

void unlinkSlot(QueueLayout& q, int32_t i) {
  MsgSlot& s = q.slots[i];
  if (s.prev >= 0) {
    q.slots[s.prev].next = s.next;
  } else {
    q.first = s.next;
  }
  if (s.next >= 0) {
    q.slots[s.next].prev = s.prev;
  } else {
    q.last = s.prev;
  }
  // Clearing the type is what frees the slot for the next post.
  s = MsgSlot{-1, -1, 0, 0, {}};
  --q.count;
}

int32_t findSlot(const QueueLayout& q, bool anyType, uint32_t type) {
  for (int32_t i = q.first; i >= 0 && i < SNMP_MP_QUEUE_SLOTS; i = q.slots[i].next) {
    if (anyType || q.slots[i].type == type) return i;
  }
  return -1;
}

int receive(const snmp_mp_queue* queue, bool anyType, uint32_t type, int timeoutMs, void* buffer, size_t* length) {
  if (!layer().started) return -117;
  QueueObject* o = queueObject(queue);
  if (!o || !buffer || !length) return -7;
  // One deadline covers both the wait for the mutex and the wait for a message, so the two
  // together keep to the time-out.
  const timespec deadline = comm_deadline_after(timeoutMs < 0 ? 0 : timeoutMs);
  const timespec* until = timeoutMs < 0 ? nullptr : &deadline;
  int rc = lockQueue(o, until);
  if (rc == ETIMEDOUT) return -4;
  // Nothing is taken in this call; the caller learns of the death once, and the repaired queue
  // serves the next call.
  if (rc == EOWNERDEAD) {
    pthread_mutex_unlock(&o->mutex);
    return -5;
  }
  TransferMsg msg;
  for (;;) {
    const int32_t i = findSlot(o->q, anyType, type);
    if (i >= 0) {
      memcpy(&msg, o->q.slots[i].data, sizeof msg);
      // Checked before the slot is unlinked, so a message longer than the room stays queued and
      // can be fetched with a larger buffer.
      if (msg.length < 0 || static_cast<size_t>(msg.length) > *length) {
        pthread_mutex_unlock(&o->mutex);
        return -7;
      }
      unlinkSlot(o->q, i);
      break;
    }
    if (timeoutMs == 0) {
      pthread_mutex_unlock(&o->mutex);
      return -4;
    }
    // The wait releases the mutex and takes it again before returning. Another receiver may have
    // been faster, so the loop searches anew after each wake-up.
    rc = until ? pthread_cond_clockwait(&o->posted, &o->mutex, CLOCK_MONOTONIC, until)
               : pthread_cond_wait(&o->posted, &o->mutex);
    if (rc == EOWNERDEAD) {
      repair(o->q);
      pthread_mutex_consistent(&o->mutex);
      pthread_mutex_unlock(&o->mutex);
      return -5;
    }
    // A message may arrive just as the time runs out; then the loop goes round once more and takes
    // it.
    if (rc == ETIMEDOUT && findSlot(o->q, anyType, type) < 0) {
      pthread_mutex_unlock(&o->mutex);
      return -4;
    }
  }
  pthread_mutex_unlock(&o->mutex);
  // Rebuilds the sender's block descriptor from the note: the name needs only the pid and id. The
  // mutex is already free, so copying does not hold up other users of the queue.
  snmp_mp_block block{msg.blockId, msg.length, msg.blockId, 0, msg.pid};
  void* data = nullptr;
  if (msg.length > 0) {
    rc = snmp_mp_obtain_shm(&block, &data);
    if (rc != 0) return -8;
    memcpy(buffer, data, static_cast<size_t>(msg.length));
  }
  snmp_mp_delete_shm(&block, data);
  *length = static_cast<size_t>(msg.length);
  return 0;
}

}  // namespace

int snmp_mp_start(void) {
  LayerState& s = layer();
  if (!s.started) {
    s.started = true;
    s.pid = getpid();
  }
  const pid_t tid = gettid();
  for (int i = 0; i < s.ownerCount; ++i) {
    if (s.owners[i].owner == tid) return 0;
  }
  // A thread beyond the 25 entries still gets 0; its private queues are then numbered under the
  // first entry.
  if (s.ownerCount < SNMP_MP_MAX_OWNERS) s.owners[s.ownerCount++] = Owner{tid, 0};
  return 0;
}

void snmp_mp_queue_name(const snmp_mp_queue* queue, char* out, size_t size) {
  snprintf(out, size, "%s", queue ? queueName(*queue).c_str() : "");
}

int snmp_mp_create_msg_queue(int index, snmp_mp_queue* queue) {
  LayerState& s = layer();
  if (!s.started) return -117;
  if (!queue || index < 0) return -101;
  snmp_mp_queue q{};
  q.pid = getpid();
  q.index = index;
  if (index == 0) {
    // A private queue of the calling thread's owner entry (the first one
    // when the thread did not start the layer).
    Owner* owner = &s.owners[0];
    const pid_t tid = gettid();
    for (int i = 0; i < s.ownerCount; ++i) {
      if (s.owners[i].owner == tid) owner = &s.owners[i];
    }
    q.owner = owner->owner;
    // The number is used up even if creating the object fails below.
    q.sequence = owner->next++;
  }
  const std::string name = queueName(q);
  QueueObject* o = createObject(name);
  if (!o) return -101;
  s.queues[name] = OpenQueue{o, true};
  *queue = q;
  return 0;
}

int snmp_mp_obtain_msg_queue(int index, snmp_mp_queue* queue) {
  if (!layer().started) return -117;
  if (!queue) return -101;
  // For a public queue the index is enough, and the descriptor is filled here; with index 0 the
  // caller must supply owner and sequence.
  if (index != 0) {
    *queue = snmp_mp_queue{};
    queue->index = index;
  }
  return queueObject(queue) ? 0 : -101;
}

int snmp_mp_delete_msg_queue(const snmp_mp_queue* queue) {
  LayerState& s = layer();
  if (!s.started) return -117;
  if (!queue) return -101;
  const std::string name = queueName(*queue);
  auto it = s.queues.find(name);
  if (it == s.queues.end() || !it->second.own) return -101;
  QueueObject* o = it->second.object;
  // Blocks of messages nobody will read go with the queue.
  lockQueue(o, nullptr);
  for (int32_t i = o->q.first; i >= 0 && i < SNMP_MP_QUEUE_SLOTS; i = o->q.slots[i].next) {
    TransferMsg msg;
    memcpy(&msg, o->q.slots[i].data, sizeof msg);
    shm_unlink(blockName(msg.pid, msg.blockId).c_str());
  }
  pthread_mutex_unlock(&o->mutex);
  munmap(o, sizeof(QueueObject));
  s.queues.erase(it);
  // Removes only the name; a process that still has the queue mapped keeps its memory until it
  // unmaps it.
  shm_unlink(name.c_str());
  return 0;
}

int snmp_mp_send_msg(const snmp_mp_queue* queue, const void* data, size_t length) {
  if (!layer().started) return -117;
  QueueObject* o = queueObject(queue);
  if (!o || !data || length < 4 || length > SNMP_MP_MAX_BLOCK) return -101;
  uint32_t type;
  memcpy(&type, data, sizeof type);
  // Type 0 marks a free slot, so such a message could never be found.
  if (type == 0) return -101;
  snmp_mp_block block;
  void* address;
  if (snmp_mp_create_shm(0, length, &block, &address) != 0) return -101;
  memcpy(address, data, length);
  // The block lives on under its name until the receiver removes it, so the sender needs no
  // mapping any more.
  munmap(address, length);
  if (post(o, type, TransferMsg{block.pid, block.id, static_cast<int32_t>(length)}) != 0) {
    snmp_mp_delete_shm(&block, nullptr);
    return -101;
  }
  return 0;
}

int snmp_mp_recv_msg(const snmp_mp_queue* queue, int timeoutMs, void* buffer, size_t* length) {
  return receive(queue, true, 0, timeoutMs, buffer, length);
}

int snmp_mp_recv_msg_for_type(const snmp_mp_queue* queue, uint32_t type, int timeoutMs, void* buffer, size_t* length) {
  return receive(queue, false, type, timeoutMs, buffer, length);
}

int snmp_mp_lock_msg_queue(const snmp_mp_queue* queue) {
  QueueObject* o = queueObject(queue);
  if (!o) return -101;
  // The caller holds the mutex with either result and must unlock it. It is not recursive, so no
  // send, receive, count or delete on this queue may come in between.
  return lockQueue(o, nullptr) == EOWNERDEAD ? 1 : 0;
}

void snmp_mp_unlock_msg_queue(const snmp_mp_queue* queue) {
  if (QueueObject* o = queueObject(queue)) pthread_mutex_unlock(&o->mutex);
}

int snmp_mp_msg_count(const snmp_mp_queue* queue) {
  QueueObject* o = queueObject(queue);
  if (!o) return -101;
  lockQueue(o, nullptr);
  const int count = static_cast<int>(o->q.count);
  pthread_mutex_unlock(&o->mutex);
  return count;
}

int snmp_mp_create_shm(int, size_t size, snmp_mp_block* block, void** address) {
  LayerState& s = layer();
  if (!s.started) return -158;
  if (!block || !address) return -151;
  if (size == 0 || size > SNMP_MP_MAX_BLOCK) return -159;
  // Ids start at 1 and differ within the process; the pid in the name keeps them apart from those
  // of other processes.
  const int32_t id = ++s.blockId;
  const std::string name = blockName(getpid(), id);
  int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return -155;
  void* view = MAP_FAILED;
  if (ftruncate(fd, static_cast<off_t>(size)) == 0) {
    view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  close(fd);
  if (view == MAP_FAILED) {
    shm_unlink(name.c_str());
    return -154;
  }
  *block = snmp_mp_block{id, static_cast<int32_t>(size), id, 0, static_cast<int32_t>(getpid())};
  *address = view;
  return 0;
}

int snmp_mp_obtain_shm(const snmp_mp_block* block, void** address) {
  if (!block || !address || block->size <= 0 || block->size > SNMP_MP_MAX_BLOCK) return -159;
  int fd = shm_open(blockName(block->pid, block->id).c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return -156;
  struct stat st;
  void* view = MAP_FAILED;
  // Rejects an object smaller than the descriptor claims, since reading past its end would raise
  // SIGBUS.
  if (fstat(fd, &st) == 0 && st.st_size >= block->size) {
    view = mmap(nullptr, static_cast<size_t>(block->size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  close(fd);
  if (view == MAP_FAILED) return -156;
  *address = view;
  return 0;
}

int snmp_mp_delete_shm(const snmp_mp_block* block, void* address) {
  if (!block) return -151;
  // The size must be the one the block was mapped with. A null address removes the name alone, as
  // send does after it has unmapped the block.
  if (address && block->size > 0) munmap(address, static_cast<size_t>(block->size));
  shm_unlink(blockName(block->pid, block->id).c_str());
  return 0;
}

int snmp_mp_give_shm(const snmp_mp_block* block, pid_t pid) {
  (void)block;
  (void)pid;
  return 0;
}

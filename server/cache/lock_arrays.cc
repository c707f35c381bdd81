// Striped mutex, condition and reader-writer lock arrays.
#include "server/cache/lock_arrays.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>

#include "server/cache/store_hooks.h"
#include "server/cache/store_messages.h"

namespace {

// Builds locks for many indexes out of small arrays of pthread objects and layers reader-writer
// states on top of them. The three array waits turn their limits into an absolute deadline and
// meet in one helper, which keeps the stripe's owner field right while the condition has released
// the mutex. A reader-writer state is decided by compare-and-swap on its word; the mutex stripe
// guards the waiter counts, the writer field and the step from setting a waiting flag to sleeping.
// An array must be initialised with success before use, because a failed init or a destroy leaves
// size 0 and the lock calls divide by it.
std::atomic<int> g_pendingIoSeconds{HTC_PENDING_IO_SECONDS};

// The mutex of waits that hold no stripe.
pthread_mutex_t g_pauseMutex = PTHREAD_MUTEX_INITIALIZER;

// The limit becomes a point in time, so the wait itself needs no arithmetic. Both nanosecond parts
// are below 1000000000, so their sum stays below twice that and one carry is enough: 0.9 s past
// the second plus 200000 microseconds gives 1100000000 ns, stored as one more second and 100000000
// ns.
struct timespec deadlineAfter(long seconds, long microseconds) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += seconds + microseconds / 1000000L;
  t.tv_nsec += (microseconds % 1000000L) * 1000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

// Waits on condition stripe index until the deadline (NULL: no limit).
void waitOn(uint32_t index, HTCCondArray* conds, HTCMutexArray* mutexes, const struct timespec* deadline, int* error) {
  // Conditions and mutexes are each reduced by their own size, so the two arrays may differ in
  // length. Different indexes can share a condition, and a wake-up may be meant for another index
  // or be spurious; a result of 0 therefore does not prove that the awaited change happened, and
  // callers must test their condition again.
  uint32_t c = index % conds->size;
  HTC_TRACE(HTC_TRACE_LOCKS, "E index %% cvArray->size = %u\n", c);
  int r;
  if (mutexes) {
    uint32_t m = index % mutexes->size;
    HTC_TRACE(HTC_TRACE_LOCKS, "E index %% mtxArray->size = %u\n", m);
    // The wait gives the stripe up, so the owner is cleared while the mutex is still held and set
    // again once the wait has retaken it. Otherwise the sleeper would be reported as owner, or
    // would wipe out the entry of a thread that locked the stripe meanwhile.
    mutexes->owners[m] = 0;
    r = deadline ? pthread_cond_timedwait(&conds->conds[c], &mutexes->stripes[m], deadline)
                 : pthread_cond_wait(&conds->conds[c], &mutexes->stripes[m]);
    mutexes->owners[m] = pthread_self();
  } else {
    // pthread waits need a locked mutex, so callers without a stripe share this one. It is
    // released during the sleep, so such waits do not hold each other up. A broadcast does not
    // take it, so one sent just before the sleep begins is not noticed.
    pthread_mutex_lock(&g_pauseMutex);
    r = deadline ? pthread_cond_timedwait(&conds->conds[c], &g_pauseMutex, deadline)
                 : pthread_cond_wait(&conds->conds[c], &g_pauseMutex);
    pthread_mutex_unlock(&g_pauseMutex);
  }
  // A time-out is reported as an I/O error, while other thread library codes pass through
  // unchanged. The stripe is held again in the time-out case too, so the caller still has to
  // unlock it.
  if (r == ETIMEDOUT) {
    HTC_TRACE(HTC_TRACE_LOCKS, "E timeout waiting for pending IO on index %x\n", index);
    *error = HTC_E_IO;
  } else {
    *error = r;
  }
}

}  // namespace

int HTC_Cond_PendingIoSeconds(void) { return g_pendingIoSeconds.load(std::memory_order_relaxed); }

// A new value applies to timed waits that start afterwards; a wait already under way keeps the
// deadline it computed.
void HTC_Cond_SetPendingIoSeconds(int seconds) { g_pendingIoSeconds.store(seconds, std::memory_order_relaxed); }

uint32_t HTC_LockIndex(const unsigned char* fileId) {
  // Each byte is widened to unsigned before its shift, since a first byte of 0x80 or more shifted
  // by 24 would not fit a signed int. Bytes 01 02 03 04 give 0x01020304.
  return (static_cast<uint32_t>(fileId[0]) << 24) | (static_cast<uint32_t>(fileId[1]) << 16) |
         (static_cast<uint32_t>(fileId[2]) << 8) | fileId[3];
}

void HTC_MutexArray_Init(uint32_t size, HTCMutexArray* a, int* error) {
  HTC_TRACE(HTC_TRACE_LOCKS, "> HTC_MutexArray_Init: size %u, array %p\n", size, static_cast<void*>(a));
  a->size = 0;
  a->stripes = nullptr;
  a->owners = nullptr;
  *error = HTC_OK;
  if (size == 0) {
    *error = EINVAL;
  } else {
    a->stripes = static_cast<pthread_mutex_t*>(calloc(size, sizeof(pthread_mutex_t)));
    a->owners = static_cast<pthread_t*>(calloc(size, sizeof(pthread_t)));
    if (!a->stripes || !a->owners) {
      *error = HTC_E_NO_MEMORY;
    } else {
      for (uint32_t i = 0; i < size; ++i) {
        int r = pthread_mutex_init(&a->stripes[i], nullptr);
        if (r != 0) {
          *error = r;
          break;
        }
        a->owners[i] = 0;
        // The size grows with each mutex that was initialised, so after a failure at i = 3 the
        // destroy call below touches stripes 0 to 2 and then frees both arrays. If an allocation
        // failed, size is still 0 and nothing but the memory is released.
        a->size = i + 1;
      }
    }
    if (*error != HTC_OK) HTC_MutexArray_Destroy(a);
  }
  HTC_TRACE(HTC_TRACE_LOCKS, "< HTC_MutexArray_Init: error %d\n", *error);
}

// No thread may hold or wait for a stripe at this point. The fields are reset, so a second call on
// the same array does nothing.
void HTC_MutexArray_Destroy(HTCMutexArray* a) {
  HTC_TRACE(HTC_TRACE_LOCKS, "> HTC_MutexArray_Destroy: array %p\n", static_cast<void*>(a));
  for (uint32_t i = 0; i < a->size; ++i) pthread_mutex_destroy(&a->stripes[i]);
  free(a->stripes);
  free(a->owners);
  a->stripes = nullptr;
  a->owners = nullptr;
  a->size = 0;
  HTC_TRACE(HTC_TRACE_LOCKS, "< HTC_MutexArray_Destroy\n");
}

void HTC_Mutex_Lock(uint32_t index, HTCMutexArray* a) {
  HTC_TRACE(HTC_TRACE_LOCKS, "> HTC_Mutex_Lock: index %x, array %p\n", index, static_cast<void*>(a));
  uint32_t i = index % a->size;
  HTC_TRACE(HTC_TRACE_LOCKS, "E index %% size = %u\n", i);
  pthread_mutex_lock(&a->stripes[i]);
  a->owners[i] = pthread_self();
  HTC_TRACE(HTC_TRACE_LOCKS, "< HTC_Mutex_Lock\n");
}

void HTC_Mutex_Unlock(uint32_t index, HTCMutexArray* a) {
  HTC_TRACE(HTC_TRACE_LOCKS, "> HTC_Mutex_Unlock: index %x, array %p\n", index, static_cast<void*>(a));
  uint32_t i = index % a->size;
  HTC_TRACE(HTC_TRACE_LOCKS, "E index %% size = %u\n", i);
  // Cleared before the unlock: afterwards another thread may already have entered itself as owner,
  // and this store would erase it.
  a->owners[i] = 0;
  pthread_mutex_unlock(&a->stripes[i]);
  HTC_TRACE(HTC_TRACE_LOCKS, "< HTC_Mutex_Unlock\n");
}

// Unless the caller holds the stripe itself, the answer may be out of date as soon as it is
// returned.
pthread_t HTC_Mutex_Owner(uint32_t index, HTCMutexArray* a) {
  pthread_t owner = a->owners[index % a->size];
  HTC_TRACE(HTC_TRACE_LOCKS, "< HTC_Mutex_Owner: %lu\n", static_cast<unsigned long>(owner));
  return owner;
}

void HTC_CondArray_Init(uint32_t size, HTCCondArray* a, int* error) {
  HTC_TRACE(HTC_TRACE_LOCKS, "> HTC_CondArray_Init: size %u, array %p\n", size, static_cast<void*>(a));
  a->size = 0;
  a->conds = nullptr;
  *error = HTC_OK;
  if (size == 0) {
    *error = EINVAL;
  } else if (!(a->conds = static_cast<pthread_cond_t*>(calloc(size, sizeof(pthread_cond_t))))) {
    *error = HTC_E_NO_MEMORY;
  } else {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // The deadlines are read from the monotonic clock, so the conditions must measure by it too.
    // On the default real-time clock such a deadline would normally lie far in the past and timed
    // waits would end at once.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    for (uint32_t i = 0; i < size; ++i) {
      int r = pthread_cond_init(&a->conds[i], &attr);
      if (r != 0) {
        *error = r;
        break;
      }
      a->size = i + 1;
    }
    pthread_condattr_destroy(&attr);
    if (*error != HTC_OK) HTC_CondArray_Destroy(a);
  }
  HTC_TRACE(HTC_TRACE_LOCKS, "< HTC_CondArray_Init: error %d\n", *error);
}

void HTC_CondArray_Destroy(HTCCondArray* a) {
  for (uint32_t i = 0; i < a->size; ++i) pthread_cond_destroy(&a->conds[i]);
  free(a->conds);
  a->conds = nullptr;
  a->size = 0;
}

// The owner field of a mutex array is not updated here, unlike in the array waits, because a bare
// mutex does not tell which array it belongs to.
void HTC_Cond_Wait(uint32_t index, HTCCondArray* a, pthread_mutex_t* mutex) {
  HTC_TRACE(HTC_TRACE_LOCKS, "> HTC_Cond_Wait: index %u, cvArray %p\n", index, static_cast<void*>(a));
  pthread_cond_wait(&a->conds[index % a->size], mutex);
  HTC_TRACE(HTC_TRACE_LOCKS, "< HTC_Cond_Wait\n");
}

void HTC_Cond_ArrayWait(uint32_t index, HTCCondArray* conds, HTCMutexArray* mutexes, int timed, int* error) {
  HTC_TRACE(HTC_TRACE_LOCKS, "> HTC_Cond_ArrayWait: index %u, cvArray %p, mtxArray %p\n", index,
            static_cast<void*>(conds), static_cast<void*>(mutexes));
  if (timed) {
    struct timespec deadline = deadlineAfter(HTC_Cond_PendingIoSeconds(), 0);
    waitOn(index, conds, mutexes, &deadline, error);
  } else {
    waitOn(index, conds, mutexes, nullptr, error);
  }
  HTC_TRACE(HTC_TRACE_LOCKS, "< HTC_Cond_ArrayWait: error %d\n", *error);
}

void HTC_Cond_ArrayTimedWait(uint32_t index, HTCCondArray* conds, HTCMutexArray* mutexes, int seconds, int* error) {
  HTC_TRACE(HTC_TRACE_LOCKS, "> HTC_Cond_ArrayTimedWait: index %u, cvArray %p, mtxArray %p, %d s\n", index,
            static_cast<void*>(conds), static_cast<void*>(mutexes), seconds);
  // A negative limit counts as 0: the deadline is then the present moment, and the wait times out
  // almost at once unless it is woken first.
  struct timespec deadline = deadlineAfter(seconds < 0 ? 0 : seconds, 0);
  waitOn(index, conds, mutexes, &deadline, error);
  HTC_TRACE(HTC_TRACE_LOCKS, "< HTC_Cond_ArrayTimedWait: error %d\n", *error);
}

void HTC_Cond_ArrayTimedWaitEx(uint32_t index, HTCCondArray* conds, HTCMutexArray* mutexes, int t, int* error) {
  if (t < 0) t = 0;
  long seconds = t >> 10;
  // The shift by 10 takes 1/1024 s as 1024 microseconds, so the fraction can exceed a second: t =
  // 1023 gives 0 s and 1047552 us, which the deadline helper carries into 1 s and 47552 us. t = 2
  // gives 2048 us.
  long microseconds = static_cast<long>(t & 1023) << 10;
  HTC_TRACE(HTC_TRACE_LOCKS, "  HTC_Cond_ArrayTimedWaitEx: %ld s, %ld us.\n", seconds, microseconds);
  struct timespec deadline = deadlineAfter(seconds, microseconds);
  waitOn(index, conds, mutexes, &deadline, error);
  HTC_TRACE(HTC_TRACE_LOCKS, "< HTC_Cond_ArrayTimedWaitEx: error %d\n", *error);
}

void HTC_Cond_Broadcast(uint32_t index, HTCCondArray* a) {
  HTC_TRACE(HTC_TRACE_LOCKS, "> HTC_Cond_Broadcast: index %u, cvArray %p\n", index, static_cast<void*>(a));
  pthread_cond_broadcast(&a->conds[index % a->size]);
  HTC_TRACE(HTC_TRACE_LOCKS, "< HTC_Cond_Broadcast\n");
}

void HTC_RWLockArray_Init(uint32_t size, uint32_t rwsize, HTCRWLockArray* rw, int* error) {
  HTC_TRACE(HTC_TRACE_LOCKS, "> HTC_RWLockArray_Init(size %u, rwsize %u, array %p\n", size, rwsize,
            static_cast<void*>(rw));
  rw->states = 0;
  rw->mutexes = {};
  rw->writers = {};
  rw->readers = {};
  rw->table = nullptr;
  *error = HTC_OK;
  // With size 4 and rwsize 6, indexes 1 and 7 would share state 1 but lock stripes 1 and 3, so the
  // state's counts would have no common guard. With rwsize 12, indexes 5 and 17 share state 5 and
  // stripe 1.
  if (rwsize == 0 || size == 0 || rwsize % size != 0) {
    // Every index of one state must map to one mutex stripe.
    *error = EINVAL;
  } else if (!(rw->table = static_cast<HTCRWLockState*>(
                   aligned_alloc(alignof(HTCRWLockState), sizeof(HTCRWLockState) * rwsize)))) {
    *error = HTC_E_NO_MEMORY;
  } else {
    // All zero is the free state: no holders, no flags, no waiters and no writer.
    memset(static_cast<void*>(rw->table), 0, sizeof(HTCRWLockState) * rwsize);
    HTC_MutexArray_Init(size, &rw->mutexes, error);
    if (*error == HTC_OK) HTC_CondArray_Init(size, &rw->readers, error);
    if (*error == HTC_OK) HTC_CondArray_Init(size, &rw->writers, error);
    if (*error == HTC_OK) {
      // Set last, so a nonzero count means that the table and all three arrays are ready.
      rw->states = rwsize;
    } else {
      // The writers array needs no call here: it is either still zeroed or was cleaned up by its
      // own failed init. The other two calls do nothing for an array that was never built.
      HTC_CondArray_Destroy(&rw->readers);
      HTC_MutexArray_Destroy(&rw->mutexes);
      free(rw->table);
      rw->table = nullptr;
    }
  }
  HTC_TRACE(HTC_TRACE_LOCKS, "< HTC_RWLockArray_Init: error %d\n", *error);
}

void HTC_RWLockArray_Destroy(HTCRWLockArray* rw) {
  HTC_CondArray_Destroy(&rw->writers);
  HTC_CondArray_Destroy(&rw->readers);
  HTC_MutexArray_Destroy(&rw->mutexes);
  free(rw->table);
  rw->table = nullptr;
  rw->states = 0;
}

namespace {

// The word is a plain field, so access to it while other threads may use the state has to go
// through this reference.
std::atomic_ref<uint32_t> wordOf(HTCRWLockState& s) { return std::atomic_ref<uint32_t>(s.word); }

// A read hold while none of `stop` is set (a write holder, and on the
// fast path also a waiting writer): true when taken.
bool tryRead(std::atomic_ref<uint32_t> word, uint32_t stop = HTC_RW_WRITE) {
  // A failed exchange reloads w, so the loop tests the stop flags afresh before each try. The
  // acquire order on success makes the previous writer's changes visible to the new reader.
  uint32_t w = word.load(std::memory_order_relaxed);
  while (!(w & stop)) {
    if (word.compare_exchange_weak(w, w + HTC_RW_READER_ONE, std::memory_order_acquire, std::memory_order_relaxed))
      return true;
  }
  return false;
}

// Sets `flag` in the word while `busy` says the state is still held in a
// way the caller must wait for (mutex stripe held): true when set, false
// when the state came free meanwhile.
bool markWaiting(std::atomic_ref<uint32_t> word, uint32_t flag, bool (*busy)(uint32_t)) {
  uint32_t w = word.load(std::memory_order_relaxed);
  while (busy(w)) {
    if (word.compare_exchange_weak(w, w | flag, std::memory_order_relaxed)) return true;
  }
  return false;
}

bool writeHeld(uint32_t w) { return (w & HTC_RW_WRITE) != 0; }
bool anyHeld(uint32_t w) { return (w & HTC_RW_WRITE) || w >= HTC_RW_READER_ONE; }

}  // namespace

// The fast path adds a reader with one exchange and is refused by a write holder or a waiting
// writer. The slow path loops under the stripe, reading the word anew after each wait, so the
// results of the waits can be ignored.
void HTC_RWLock_ObtainRead(uint32_t index, HTCRWLockArray* rw) {
  HTC_TRACE(HTC_TRACE_LOCKS, "> HTC_RWLock_ObtainRead: index %x, array %p\n", index, static_cast<void*>(rw));
  HTCRWLockState& s = rw->table[index % rw->states];
  std::atomic_ref<uint32_t> word = wordOf(s);
  if (!tryRead(word, HTC_RW_WRITE | HTC_RW_WRITER_WAITS)) {
    int e;
    HTC_Mutex_Lock(index, &rw->mutexes);
    ++s.waiting;
    bool stoodBack = false;
    for (;;) {
      const uint32_t w = word.load(std::memory_order_relaxed);
      if ((w & HTC_RW_WRITER_WAITS) && s.writersWaiting == 0) {
        // Left by a writer that has since got the state: no one waits.
        word.fetch_and(~HTC_RW_WRITER_WAITS, std::memory_order_relaxed);
      } else if ((w & HTC_RW_WRITER_WAITS) && !(w & HTC_RW_WRITE) && !stoodBack) {
        // A writer waits for the present readers: give it its turn, once
        // and bounded (2/1024 s), as the header comment says.
        stoodBack = true;
        HTC_Cond_ArrayTimedWaitEx(index, &rw->readers, &rw->mutexes, 2, &e);
        // The stripe was released during the pause, so a writer may have taken or left the state;
        // the word must be read again before deciding.
        continue;
      }
      // A waiting writer no longer blocks the reader here, only a write holder does.
      if (tryRead(word)) break;
      // The flag is set under the stripe, so the writer's release (which
      // clears it and broadcasts under the stripe) cannot come between the
      // check and the wait.
      if (markWaiting(word, HTC_RW_READER_WAITS, writeHeld))
        HTC_Cond_ArrayWait(index, &rw->readers, &rw->mutexes, 0, &e);
    }
    --s.waiting;
    HTC_Mutex_Unlock(index, &rw->mutexes);
  }
  HTC_TRACE(HTC_TRACE_LOCKS, "< HTC_RWLock_ObtainRead\n");
}

void HTC_RWLock_ReleaseRead(uint32_t index, HTCRWLockArray* rw) {
  HTC_TRACE(HTC_TRACE_LOCKS, "> HTC_RWLock_ReleaseRead: index %x, array %p\n", index, static_cast<void*>(rw));
  HTCRWLockState& s = rw->table[index % rw->states];
  std::atomic_ref<uint32_t> word = wordOf(s);
  // Without a waiting writer the release needs no mutex. A word of 0x24, two readers and a waiting
  // writer, drops to 0x14 and wakes no one; the next release leaves 0x4 and goes on to wake the
  // writers.
  uint32_t w = word.load(std::memory_order_relaxed);
  do {
    if (w < HTC_RW_READER_ONE) return;  // not held for reading
  } while (!word.compare_exchange_weak(w, w - HTC_RW_READER_ONE, std::memory_order_release, std::memory_order_relaxed));
  // The last reader wakes a writer that waits. The writer set its flag
  // under the stripe and waits there, so taking the stripe first cannot
  // miss it.
  if (w - HTC_RW_READER_ONE == HTC_RW_WRITER_WAITS) {
    HTC_Mutex_Lock(index, &rw->mutexes);
    // Between the release and this lock another thread may have cleared the flag already, so its
    // old value decides whether a broadcast is still due. A woken writer that finds a new reader
    // sets the flag again and goes back to sleep.
    if (word.fetch_and(~HTC_RW_WRITER_WAITS, std::memory_order_relaxed) & HTC_RW_WRITER_WAITS)
      HTC_Cond_Broadcast(index, &rw->writers);
    HTC_Mutex_Unlock(index, &rw->mutexes);
  }
  HTC_TRACE(HTC_TRACE_LOCKS, "< HTC_RWLock_ReleaseRead\n");
}

void HTC_RWLock_ObtainWrite(uint32_t index, HTCRWLockArray* rw) {
  HTC_TRACE(HTC_TRACE_LOCKS, "> HTC_RWLock_ObtainWrite: index %x, array %p\n", index, static_cast<void*>(rw));
  HTCRWLockState& s = rw->table[index % rw->states];
  std::atomic_ref<uint32_t> word = wordOf(s);
  int e;
  HTC_Mutex_Lock(index, &rw->mutexes);
  ++s.waiting;
  ++s.writersWaiting;
  for (;;) {
    // Free: no reader and no writer (the waiting flags are kept).
    uint32_t w = word.load(std::memory_order_relaxed);
    if (!anyHeld(w)) {
      // Setting the write bit keeps the waiting flags, so the later release still knows whom to
      // wake. The weak exchange may fail without cause, hence the retry instead of a wait.
      if (word.compare_exchange_weak(w, w | HTC_RW_WRITE, std::memory_order_acquire, std::memory_order_relaxed)) break;
      continue;
    }
    // If the state came free before the flag could be set, no release would wake this thread, so
    // it tries again instead of sleeping.
    if (markWaiting(word, HTC_RW_WRITER_WAITS, anyHeld)) HTC_Cond_ArrayWait(index, &rw->writers, &rw->mutexes, 0, &e);
  }
  --s.writersWaiting;
  --s.waiting;
  s.writer = pthread_self();
  // The stripe is given back while the write hold goes on: the write bit alone keeps others out,
  // and other states on the same stripe stay usable.
  HTC_Mutex_Unlock(index, &rw->mutexes);
  HTC_TRACE(HTC_TRACE_LOCKS, "< HTC_RWLock_ObtainWrite\n");
}

void HTC_RWLock_ReleaseWrite(uint32_t index, HTCRWLockArray* rw) {
  HTC_TRACE(HTC_TRACE_LOCKS, "> HTC_RWLock_ReleaseWrite: index %x, array %p\n", index, static_cast<void*>(rw));
  HTCRWLockState& s = rw->table[index % rw->states];
  std::atomic_ref<uint32_t> word = wordOf(s);
  HTC_Mutex_Lock(index, &rw->mutexes);
  s.writer = 0;
  // Waiting readers go first; the writers are woken by the last of them.
  const uint32_t w = word.load(std::memory_order_relaxed);
  if (w & HTC_RW_READER_WAITS) {
    // Write bit and reader flag go in one step, while a writer flag stays for the last reader to
    // act on: 0xE becomes 0x4. The release order publishes the writer's changes to the next
    // holder.
    word.fetch_and(~(HTC_RW_WRITE | HTC_RW_READER_WAITS), std::memory_order_release);
    HTC_Cond_Broadcast(index, &rw->readers);
  } else if (w & HTC_RW_WRITER_WAITS) {
    word.fetch_and(~(HTC_RW_WRITE | HTC_RW_WRITER_WAITS), std::memory_order_release);
    // All sleepers are woken because several states can share this condition, and a single signal
    // might reach a writer of another state. Writers that lose the race mark the word again and
    // wait.
    HTC_Cond_Broadcast(index, &rw->writers);
  } else {
    word.fetch_and(~HTC_RW_WRITE, std::memory_order_release);
  }
  HTC_Mutex_Unlock(index, &rw->mutexes);
  HTC_TRACE(HTC_TRACE_LOCKS, "< HTC_RWLock_ReleaseWrite\n");
}

// Reports write holders only, so a state held by readers gives 0. The call locks the stripe itself
// and must not be made by a thread that already holds it.
pthread_t HTC_RWLock_Owner(uint32_t index, HTCRWLockArray* rw) {
  HTC_Mutex_Lock(index, &rw->mutexes);
  pthread_t owner = rw->table[index % rw->states].writer;
  HTC_Mutex_Unlock(index, &rw->mutexes);
  HTC_TRACE(HTC_TRACE_LOCKS, "< HTC_RWLock_Owner: %lu\n", static_cast<unsigned long>(owner));
  return owner;
}

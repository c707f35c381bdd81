// Overlapped device I/O over a pool of I/O threads, with the retry queue
// for starts refused for lack of resources.
#include "server/cache/overlapped_io.h"

#include <errno.h>
#include <string.h>
#include <sys/uio.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <new>

#include "server/cache/device_io.h"
#include "server/cache/store_hooks.h"
#include "server/cache/store_messages.h"
#include "server/cache/store_params.h"
#include "server/runtime/thread_registry.h"

namespace {

// Runs block transfers asynchronously on a process-wide pool of I/O threads. A start call fills a
// request from the device's free list, and submit places it on the bounded queue in g_io. A
// refusal for lack of resources parks it in g_retry, where the retry thread offers it again.
// Whoever finishes the request stores its result and calls setEvent, which wakes the waiters and
// lowers the device's inFlight count. HTCAio_Wait returns the request to the free list after its
// last share, and HTCAio_DeviceClose waits for inFlight to reach zero before it frees anything.
std::atomic<HTCAioSubmitFn> g_submitHook{nullptr};

// The queue the I/O threads serve: the stand-in for the system's own
// overlapped I/O.
struct IoQueue {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond;
  HTCAioRequest* head = nullptr;
  HTCAioRequest* tail = nullptr;
  // Requests in the list that no I/O thread has taken yet; a transfer under way no longer counts
  // towards the limit.
  int pending = 0;
};

// The retry queue, one per process.
struct RetryQueue {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond;
  int waiting = 0;  // the retry thread waits for work
  HTCAioRequest* head = nullptr;
  HTCAioRequest* tail = nullptr;
};

IoQueue g_io;
RetryQueue g_retry;
std::once_flag g_initOnce;

void initMonotonic(pthread_cond_t* cond) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(cond, &attr);
  pthread_condattr_destroy(&attr);
}

// These two refusals are treated as temporary and lead to the retry queue; another errno fails the
// request for good.
bool lackOfResources(int e) { return e == EAGAIN || e == ENOMEM; }

// Hands a request to the I/O threads: 0, or the errno of the refusal.
int submit(HTCAioRequest* r) {
  // The hook can refuse a request before it reaches the queue; on 0 the request is queued as
  // usual. The retry thread calls submit with g_retry.mutex held, so a hook must not do anything
  // that takes that mutex.
  if (HTCAioSubmitFn hook = g_submitHook.load(std::memory_order_acquire)) {
    if (int e = hook(r)) return e;
  }
  pthread_mutex_lock(&g_io.mutex);
  if (g_io.pending >= HTC_AIO_MAX_PENDING) {
    pthread_mutex_unlock(&g_io.mutex);
    return EAGAIN;
  }
  // The next field links a request into the I/O queue, the retry queue or the device's free list,
  // so a request may be in just one of them at a time.
  r->next = nullptr;
  if (g_io.tail) {
    g_io.tail->next = r;
  } else {
    g_io.head = r;
  }
  g_io.tail = r;
  ++g_io.pending;
  pthread_cond_signal(&g_io.cond);
  pthread_mutex_unlock(&g_io.mutex);
  return 0;
}

void* ioThread(void*) {
  HTCFs_CallThreadStart();
  for (;;) {
    pthread_mutex_lock(&g_io.mutex);
    while (!g_io.head) pthread_cond_wait(&g_io.cond, &g_io.mutex);
    HTCAioRequest* r = g_io.head;
    g_io.head = r->next;
    if (!g_io.head) g_io.tail = nullptr;
    --g_io.pending;
    // The lock is dropped before the transfer, so that other threads can take requests and callers
    // can submit while this one is busy with the device.
    pthread_mutex_unlock(&g_io.mutex);
    ssize_t n = HTCIO_Transfer(r->write, r->fd, r->vector, r->entries, static_cast<off_t>(r->offset));
    if (n < 0) {
      HTCAio_CompletionRoutine(errno, 0, r);
    } else {
      HTCAio_CompletionRoutine(0, static_cast<size_t>(n), r);
    }
  }
  return nullptr;
}

// Publishes a finished request. The result must be stored before this call, because a waiter may
// read it, free the request and see it reused as soon as the request's mutex is released; that is
// why the device pointer is copied first.
void setEvent(HTCAioRequest* r) {
  HTCAioDevice* d = r->device;
  pthread_mutex_lock(&r->mutex);
  r->done = 1;
  pthread_cond_broadcast(&r->cond);
  pthread_mutex_unlock(&r->mutex);
  // The request is the waiter's from here on; only the device's count is
  // touched, and a close waits for it.
  pthread_mutex_lock(&d->mutex);
  if (--d->inFlight == 0) pthread_cond_broadcast(&d->idle);
  pthread_mutex_unlock(&d->mutex);
}

// Common path of the four start calls. On HTC_OK the caller gets a handle to wait on, even if the
// request is merely parked for retry; on an error the handle is null and there is nothing to wait
// for.
void start(int write, HTCAioDevice* d, uint32_t first, uint32_t count, uint32_t blockSize, const struct iovec* vector,
           int entries, int shares, HTCAioRequest** request, int* error) {
  HTC_TRACE(HTC_TRACE_AIO, "> HTCAio_Start%s: aioHandle %p, block %u, count %u, buffer %p\n", write ? "Write" : "Read",
            static_cast<void*>(d), first, count, entries > 0 && vector ? vector[0].iov_base : nullptr);
  *request = nullptr;
  if (blockSize != d->blockSize) {
    *error = HTC_E_BLOCK_SIZE;
    HTC_TRACE(HTC_TRACE_AIO, "< HTCAio_Start%s: error %d\n", write ? "Write" : "Read", *error);
    return;
  }
  // Must come before the copy below and the read of vector[0], which both rely on a vector that
  // has passed this check.
  if (!HTCIO_VectorFits(count, d->log2B, vector, entries)) {
    *error = HTC_E_IO;
    HTC_TRACE(HTC_TRACE_AIO, "< HTCAio_Start%s: error %d\n", write ? "Write" : "Read", *error);
    return;
  }
  HTCAioRequest* r = HTCAio_AllocRequest(d);
  if (!r) {
    *error = HTC_E_NO_MEMORY;
    HTC_TRACE(HTC_TRACE_AIO, "< HTCAio_Start%s: error %d\n", write ? "Write" : "Read", *error);
    return;
  }
  // The entries are copied because the caller's array may be gone once start returns:
  // HTCAio_StartRead passes a local one. The buffers they point to are not copied and must stay
  // valid until the request is done.
  memcpy(r->vector, vector, sizeof(struct iovec) * static_cast<size_t>(entries));
  r->entries = entries;
  r->shares = shares < 1 ? 1 : shares;
  r->buffer = vector[0].iov_base;
  // Set before submit, since an I/O thread may complete the request and clear the flag before
  // submit even returns.
  r->issued = 1;
  r->queued = 0;
  r->write = static_cast<uint8_t>(write);
  r->fd = d->fd;
  r->count = static_cast<size_t>(count) << d->log2B;
  // Widened before the shift so that large offsets survive: with log2B 12, block 3 gives byte
  // 12288, and block 1048576 gives 4294967296, which 32 bits cannot hold.
  r->offset = static_cast<uint64_t>(first) << d->log2B;
  r->result = 0;
  r->transferred = 0;
  r->done = 0;
  pthread_mutex_lock(&d->mutex);
  // Counted before submit, because the completion may lower the count at once. A request parked
  // for retry stays counted, so a close waits for it too.
  ++d->inFlight;
  pthread_mutex_unlock(&d->mutex);
  int e = submit(r);
  *error = HTC_OK;
  if (e != 0) {
    r->issued = 0;
    if (lackOfResources(e)) {
      pthread_mutex_lock(&g_retry.mutex);
      r->next = nullptr;
      r->queued = 1;
      if (g_retry.tail) {
        g_retry.tail->next = r;
      } else {
        g_retry.head = r;
      }
      g_retry.tail = r;
      // Signals only a retry thread that sleeps on an empty queue. During a timed pause the flag
      // is 0, so new arrivals do not cut the pause short.
      if (g_retry.waiting) {
        g_retry.waiting = 0;
        pthread_cond_signal(&g_retry.cond);
      }
      pthread_mutex_unlock(&g_retry.mutex);
      HTC_TRACE(HTC_TRACE_AIO, "  HTCAio_Start%s: reqHandle %p queued for retry (errno %d)\n", write ? "Write" : "Read",
                static_cast<void*>(r), e);
    } else {
      // The request was never handed over, so no completion will undo the count; it is taken back
      // here before the request returns to the free list.
      pthread_mutex_lock(&d->mutex);
      if (--d->inFlight == 0) pthread_cond_broadcast(&d->idle);
      pthread_mutex_unlock(&d->mutex);
      HTCAio_FreeRequest(d, r);
      r = nullptr;
      *error = HTC_SYSTEM_ERROR + e;
    }
  }
  *request = r;
  HTC_TRACE(HTC_TRACE_AIO, "< HTCAio_Start%s: reqHandle %p, error %d\n", write ? "Write" : "Read",
            static_cast<void*>(r), *error);
}

}  // namespace

void HTCAio_SetSubmitHook(HTCAioSubmitFn fn) { g_submitHook.store(fn, std::memory_order_release); }

void HTCAio_InitOnce(void) {
  std::call_once(g_initOnce, [] {
    // Both conditions are set up before a thread that waits on them is started. The monotonic
    // clock matches the one the retry thread uses for its deadline, so setting the wall clock does
    // not change the pause.
    initMonotonic(&g_io.cond);
    initMonotonic(&g_retry.cond);
    for (int i = 0; i < HTC_AIO_THREADS; ++i) {
      if (threadStartDefault(ioThread, nullptr) == THREAD_START_FAILED) {
        HTC_TRACE(HTC_TRACE_AIO, "  HTCAio_InitOnce: I/O thread %d not started\n", i);
      }
    }
    if (threadStartDefault(HTCAio_RestartThread, nullptr) == THREAD_START_FAILED) {
      HTC_TRACE(HTC_TRACE_AIO, "  HTCAio_InitOnce: retry thread not started\n");
    }
  });
}

// Holds the queue's mutex except while it waits on the condition, so the list cannot change during
// a pass. Each pass follows a pause and offers requests from the head, in order, until the list is
// empty or one is refused for lack of resources.
void* HTCAio_RestartThread(void*) {
  HTCFs_CallThreadStart();
  pthread_mutex_lock(&g_retry.mutex);
  for (;;) {
    while (!g_retry.head) {
      g_retry.waiting = 1;
      pthread_cond_wait(&g_retry.cond, &g_retry.mutex);
    }
    while (g_retry.head) {
      struct timespec deadline;
      clock_gettime(CLOCK_MONOTONIC, &deadline);
      deadline.tv_nsec += HTC_AIO_RETRY_MS * 1000000L;
      // Carries whole seconds out of the nanoseconds, as the wait rejects a value of 1000000000 or
      // more: a sum of 1030000000 becomes one more second and 30000000.
      deadline.tv_sec += deadline.tv_nsec / 1000000000L;
      deadline.tv_nsec %= 1000000000L;
      pthread_cond_timedwait(&g_retry.cond, &g_retry.mutex, &deadline);
      HTCAioRequest* previous = nullptr;
      HTCAioRequest* r = g_retry.head;
      while (r) {
        // Saved now, because once submit accepts the request its link belongs to the I/O queue,
        // and the request may even be finished and reused.
        HTCAioRequest* next = r->next;
        r->issued = 1;
        auto unlink = [&] {
          if (previous) {
            previous->next = next;
          } else {
            g_retry.head = next;
          }
          if (g_retry.tail == r) g_retry.tail = previous;
          r->queued = 0;
        };
        // The request leaves the queue before it is handed over: the I/O
        // threads reuse its link.
        unlink();
        int e = submit(r);
        if (e == 0) {
          r = next;
          continue;
        }
        r->issued = 0;
        if (lackOfResources(e)) {
          // Put it back where it was; this round ends.
          r->queued = 1;
          r->next = next;
          if (previous) {
            previous->next = r;
          } else {
            g_retry.head = r;
          }
          if (!next) g_retry.tail = r;
          break;
        }
        // Start has already reported success for this request, so a lasting refusal can reach the
        // caller only as the result of its wait; setEvent also releases the device's count.
        r->result = HTC_SYSTEM_ERROR + e;
        r->transferred = 0;
        setEvent(r);
        r = next;
      }
    }
  }
  return nullptr;
}

void HTCAio_DeviceOpen(const char* path, uint32_t blockSize, uint32_t blockCount, HTCAioDevice** device, int* error) {
  HTC_TRACE(HTC_TRACE_AIO, "> HTCAio_DeviceOpen: path %s, blockSize %u, blocks %u\n", path ? path : "(null)", blockSize,
            blockCount);
  HTCAio_InitOnce();
  *device = nullptr;
  int log2B = 0;
  if (HTCFs_ValidateBlockSize(blockSize, &log2B, error) == HTC_OK) {
    HTCIODevice* io = nullptr;
    HTCIO_DeviceOpen(path, &io, error);
    // A block must cover at least one device sector: with 4096-byte sectors a block size of 512 is
    // refused. The close reports into a separate variable so that it cannot replace the error
    // returned.
    if (*error == HTC_OK && io->sectorSize > blockSize) {
      int ignored;
      HTCIO_DeviceClose(&io, &ignored);
      *error = HTC_E_BLOCK_SIZE;
    }
    if (*error == HTC_OK) {
      auto* d = new (std::nothrow) HTCAioDevice;
      if (!d) {
        int ignored;
        HTCIO_DeviceClose(&io, &ignored);
        *error = HTC_E_NO_MEMORY;
      } else {
        d->io = io;
        d->fd = io->fd;
        d->blockSize = blockSize;
        d->log2B = log2B;
        d->blockCount = blockCount;
        pthread_mutex_init(&d->mutex, nullptr);
        pthread_cond_init(&d->idle, nullptr);
        d->freeList = nullptr;
        d->all = nullptr;
        d->inFlight = 0;
        HTCHeap_Init(&d->heap, 0);
        *device = d;
      }
    }
  }
  HTC_TRACE(HTC_TRACE_AIO, "< HTCAio_DeviceOpen: aioHandle %p, error %d\n", static_cast<void*>(*device), *error);
}

// Accepts a null device or a null error pointer. Requests are destroyed whether or not they were
// waited for, so every handle of the device must be given up before this call.
void HTCAio_DeviceClose(HTCAioDevice** device, int* error) {
  HTCAioDevice* d = device ? *device : nullptr;
  HTC_TRACE(HTC_TRACE_AIO, "> HTCAio_DeviceClose: aioHandle %p\n", static_cast<void*>(d));
  int e = HTC_OK;
  if (d) {
    pthread_mutex_lock(&d->mutex);
    while (d->inFlight > 0) pthread_cond_wait(&d->idle, &d->mutex);
    pthread_mutex_unlock(&d->mutex);
    // Walks the list of all requests ever made for the device, whichever are free, because their
    // memory goes as a whole with the heap.
    for (HTCAioRequest* r = d->all; r; r = r->nextAll) {
      pthread_cond_destroy(&r->cond);
      pthread_mutex_destroy(&r->mutex);
    }
    HTCHeap_Destroy(&d->heap);
    pthread_cond_destroy(&d->idle);
    pthread_mutex_destroy(&d->mutex);
    HTCIO_DeviceClose(&d->io, &e);
    delete d;
    *device = nullptr;
  }
  if (error) *error = e;
  HTC_TRACE(HTC_TRACE_AIO, "< HTCAio_DeviceClose: error %d\n", e);
}

// Takes a request from the free list and refills the list with a batch when it is empty. Mutex and
// condition are initialised once per request and survive reuse; the remaining fields keep old
// values, which start overwrites. Returns null when the heap has no memory.
HTCAioRequest* HTCAio_AllocRequest(HTCAioDevice* d) {
  pthread_mutex_lock(&d->mutex);
  if (!d->freeList) {
    size_t size = 0, perChunk = 0;
    HTCHeap_Calculate(sizeof(HTCAioRequest), HTC_HEAP_CHUNK, &size, &perChunk);
    auto* batch = static_cast<unsigned char*>(HTCHeap_Allocate(&d->heap, size, HTC_AIO_REQUEST_BATCH));
    if (!batch) {
      pthread_mutex_unlock(&d->mutex);
      return nullptr;
    }
    for (size_t i = 0; i < HTC_AIO_REQUEST_BATCH; ++i) {
      auto* r = new (batch + i * size) HTCAioRequest{};
      r->device = d;
      pthread_mutex_init(&r->mutex, nullptr);
      pthread_cond_init(&r->cond, nullptr);
      r->nextAll = d->all;
      d->all = r;
      r->next = d->freeList;
      d->freeList = r;
    }
  }
  HTCAioRequest* r = d->freeList;
  d->freeList = r->next;
  r->next = nullptr;
  pthread_mutex_unlock(&d->mutex);
  return r;
}

void HTCAio_FreeRequest(HTCAioDevice* d, HTCAioRequest* r) {
  if (!r) return;
  pthread_mutex_lock(&d->mutex);
  r->next = d->freeList;
  d->freeList = r;
  pthread_mutex_unlock(&d->mutex);
}

void HTCAio_StartRead(HTCAioDevice* device, uint32_t first, uint32_t count, uint32_t blockSize, void* buffer, int,
                      HTCAioRequest** request, int* error) {
  struct iovec v = {buffer, static_cast<size_t>(count) << device->log2B};
  start(0, device, first, count, blockSize, &v, 1, 1, request, error);
}

void HTCAio_StartWrite(HTCAioDevice* device, uint32_t first, uint32_t count, uint32_t blockSize, const void* buffer,
                       int, HTCAioRequest** request, int* error) {
  struct iovec v = {const_cast<void*>(buffer), static_cast<size_t>(count) << device->log2B};
  start(1, device, first, count, blockSize, &v, 1, 1, request, error);
}

void HTCAio_StartReadVec(HTCAioDevice* device, uint32_t first, uint32_t count, uint32_t blockSize,
                         const struct iovec* vector, int entries, int shares, HTCAioRequest** request, int* error) {
  start(0, device, first, count, blockSize, vector, entries, shares, request, error);
}

void HTCAio_StartWriteVec(HTCAioDevice* device, uint32_t first, uint32_t count, uint32_t blockSize,
                          const struct iovec* vector, int entries, int shares, HTCAioRequest** request, int* error) {
  start(1, device, first, count, blockSize, vector, entries, shares, request, error);
}

// Turns the outcome of a transfer into the request's result. If 32768 bytes were asked for and
// 28672 moved, transferred keeps 28672 but the result is HTC_E_IO.
void HTCAio_CompletionRoutine(int systemError, size_t transferred, HTCAioRequest* r) {
  if (systemError != 0) {
    r->result = HTC_SYSTEM_ERROR + systemError;
    r->transferred = 0;
  } else {
    r->transferred = transferred;
    // A transfer that moved fewer bytes than asked has failed.
    r->result = transferred == r->count ? HTC_OK : HTC_E_IO;
  }
  r->issued = 0;
  HTC_TRACE(HTC_TRACE_AIO, "  HTCAio_CompletionRoutine: reqHandle %p, bytes %zu, result %d\n", static_cast<void*>(r),
            transferred, r->result);
  setEvent(r);
}

// Blocks until the request is done, then gives up one share and clears the caller's handle. A null
// handle, as a failed start leaves it, yields HTC_E_IO.
void HTCAio_Wait(HTCAioDevice* device, HTCAioRequest** request, int* error) {
  HTCAioRequest* r = request ? *request : nullptr;
  HTC_TRACE(HTC_TRACE_AIO, "> HTCAio_Wait: aioHandle %p, reqHandle %p\n", static_cast<void*>(device),
            static_cast<void*>(r));
  if (!r) {
    *error = HTC_E_IO;
    HTC_TRACE(HTC_TRACE_AIO, "< HTCAio_Wait: error %d\n", *error);
    return;
  }
  pthread_mutex_lock(&r->mutex);
  while (!r->done) pthread_cond_wait(&r->cond, &r->mutex);
  *error = r->result;
  // With shares 3 the first two waiters leave 2 and 1, and the third reaches 0 and frees the
  // request. Each sharer must wait exactly once, through its own copy of the handle.
  bool last = --r->shares <= 0;
  pthread_mutex_unlock(&r->mutex);
  if (last) HTCAio_FreeRequest(device, r);
  *request = nullptr;
  HTC_TRACE(HTC_TRACE_AIO, "< HTCAio_Wait: error %d\n", *error);
}

// Polls without giving up a share, so the caller still has to wait, and must not ask again after
// its own wait.
int HTCAio_IsDone(HTCAioRequest* r) {
  pthread_mutex_lock(&r->mutex);
  int done = r->done;
  pthread_mutex_unlock(&r->mutex);
  return done;
}

// Does nothing: the calls above take the mutexes they need themselves.
void HTCAio_Lock(HTCAioDevice*) {}

void HTCAio_Unlock(HTCAioDevice*) {}

// Overlapped (asynchronous) device I/O of the block cache: a transfer is
// started, runs on one of a small pool of I/O threads (preadv / pwritev on
// the device, without the system's cache where the file system allows it),
// and is collected later with HTCAio_Wait, which frees its request.
//
// A transfer may gather up to HTC_IO_MAX_VECTOR buffers (contiguous blocks
// of the device in one system call) and may be shared: it is then
// collected once per share, each collection gets its result, and the last
// one frees the request. The block cache starts one shared transfer for a
// run of contiguous blocks, one share per block.
//
// A start that the I/O layer refuses for lack of resources (EAGAIN or
// ENOMEM: too many transfers pending) still succeeds: the request waits in
// the process-wide retry queue, which one retry thread re-issues every
// HTC_AIO_RETRY_MS milliseconds. A transfer of fewer bytes than asked is an
// error (28), never a success.
#pragma once
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include "corvlib/export.h"
#include "server/cache/chunk_heap.h"
#include "server/cache/device_io.h"

// Re-issue period of the retry thread, I/O threads, and the number of
// transfers the I/O threads accept before they refuse more.
#define HTC_AIO_RETRY_MS 100
#define HTC_AIO_THREADS 4
#define HTC_AIO_MAX_PENDING 4096
// Requests allocated at once when a device's free list is empty.
#define HTC_AIO_REQUEST_BATCH 128

struct HTCIODevice;
struct HTCAioDevice;

// One transfer ("reqHandle" in traces).
struct HTCAioRequest {
  uint8_t issued;  // 1 while the I/O threads hold it
  uint8_t queued;  // 1 while it waits in the retry queue
  uint8_t write;   // 0 read, 1 write
  int fd;
  uint64_t offset;  // bytes
  void* buffer;     // the first buffer
  size_t count;     // bytes, over all buffers
  int result;       // 0, 28 for a short transfer, or 100000 + errno
  size_t transferred;
  int entries;  // buffers in the vector
  int shares;   // collections still to come; the last frees the request
  struct iovec vector[HTC_IO_MAX_VECTOR];
  HTCAioDevice* device;
  // The completion event: set when the transfer has ended.
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  int done;
  HTCAioRequest* next;     // free list, retry queue or the I/O threads' queue
  HTCAioRequest* nextAll;  // every request of the device
};

// An overlapped device handle ("aioHandle" in traces).
struct HTCAioDevice {
  HTCIODevice* io;  // the open device and its share of the device lock
  int fd;
  uint32_t blockSize;
  int log2B;
  uint32_t blockCount;
  pthread_mutex_t mutex;  // guards the lists and the count below
  pthread_cond_t idle;    // broadcast when no transfer is in flight
  HTCAioRequest* freeList;
  HTCAioRequest* all;
  int inFlight;  // requests issued or queued
  HTCHeap heap;  // requests are carved from it
};

// Decides whether the I/O threads take a request: 0, or the errno with
// which they refuse it (EAGAIN and ENOMEM send it to the retry queue).
// Tests use it to inject refused submissions.
typedef int (*HTCAioSubmitFn)(const HTCAioRequest* request);

CORV_BEGIN_DECLS

// Sets up the retry queue and starts the retry thread and the I/O threads
// (once per process).
void HTCAio_InitOnce(void);
// Opens an existing device for overlapped I/O in blocks of B bytes (error
// 11 for a block size the store refuses; otherwise the errors of
// HTCIO_DeviceOpen).
void HTCAio_DeviceOpen(const char* path, uint32_t blockSize, uint32_t blockCount, HTCAioDevice** device, int* error);
// Waits for the transfers still in flight, frees the requests and the
// handle, closes the device and clears the caller's pointer.
void HTCAio_DeviceClose(HTCAioDevice** device, int* error);
// Start one transfer of count blocks at block `first`; B must be the
// device's block size (else 11). `locked` has no effect.
void HTCAio_StartRead(HTCAioDevice* device, uint32_t first, uint32_t count, uint32_t blockSize, void* buffer,
                      int locked, HTCAioRequest** request, int* error);
void HTCAio_StartWrite(HTCAioDevice* device, uint32_t first, uint32_t count, uint32_t blockSize, const void* buffer,
                       int locked, HTCAioRequest** request, int* error);
// One transfer of count blocks at block `first` gathered from (or
// scattered to) `entries` buffers (1 to HTC_IO_MAX_VECTOR) whose lengths
// add up to count blocks, else error 28 before anything starts. The
// request is collected `shares` times (at least 1) with HTCAio_Wait.
void HTCAio_StartReadVec(HTCAioDevice* device, uint32_t first, uint32_t count, uint32_t blockSize,
                         const struct iovec* vector, int entries, int shares, HTCAioRequest** request, int* error);
void HTCAio_StartWriteVec(HTCAioDevice* device, uint32_t first, uint32_t count, uint32_t blockSize,
                          const struct iovec* vector, int entries, int shares, HTCAioRequest** request, int* error);
// Waits until the transfer has ended, returns its result and clears the
// caller's pointer; the last share frees the request.
void HTCAio_Wait(HTCAioDevice* device, HTCAioRequest** request, int* error);
// 1 once the transfer has ended (its collection will not wait).
int HTCAio_IsDone(HTCAioRequest* request);
void HTCAio_Lock(HTCAioDevice* device);
void HTCAio_Unlock(HTCAioDevice* device);
HTCAioRequest* HTCAio_AllocRequest(HTCAioDevice* device);
void HTCAio_FreeRequest(HTCAioDevice* device, HTCAioRequest* request);
// Ends a transfer: its result from the system error (0 for none) and the
// bytes transferred, then the completion event.
void HTCAio_CompletionRoutine(int systemError, size_t transferred, HTCAioRequest* request);
// Body of the retry thread.
void* HTCAio_RestartThread(void* unused);

// Test hook for submissions; NULL accepts every request.
void HTCAio_SetSubmitHook(HTCAioSubmitFn fn);

CORV_END_DECLS

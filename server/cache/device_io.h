// Synchronous device I/O of the cache store (super blocks, sizing and
// storeformat) on regular files and block devices, page-aligned buffers,
// and the process-wide registry of device locks.
//
// A device is opened without the system's cache (O_DIRECT) where its file
// system allows it, so every transfer is a whole number of blocks at a
// block-aligned offset from an aligned buffer (HTCIO_BufAlloc). Every open
// of a device takes the device's lock through the registry: the first open
// in the process locks it exclusively (flock for a regular file, O_EXCL for
// a block device), later opens in the same process share that lock, and the
// last close drops it. An open that finds the device locked by another
// process fails with error 33, so two engines, or an engine and
// storeformat, never write one device at once.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "corvlib/export.h"

// Most buffers one vector transfer may have: the longest run of blocks the
// block cache merges into one transfer (1 MiB of 8 KiB blocks).
#define HTC_IO_MAX_VECTOR 128

struct HTCIODeviceLock;

// A synchronous device handle.
struct HTCIODevice {
  int fd;
  int isFile;             // 1 regular file, 0 block device
  int direct;             // 1 when opened with O_DIRECT
  uint32_t sectorSize;    // logical sector size of a block device (0 for a file)
  HTCIODeviceLock* lock;  // this open's share of the device's lock
};

// The system call behind every device transfer, synchronous and
// overlapped: preadv (write 0) or pwritev (write 1), with the result of
// the system call (bytes transferred, or -1 with errno set).
typedef ssize_t (*HTCIOTransferFn)(int write, int fd, const struct iovec* iov, int count, off_t offset);

CORV_BEGIN_DECLS

// Opens an existing regular file or block device for reading and writing.
// Errors: 100000 + errno when it cannot be opened, 14 when it is neither a
// regular file nor a block device, 33 when another process holds it, 24.
void HTCIO_DeviceOpen(const char* path, HTCIODevice** device, int* error);
// Opens or creates (mode 0600) a regular file; anything else gives 30.
void HTCIO_DeviceCreate(const char* path, HTCIODevice** device, int* error);
// Closes and frees the handle and clears the caller's pointer.
void HTCIO_DeviceClose(HTCIODevice** device, int* error);
int HTCIO_IsFile(const HTCIODevice* device);
// The size in blocks of 2^log2B bytes (at most 2^32 - 1).
void HTCIO_GetSize(HTCIODevice* device, int log2B, uint32_t* blocks, int* error);
// The size found by one-block reads alone (binary search): the first block
// that cannot be read whole ends the device.
void HTCIO_ProbeSize(HTCIODevice* device, int log2B, uint32_t* blocks, int* error);
// Grows (with zeros) or cuts a regular file to `blocks` blocks; error 30 for
// a block device.
void HTCIO_SetSize(HTCIODevice* device, int log2B, uint32_t blocks, int* error);
// One transfer of count blocks at block `first`. A transfer of fewer bytes
// gives error 28, a failed one 100000 + errno.
void HTCIO_DeviceRead(HTCIODevice* device, uint32_t first, uint32_t count, int log2B, void* buffer, int* error);
void HTCIO_DeviceWrite(HTCIODevice* device, uint32_t first, uint32_t count, int log2B, const void* buffer, int* error);
// The same spread over 1 to HTC_IO_MAX_VECTOR buffers whose lengths add up to count
// blocks (else error 28 before any transfer).
void HTCIO_DeviceReadVec(HTCIODevice* device, uint32_t first, uint32_t count, int log2B, const struct iovec* vector,
                         int entries, int* error);
void HTCIO_DeviceWriteVec(HTCIODevice* device, uint32_t first, uint32_t count, int log2B, const struct iovec* vector,
                          int entries, int* error);
// 1 when 1 to HTC_IO_MAX_VECTOR buffers add up to count blocks, else 0.
int HTCIO_VectorFits(uint32_t count, int log2B, const struct iovec* vector, int entries);
// Waits until everything written to the device is on it (fdatasync).
void HTCIO_Flush(HTCIODevice* device, int* error);

// Page-aligned, zero-filled memory, or NULL; and its return.
void* HTCIO_BufAlloc(size_t size);
void HTCIO_BufFree(void* buffer, size_t size);

// Device locks. Acquire takes the lock of the device open on fd (path
// names it) for this process, or a share of it when the process holds it
// already; NULL with error 33 when another process holds it.
HTCIODeviceLock* HTCIO_LockAcquire(const char* path, int fd, int* error);
void HTCIO_LockRelease(HTCIODeviceLock* lock);

// The transfer behind every device I/O; NULL restores the system's.
// Tests use it to inject short or failing transfers.
void HTCIO_SetTransferHook(HTCIOTransferFn fn);
// The transfer through the hook when one is set, else the system's;
// interrupted calls are repeated.
ssize_t HTCIO_Transfer(int write, int fd, const struct iovec* iov, int count, off_t offset);
// The system's own transfer (preadv / pwritev).
ssize_t HTCIO_SystemTransfer(int write, int fd, const struct iovec* iov, int count, off_t offset);

CORV_END_DECLS

// Synchronous device I/O, aligned buffers and the device lock registry.
#include "server/cache/device_io.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <new>
#include <tuple>

#include "server/cache/store_hooks.h"
#include "server/cache/store_messages.h"

// Does positioned block transfers on regular files and block devices through handles that each
// hold a share of a per-device lock. Opening checks the type of the descriptor, then makeDevice
// takes a lock share and builds the handle; closing gives both back. Reads and writes, plain or
// vectored, meet in one transfer routine that turns block numbers into byte offsets and calls the
// replaceable system transfer. The lock registry and the transfer hook are the state shared by the
// whole process: a mutex guards the first, an atomic pointer the second.
struct HTCIODeviceLock {
  bool block;    // a block device (held by an O_EXCL open) or a file (flock)
  dev_t device;  // st_rdev of a block device, st_dev of a file
  ino_t inode;   // 0 for a block device
  int fd;        // the descriptor that holds the lock
  int shares;    // opens in this process that use it
  pid_t owner;   // the process that took it
};

namespace {

// Null means the system transfer. The release store in HTCIO_SetTransferHook pairs with the
// acquire load in HTCIO_Transfer, so a thread that sees a new hook also sees what was set up
// before it was installed.
std::atomic<HTCIOTransferFn> g_transfer{nullptr};

using LockKey = std::tuple<bool, dev_t, ino_t>;

// The mutex guards the map, the pid and the share count of each lock. The pid starts at 0, so the
// first acquire takes the fork branch too, where it clears an empty map and records the process.
struct LockRegistry {
  std::mutex mutex;
  std::map<LockKey, HTCIODeviceLock*> locks;
  pid_t pid = 0;
};

LockRegistry& registry() {
  static LockRegistry* r = new LockRegistry;  // never destroyed: used until exit
  return *r;
}

// Shifts an errno value into a range of its own, apart from the store's small error numbers.
int systemError(int e) { return HTC_SYSTEM_ERROR + e; }

// Opens a device for I/O without the system's cache where the file system
// allows it.
int openDirect(const char* path, int* direct) {
  int fd = open(path, O_RDWR | O_CLOEXEC | O_DIRECT);
  *direct = 1;
  // Only EINVAL, the answer of a file system without O_DIRECT, leads to a second try. Other errors
  // go straight back, with errno left for HTCIO_DeviceOpen to read.
  if (fd < 0 && errno == EINVAL) {
    fd = open(path, O_RDWR | O_CLOEXEC);
    *direct = 0;
    if (fd >= 0) HTC_TRACE(HTC_TRACE_IO, "  HTCIO_DeviceOpen: %s does not allow O_DIRECT\n", path);
  }
  return fd;
}

// Wraps an open descriptor in a handle with its share of the device lock.
HTCIODevice* makeDevice(const char* path, int fd, int isFile, int direct, int* error) {
  // Owns fd from here on: each failure path closes it, so callers must not. The lock comes before
  // the handle, which means a failed allocation has to give the share back as well.
  HTCIODeviceLock* lock = HTCIO_LockAcquire(path, fd, error);
  if (!lock) {
    close(fd);
    return nullptr;
  }
  auto* d = new (std::nothrow) HTCIODevice;
  if (!d) {
    HTCIO_LockRelease(lock);
    close(fd);
    *error = HTC_E_NO_MEMORY;
    return nullptr;
  }
  d->fd = fd;
  d->isFile = isFile;
  d->direct = direct;
  d->sectorSize = 0;
  d->lock = lock;
  if (!isFile) {
    int sector = 0;
    // If the ioctl fails, sectorSize stays 0 and the block size check in transfer() lets every
    // block size through, as it does for files.
    if (ioctl(fd, BLKSSZGET, &sector) == 0 && sector > 0) d->sectorSize = static_cast<uint32_t>(sector);
  }
  *error = HTC_OK;
  return d;
}

// One transfer of count blocks at block `first`, through the hook.
void transfer(int write, HTCIODevice* d, uint32_t first, uint32_t count, int log2B, const struct iovec* iov,
              int entries, int* error) {
  const uint64_t blockSize = 1ull << log2B;
  // A block smaller than the sector cannot be transferred on its own: with 4096-byte sectors,
  // log2B 9 (512 bytes) is refused here before any I/O.
  if (d->sectorSize > blockSize) {
    *error = HTC_E_BLOCK_SIZE;
    return;
  }
  // Widened to 64 bits before the shift, since byte positions outgrow 32 bits quickly: block
  // 600000 at log2B 13 starts at byte 4915200000.
  const uint64_t want = static_cast<uint64_t>(count) << log2B;
  const off_t offset = static_cast<off_t>(static_cast<uint64_t>(first) << log2B);
  ssize_t n = HTCIO_Transfer(write, d->fd, iov, entries, offset);
  // Negative is tested first, because the cast to unsigned in the next test would turn -1 into a
  // huge count. A short transfer is not continued; it is reported as an error although some of the
  // bytes have moved.
  if (n < 0) {
    *error = systemError(errno);
  } else if (static_cast<uint64_t>(n) != want) {
    *error = HTC_E_IO;
  } else {
    *error = HTC_OK;
  }
  HTC_TRACE(HTC_TRACE_IO, "  HTCIO_Device%s: fd %d, block %u, count %u, result %zd, error %d\n",
            write ? "Write" : "Read", d->fd, first, count, n, *error);
}

void vectorTransfer(int write, HTCIODevice* d, uint32_t first, uint32_t count, int log2B, const struct iovec* vector,
                    int entries, int* error) {
  // transfer() trusts count for the expected byte total, so a vector that disagrees with it is
  // turned away before the system call.
  if (!HTCIO_VectorFits(count, log2B, vector, entries)) {
    *error = HTC_E_IO;
    return;
  }
  transfer(write, d, first, count, log2B, vector, entries, error);
}

}  // namespace

int HTCIO_VectorFits(uint32_t count, int log2B, const struct iovec* vector, int entries) {
  if (!vector || entries < 1 || entries > HTC_IO_MAX_VECTOR) return 0;
  uint64_t total = 0;
  // The buffers need not be one block each, only the sum counts: for 3 blocks at log2B 13, lengths
  // 16384 and 8192 fit because both sides come to 24576.
  for (int i = 0; i < entries; ++i) total += vector[i].iov_len;
  return total == (static_cast<uint64_t>(count) << log2B);
}

ssize_t HTCIO_SystemTransfer(int write, int fd, const struct iovec* iov, int count, off_t offset) {
  return write ? pwritev(fd, iov, count, offset) : preadv(fd, iov, count, offset);
}

ssize_t HTCIO_Transfer(int write, int fd, const struct iovec* iov, int count, off_t offset) {
  HTCIOTransferFn fn = g_transfer.load(std::memory_order_acquire);
  // The hook is loaded once per call, so a hook changed during the retries below takes effect from
  // the next transfer.
  if (!fn) fn = HTCIO_SystemTransfer;
  ssize_t n;
  // Repeating is harmless because the offset is passed explicitly and no file position has moved.
  // A hook that returns -1 must set errno, since the loop and transfer() both read it.
  do {
    n = fn(write, fd, iov, count, offset);
  } while (n < 0 && errno == EINTR);
  return n;
}

void HTCIO_SetTransferHook(HTCIOTransferFn fn) { g_transfer.store(fn, std::memory_order_release); }

HTCIODeviceLock* HTCIO_LockAcquire(const char* path, int fd, int* error) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *error = systemError(errno);
    return nullptr;
  }
  const bool block = S_ISBLK(st.st_mode);
  // The key names the device, not the path: two hard links to one file, or two nodes with the same
  // device number, reach the same entry and share one lock.
  LockKey key{block, block ? st.st_rdev : st.st_dev, block ? 0 : st.st_ino};
  LockRegistry& r = registry();
  std::lock_guard<std::mutex> g(r.mutex);
  // Only the map is emptied. The lock objects stay allocated because handles inherited across the
  // fork still point to them, and HTCIO_LockRelease reads their owner field.
  if (r.pid != getpid()) {
    // A forked child: the parent's locks are not this process's.
    r.locks.clear();
    r.pid = getpid();
  }
  auto it = r.locks.find(key);
  if (it != r.locks.end()) {
    ++it->second->shares;
    *error = HTC_OK;
    return it->second;
  }
  int lockFd;
  if (block) {
    // An exclusive open of a block device fails while it is mounted or held
    // exclusively by anyone else.
    lockFd = open(path, O_RDONLY | O_CLOEXEC | O_EXCL);
    if (lockFd < 0) {
      *error = errno == EBUSY ? HTC_E_DEVICE_IN_USE : systemError(errno);
      return nullptr;
    }
  } else {
    // The lock sits on a descriptor of its own rather than on the caller's fd, so the handle that
    // took it first can be closed while others still share it.
    lockFd = open(path, O_RDONLY | O_CLOEXEC);
    if (lockFd < 0) {
      *error = systemError(errno);
      return nullptr;
    }
    struct stat again;
    // Opening by path a second time could reach another file if the name was replaced in between;
    // the lock would then guard a file other than the one fd writes to.
    if (fstat(lockFd, &again) != 0 || again.st_dev != st.st_dev || again.st_ino != st.st_ino) {
      close(lockFd);
      *error = HTC_E_DEVICE_IN_USE;  // the path no longer names the file opened
      return nullptr;
    }
    if (flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
      // Saved first, because close() may overwrite errno.
      int e = errno;
      close(lockFd);
      *error = e == EWOULDBLOCK ? HTC_E_DEVICE_IN_USE : systemError(e);
      return nullptr;
    }
  }
  // Starts with one share, the caller's. The recorded pid lets a forked child recognise that this
  // lock is not its own.
  auto* lock = new (std::nothrow) HTCIODeviceLock{block, std::get<1>(key), std::get<2>(key), lockFd, 1, r.pid};
  if (!lock) {
    close(lockFd);
    *error = HTC_E_NO_MEMORY;
    return nullptr;
  }
  r.locks.emplace(key, lock);
  *error = HTC_OK;
  return lock;
}

void HTCIO_LockRelease(HTCIODeviceLock* lock) {
  if (!lock) return;
  LockRegistry& r = registry();
  std::lock_guard<std::mutex> g(r.mutex);
  // In a child the share count is left alone too, so closing an inherited handle frees the child's
  // handle and descriptor but keeps this object.
  if (lock->owner != getpid()) return;  // inherited from the parent: not ours to drop
  if (--lock->shares > 0) return;
  // The key is rebuilt from the fields stored at acquire time, so the path and the caller's
  // descriptor are not needed any more.
  r.locks.erase(LockKey{lock->block, lock->device, lock->inode});
  close(lock->fd);  // drops the flock or the exclusive claim
  delete lock;
}

void HTCIO_DeviceOpen(const char* path, HTCIODevice** device, int* error) {
  HTC_TRACE(HTC_TRACE_IO, "> HTCIO_DeviceOpen: path %s\n", path ? path : "(null)");
  *device = nullptr;
  int direct = 0;
  int fd = path ? openDirect(path, &direct) : -1;
  if (fd < 0) {
    *error = systemError(path ? errno : EINVAL);
  } else {
    struct stat st;
    if (fstat(fd, &st) != 0) {
      *error = systemError(errno);
      close(fd);
    } else if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
      *error = HTC_E_NOT_FILE_OR_DISK;
      close(fd);
    } else {
      *device = makeDevice(path, fd, S_ISREG(st.st_mode) ? 1 : 0, direct, error);
    }
  }
  HTC_TRACE(HTC_TRACE_IO, "< HTCIO_DeviceOpen: device %p, error %d\n", static_cast<void*>(*device), *error);
}

void HTCIO_DeviceCreate(const char* path, HTCIODevice** device, int* error) {
  HTC_TRACE(HTC_TRACE_IO, "> HTCIO_DeviceCreate: path %s\n", path ? path : "(null)");
  *device = nullptr;
  // There is no O_TRUNC, so an existing file keeps its contents and size. The handle is opened
  // without O_DIRECT and is marked so.
  int fd = path ? open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600) : -1;
  if (fd < 0) {
    *error = systemError(path ? errno : EINVAL);
  } else {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      *error = HTC_E_NOT_FILE;
      close(fd);
    } else {
      *device = makeDevice(path, fd, 1, 0, error);
    }
  }
  HTC_TRACE(HTC_TRACE_IO, "< HTCIO_DeviceCreate: device %p, error %d\n", static_cast<void*>(*device), *error);
}

// A null pointer or an already closed handle counts as success, and error may be null. Nothing is
// synced here; a caller that needs its data on the device calls HTCIO_Flush first.
void HTCIO_DeviceClose(HTCIODevice** device, int* error) {
  HTCIODevice* d = device ? *device : nullptr;
  HTC_TRACE(HTC_TRACE_IO, "> HTCIO_DeviceClose: device %p\n", static_cast<void*>(d));
  int e = HTC_OK;
  if (d) {
    HTCIO_LockRelease(d->lock);
    if (close(d->fd) != 0) e = systemError(errno);
    delete d;
    *device = nullptr;
  }
  if (error) *error = e;
  HTC_TRACE(HTC_TRACE_IO, "< HTCIO_DeviceClose: error %d\n", e);
}

int HTCIO_IsFile(const HTCIODevice* device) { return device ? device->isFile : 0; }

void HTCIO_GetSize(HTCIODevice* device, int log2B, uint32_t* blocks, int* error) {
  HTC_TRACE(HTC_TRACE_IO, "> HTCIO_GetSize: device %p, log2 %d\n", static_cast<void*>(device), log2B);
  uint64_t bytes = 0;
  *error = HTC_OK;
  *blocks = 0;
  if (device->isFile) {
    struct stat st;
    if (fstat(device->fd, &st) != 0) {
      *error = systemError(errno);
    } else {
      bytes = static_cast<uint64_t>(st.st_size);
    }
  } else if (ioctl(device->fd, BLKGETSIZE64, &bytes) != 0) {
    // The probe sets both blocks and error itself, so the conversion below is skipped.
    HTCIO_ProbeSize(device, log2B, blocks, error);
    HTC_TRACE(HTC_TRACE_IO, "< HTCIO_GetSize: blocks %u (probed), error %d\n", *blocks, *error);
    return;
  }
  if (*error == HTC_OK) {
    // Rounds down, so a partial last block is not counted: 20000 bytes at log2B 13 are 2 blocks.
    // Larger results are capped rather than wrapped.
    uint64_t n = bytes >> log2B;
    *blocks = n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
  }
  HTC_TRACE(HTC_TRACE_IO, "< HTCIO_GetSize: blocks %u, error %d\n", *blocks, *error);
}

void HTCIO_ProbeSize(HTCIODevice* device, int log2B, uint32_t* blocks, int* error) {
  const size_t blockSize = static_cast<size_t>(1) << log2B;
  // The handle may have been opened with O_DIRECT, which needs an aligned buffer.
  void* buffer = HTCIO_BufAlloc(blockSize);
  *blocks = 0;
  if (!buffer) {
    *error = HTC_E_NO_MEMORY;
    return;
  }
  uint64_t low = 0, high = UINT32_MAX;
  // low moves only to a block that was read whole and high only to one that failed, until they are
  // neighbours. With 100 readable blocks they end at 99 and 100, and low + 1 gives the size.
  // Halving the 32-bit range takes about 32 reads.
  while (low < high - 1) {
    uint64_t mid = low + (high - low) / 2;
    int e = HTC_OK;
    HTCIO_DeviceRead(device, static_cast<uint32_t>(mid), 1, log2B, buffer, &e);
    if (e == HTC_OK) {
      low = mid;
    } else {
      high = mid;
    }
  }
  HTCIO_BufFree(buffer, blockSize);
  *blocks = static_cast<uint32_t>(low + 1);
  *error = HTC_OK;
}

void HTCIO_SetSize(HTCIODevice* device, int log2B, uint32_t blocks, int* error) {
  HTC_TRACE(HTC_TRACE_IO, "> HTCIO_SetSize: device %p, log2 %d, blocks %u\n", static_cast<void*>(device), log2B,
            blocks);
  *error = HTC_OK;
  if (!device->isFile) {
    *error = HTC_E_NOT_FILE;
  } else {
    struct stat st;
    const off_t target = static_cast<off_t>(static_cast<uint64_t>(blocks) << log2B);
    if (fstat(device->fd, &st) != 0) {
      *error = systemError(errno);
    } else {
      // Size rounded down to whole blocks: 20000 bytes at log2B 13 give 16384. Growing to 4 blocks
      // then cuts to 16384 and allocates 16384 more, up to 32768.
      const off_t whole = static_cast<off_t>((static_cast<uint64_t>(st.st_size) >> log2B) << log2B);
      if (whole < target) {
        // Growing: bytes past the last whole block are cut first, so that
        // every new block reads as zeros; the new blocks are allocated so
        // that later writes do not run out of space.
        if (ftruncate(device->fd, whole) != 0) {
          *error = systemError(errno);
        } else if (fallocate(device->fd, 0, whole, target - whole) != 0) {
          // Where the file system cannot preallocate, ftruncate extends the file instead; the new
          // blocks still read as zeros but reserve no space. For any other failure the test stops
          // early, so errno is still the one from fallocate.
          if ((errno != EOPNOTSUPP && errno != ENOSYS) || ftruncate(device->fd, target) != 0) {
            *error = systemError(errno);
          }
        }
      } else if (ftruncate(device->fd, target) != 0) {
        *error = systemError(errno);
      }
    }
  }
  HTC_TRACE(HTC_TRACE_IO, "< HTCIO_SetSize: error %d\n", *error);
}

void HTCIO_DeviceRead(HTCIODevice* device, uint32_t first, uint32_t count, int log2B, void* buffer, int* error) {
  struct iovec v = {buffer, static_cast<size_t>(count) << log2B};
  transfer(0, device, first, count, log2B, &v, 1, error);
}

void HTCIO_DeviceWrite(HTCIODevice* device, uint32_t first, uint32_t count, int log2B, const void* buffer, int* error) {
  // An iovec has no const form; pwritev only reads from the buffer.
  struct iovec v = {const_cast<void*>(buffer), static_cast<size_t>(count) << log2B};
  transfer(1, device, first, count, log2B, &v, 1, error);
}

void HTCIO_DeviceReadVec(HTCIODevice* device, uint32_t first, uint32_t count, int log2B, const struct iovec* vector,
                         int entries, int* error) {
  vectorTransfer(0, device, first, count, log2B, vector, entries, error);
}

void HTCIO_DeviceWriteVec(HTCIODevice* device, uint32_t first, uint32_t count, int log2B, const struct iovec* vector,
                          int entries, int* error) {
  vectorTransfer(1, device, first, count, log2B, vector, entries, error);
}

void HTCIO_Flush(HTCIODevice* device, int* error) { *error = fdatasync(device->fd) == 0 ? HTC_OK : systemError(errno); }

void* HTCIO_BufAlloc(size_t size) {
  // mmap rejects a length of 0, so this gives the same null result without the call.
  if (size == 0) return nullptr;
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

// size must be the one given to HTCIO_BufAlloc, as the mapping does not record it for the caller.
void HTCIO_BufFree(void* buffer, size_t size) {
  if (buffer) munmap(buffer, size);
}

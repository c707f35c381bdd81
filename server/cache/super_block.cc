// The super-block reader, the direct super-block writer and cache sizing.
#include "server/cache/super_block.h"

#include <string.h>

#include "server/cache/chunk_heap.h"
#include "server/cache/device_format.h"
#include "server/cache/device_io.h"
#include "server/cache/store_hooks.h"
#include "server/cache/store_messages.h"
#include "server/cache/store_params.h"

namespace {

// A block-aligned buffer from a private heap, freed with the object.
class BlockBuffer {
 public:
  explicit BlockBuffer(uint32_t blockSize) {
    HTCHeap_Init(&heap_, blockSize);
    // A failed allocation shows only as a null get(), which users must check before any I/O.
    block_ = static_cast<unsigned char*>(HTCHeap_BlockAllocate(&heap_));
  }
  ~BlockBuffer() { HTCHeap_Destroy(&heap_); }
  // A copy would destroy the same heap a second time.
  BlockBuffer(const BlockBuffer&) = delete;
  BlockBuffer& operator=(const BlockBuffer&) = delete;
  unsigned char* get() const { return block_; }

 private:
  HTCHeap heap_;
  unsigned char* block_ = nullptr;
};

// Closes a device, keeping the first error.
void closeDevice(HTCIODevice** device, int* error) {
  // The close reports into its own variable, so its result cannot overwrite an earlier read or
  // write error.
  int e = HTC_OK;
  HTCIO_DeviceClose(device, &e);
  if (*error == HTC_OK) *error = e;
}

}  // namespace

// Checks the block size, reads block 0 into a private buffer, closes the device and only then
// decodes. Each out-argument may be null and is written only when everything succeeded, so callers
// must test the error first; error itself must not be null.
void HTCFsck_ReadSuperBlock(const char* path, uint32_t blockSize, uint16_t* deviceId, uint32_t* blockCount,
                            uint32_t* deviceCount, uint32_t* lastMount, uint32_t* extentSize, uint32_t* flags,
                            int* error) {
  HTC_TRACE(HTC_TRACE_FSCK, "> HTCFsck_ReadSuperBlock: path %s, blockSize %u\n", path ? path : "(null)", blockSize);
  int log2B = 0;
  // Besides refusing bad sizes, this sets *error to HTC_OK and yields the logarithm that the
  // device read takes.
  if (HTCFs_ValidateBlockSize(blockSize, &log2B, error) != HTC_OK) {
    HTC_TRACE(HTC_TRACE_FSCK, "< HTCFsck_ReadSuperBlock: error %d\n", *error);
    return;
  }
  BlockBuffer buffer(blockSize);
  if (!buffer.get()) {
    *error = HTC_E_NO_MEMORY;
    HTC_TRACE(HTC_TRACE_FSCK, "< HTCFsck_ReadSuperBlock: error %d\n", *error);
    return;
  }
  HTCIODevice* device = nullptr;
  HTCIO_DeviceOpen(path, &device, error);
  if (*error == HTC_OK) {
    HTCIO_DeviceRead(device, 0, 1, log2B, buffer.get(), error);
    // Runs whether or not the read worked. A close that fails after a good read fails the whole
    // call, and no field is handed out.
    closeDevice(&device, error);
  }
  if (*error == HTC_OK) {
    HTCSuperBlock sb;
    // Block 0 starts at the same place for every block size, so a wrong blockSize can still find a
    // valid magic; the recorded size settles it.
    if (!HTCSuperBlock_Decode(buffer.get(), &sb) || sb.blockSize != blockSize) {
      *error = HTC_E_FORMAT;
    } else {
      if (deviceId) *deviceId = sb.deviceId;
      if (blockCount) *blockCount = sb.blockCount;
      if (deviceCount) *deviceCount = sb.deviceCount;
      if (lastMount) *lastMount = sb.lastMount;
      if (extentSize) *extentSize = sb.extentSize;
      if (flags) *flags = sb.flags;
      HTC_TRACE(HTC_TRACE_FSCK,
                "  HTCFsck_ReadSuperBlock: id %u, blocks %u, devices %u, mount %u, extent %u, flags %u\n", sb.deviceId,
                sb.blockCount, sb.deviceCount, sb.lastMount, sb.extentSize, sb.flags);
    }
  }
  HTC_TRACE(HTC_TRACE_FSCK, "< HTCFsck_ReadSuperBlock: error %d\n", *error);
}

// Rewrites block 0 in a fixed order: arguments and buffer are checked before the device is opened,
// then come a trial read, a flush, the write and a second flush. Each step runs only if the ones
// before it succeeded, so a failure before the write leaves the old super block in place.
void HTCFsck_WriteSuperBlock(const char* path, uint16_t deviceId, uint32_t blockSize, uint32_t blockCount,
                             uint32_t deviceCount, uint32_t lastMount, uint32_t extentSize, uint32_t flags,
                             const char* label, int* error) {
  HTC_TRACE(HTC_TRACE_FSCK,
            "> HTCFsck_WriteSuperBlock: path %s, id %u, blockSize %u, blocks %u, devices %u, "
            "mount %u, extent %u, flags %u\n",
            path ? path : "(null)", deviceId, blockSize, blockCount, deviceCount, lastMount, extentSize, flags);
  int log2B = 0;
  if (HTCFs_ValidateBlockSize(blockSize, &log2B, error) != HTC_OK) {
    HTC_TRACE(HTC_TRACE_FSCK, "< HTCFsck_WriteSuperBlock: error %d\n", *error);
    return;
  }
  // The label needs room for its NUL: 127 characters pass, 128 do not. strnlen stops at the limit,
  // so an unterminated label is not read beyond it.
  if (!label || strnlen(label, HTC_LABEL_SIZE) >= HTC_LABEL_SIZE) {
    *error = HTC_E_LABEL;
    HTC_TRACE(HTC_TRACE_FSCK, "< HTCFsck_WriteSuperBlock: error %d\n", *error);
    return;
  }
  BlockBuffer buffer(blockSize);
  if (!buffer.get()) {
    *error = HTC_E_NO_MEMORY;
    HTC_TRACE(HTC_TRACE_FSCK, "< HTCFsck_WriteSuperBlock: error %d\n", *error);
    return;
  }
  // The open takes the device's lock: a device another process uses is
  // refused with error 33 before anything is written.
  HTCIODevice* device = nullptr;
  HTCIO_DeviceOpen(path, &device, error);
  if (*error != HTC_OK) {
    HTC_TRACE(HTC_TRACE_FSCK, "< HTCFsck_WriteSuperBlock: error %d\n", *error);
    return;
  }
  // Block 0 must be readable: a device too small for it is not written.
  HTCIO_DeviceRead(device, 0, 1, log2B, buffer.get(), error);
  // What the super block vouches for (a clean shutdown) reaches the
  // device before it does.
  if (*error == HTC_OK) HTCIO_Flush(device, error);
  if (*error == HTC_OK) {
    // Overwrites the buffer that held the trial read; nothing of the old super block is carried
    // over, so callers must supply every field.
    HTCFsck_EncodeSuperBlock(buffer.get(), blockSize, deviceId, blockCount, deviceCount, lastMount, extentSize, flags,
                             label);
    HTCIO_DeviceWrite(device, 0, 1, log2B, buffer.get(), error);
  }
  // Without this flush a success could be reported while the super block was still in a cache.
  if (*error == HTC_OK) HTCIO_Flush(device, error);
  // Reached after failures too, so an opened device is closed on every path from here, and the
  // first error is the one reported.
  closeDevice(&device, error);
  HTC_TRACE(HTC_TRACE_FSCK, "< HTCFsck_WriteSuperBlock: error %d\n", *error);
}

// Does no I/O and checks nothing: block must hold blockSize bytes and label must not be null.
void HTCFsck_EncodeSuperBlock(unsigned char* block, uint32_t blockSize, uint16_t deviceId, uint32_t blockCount,
                              uint32_t deviceCount, uint32_t lastMount, uint32_t extentSize, uint32_t flags,
                              const char* label) {
  HTCSuperBlock sb;
  HTCSuperBlock_Init(&sb);
  sb.deviceId = deviceId;
  sb.blockSize = blockSize;
  sb.blockCount = blockCount;
  sb.deviceCount = deviceCount;
  sb.extentSize = extentSize;
  sb.flags = flags;
  sb.lastMount = lastMount;
  // Leaves room for the NUL whatever the caller passes: a longer label is cut to 127 characters,
  // so n is at most 127 and label[n] stays inside the array.
  size_t n = strnlen(label, HTC_LABEL_SIZE - 1);
  memcpy(sb.label, label, n);
  sb.label[n] = 0;
  HTCSuperBlock_Encode(&sb, block, blockSize);
}

// The result counts blocks, not bytes. It is 64 bits wide because the sum of several 32-bit counts
// may not fit in 32.
uint64_t HTCFsck_GetCacheSize(const char* const* paths, int count, uint32_t blockSize, int* error) {
  HTC_TRACE(HTC_TRACE_FSCK, "> HTCFsck_GetCacheSize: devices %d, blockSize %u\n", count, blockSize);
  char text[HTC_ERROR_TEXT];
  int log2B = 0;
  if (HTCFs_ValidateBlockSize(blockSize, &log2B, error) != HTC_OK) {
    HTCFs_LogError(HTC_MSG_SIZE_FAILED, HTCNls_ErrorText(*error, text));
    HTC_TRACE(HTC_TRACE_FSCK, "< HTCFsck_GetCacheSize: 0, error %d\n", *error);
    return 0;
  }
  uint64_t total = 0;
  // Counted apart from total, since a readable device may record 0 blocks. With count 0 nothing
  // was tried, and the result is 0 without an error.
  int readable = 0;
  int last = HTC_OK;
  for (int i = 0; i < count; ++i) {
    uint32_t blocks = 0;
    // Fresh for each device, so one failure neither stops the loop nor marks the next device as
    // failed.
    int e = HTC_OK;
    HTCFsck_ReadSuperBlock(paths[i], blockSize, nullptr, &blocks, nullptr, nullptr, nullptr, nullptr, &e);
    if (e != HTC_OK) {
      HTCFs_LogError(HTC_MSG_SUPER_BLOCK_UNREADABLE, paths[i] ? paths[i] : "(null)", HTCNls_ErrorText(e, text));
      // Reported only if no device could be read. With three devices of which one is readable, the
      // two failures are logged and *error still ends as HTC_OK, so a partial total shows only in
      // the log.
      last = e;
    } else {
      total += blocks;
      ++readable;
    }
  }
  *error = count > 0 && readable == 0 ? last : HTC_OK;
  HTC_TRACE(HTC_TRACE_FSCK, "< HTCFsck_GetCacheSize: %llu, error %d\n", static_cast<unsigned long long>(total), *error);
  return total;
}

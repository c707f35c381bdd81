// Parameter checks of the cache store.
#include "server/cache/store_params.h"

#include "server/cache/store_hooks.h"
#include "server/cache/store_messages.h"

int HTCFs_ValidateBlockSize(uint32_t blockSize, int* log2B, int* error) {
  HTC_TRACE(HTC_TRACE_VALIDATE, "> HTCFs_ValidateBlockSize: blockSize %u\n", blockSize);
  int e = HTC_OK;
  int log = 0;
  if (blockSize < HTC_MIN_BLOCK_SIZE || blockSize > HTC_MAX_BLOCK_SIZE || (blockSize & (blockSize - 1)) != 0) {
    e = HTC_E_BLOCK_SIZE;
  } else {
    while ((1u << log) < blockSize) ++log;
    if (log2B) *log2B = log;
  }
  if (error) *error = e;
  HTC_TRACE(HTC_TRACE_VALIDATE, "< HTCFs_ValidateBlockSize: log2 %d, error %d\n", log, e);
  return e;
}

int HTCFs_ValidateCntrSize(uint32_t cntrSize, int* log2C, int* error) {
  HTC_TRACE(HTC_TRACE_VALIDATE, "> HTCFs_ValidateCntrSize: cntrSize %u\n", cntrSize);
  int e = HTC_OK;
  int log = 0;
  if (cntrSize == 0 || cntrSize >= 65536u || (cntrSize & (cntrSize - 1)) != 0) {
    e = HTC_E_CONTAINER_SIZE;
  } else {
    while ((1u << log) < cntrSize) ++log;
    if (log2C) *log2C = log;
  }
  if (error) *error = e;
  HTC_TRACE(HTC_TRACE_VALIDATE, "< HTCFs_ValidateCntrSize: log2 %d, error %d\n", log, e);
  return e;
}

int HTCFs_ValidateCacheParms(uint32_t blockSize, uint32_t cntrSize, uint32_t extentSize, uint32_t gcLowWater,
                             uint32_t gcHighWater, int* blkszLog2, int* cntrszLog2, uint32_t* blksPerCntr, int* error) {
  HTC_TRACE(HTC_TRACE_VALIDATE,
            "> HTCFs_ValidateCacheParms: blockSize %u, cntrSize %u, extentSize %u, low %u, high %u\n", blockSize,
            cntrSize, extentSize, gcLowWater, gcHighWater);
  int e = HTCFs_ValidateBlockSize(blockSize, blkszLog2, error);
  if (e == HTC_OK) e = HTCFs_ValidateCntrSize(cntrSize, cntrszLog2, error);
  if (e == HTC_OK) {
    // Every block of a container has one 64-byte header slot; the slots
    // fill the container's last blocks.
    uint32_t perCntr = cntrSize - cntrSize / (blockSize / 64u);
    if (blksPerCntr) *blksPerCntr = perCntr;
    if (perCntr < extentSize) {
      e = HTC_E_CONTAINER_SIZE;
    } else if (gcHighWater > 100) {
      e = HTC_E_HIGH_WATER;
    } else if (gcLowWater > gcHighWater) {
      e = HTC_E_LOW_WATER;
    }
  }
  if (error) *error = e;
  HTC_TRACE(HTC_TRACE_VALIDATE, "< HTCFs_ValidateCacheParms: error %d\n", e);
  return e;
}

namespace {

bool isPrime(uint32_t n) {
  if (n < 2) return false;
  for (uint32_t d = 2; d * d <= n; ++d) {
    if (n % d == 0) return false;
  }
  return true;
}

// Entry k (1 to 10000) of the table: the smallest prime not below k * 1000.
uint32_t tableEntry(uint32_t k) {
  uint32_t n = k * 1000u;
  while (!isPrime(n)) ++n;
  return n;
}

}  // namespace

uint32_t HTCFs_CalculateHashSize(uint64_t maxEntries, uint32_t bucketSize) {
  uint64_t n = bucketSize ? maxEntries / bucketSize : maxEntries;
  constexpr uint32_t kEntries = 10000;
  if (n > 10000000u) return tableEntry(kEntries);
  // The entries rise with k and lie within a few hundred of k * 1000, so
  // the first one not below n is entry ceil(n / 1000) - 1 or the next.
  uint32_t k = static_cast<uint32_t>((n + 999) / 1000);
  if (k > 1) {
    uint32_t before = tableEntry(k - 1);
    if (before >= n) return before;
  }
  return tableEntry(k < 1 ? 1 : k);
}

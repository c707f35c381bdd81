// Parameter checks of the cache store.
#include "server/cache/store_params.h"

#include "server/cache/store_hooks.h"
#include "server/cache/store_messages.h"

int HTCFs_ValidateBlockSize(uint32_t blockSize, int* log2B, int* error) {
  HTC_TRACE(HTC_TRACE_VALIDATE, "> HTCFs_ValidateBlockSize: blockSize %u\n", blockSize);
  int e = HTC_OK;
  int log = 0;
  if (blockSize < HTC_MIN_BLOCK_SIZE || blockSize > HTC_MAX_BLOCK_SIZE ||
      (blockSize & (blockSize - 1)) != 0) {
    e = HTC_E_BLOCK_SIZE;
  } else {
    while ((1u << log) < blockSize) ++log;
    if (log2B) *log2B = log;
  }
  if (error) *error = e;
  HTC_TRACE(HTC_TRACE_VALIDATE, "< HTCFs_ValidateBlockSize: log2 %d, error %d\n", log, e);
  return e;
}

// Parameter checks of the cache store shared by the instance, the device
// format and check, the super-block reader and writer and storeformat.
#pragma once
#include <stdint.h>

#include "corvlib/export.h"

// Block sizes the store accepts: powers of two from 2048 to 16384. Larger
// blocks would leave a container no whole header block.
#define HTC_MIN_BLOCK_SIZE 2048u
#define HTC_MAX_BLOCK_SIZE 16384u

CORV_BEGIN_DECLS

// B must be a power of two from HTC_MIN_BLOCK_SIZE to HTC_MAX_BLOCK_SIZE,
// else error 11; *log2B gets its base-2 logarithm. Returns the error.
int HTCFs_ValidateBlockSize(uint32_t blockSize, int* log2B, int* error);

CORV_END_DECLS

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
// A container size must be a power of two from 1 to 32768, else error 15;
// *log2C gets its base-2 logarithm. Returns the error.
int HTCFs_ValidateCntrSize(uint32_t cntrSize, int* log2C, int* error);
// The checks of a cache's geometry and water marks, in this order: the
// block size (11), the container size (15), the data blocks per container
// C - C / (B / 64), which must hold an extent (15), the high water mark at
// most 100 (13), the low water mark at most the high (12). Returns the
// error; the logarithms and *blksPerCntr are set as far as the checks got.
int HTCFs_ValidateCacheParms(uint32_t blockSize, uint32_t cntrSize, uint32_t extentSize, uint32_t gcLowWater,
                             uint32_t gcHighWater, int* blkszLog2, int* cntrszLog2, uint32_t* blksPerCntr, int* error);
// The bucket count of a hash table for maxEntries entries of about
// bucketSize entries a bucket: of the primes p(k), the smallest prime not
// below k * 1000 for k = 1 to 10000, the first not below
// maxEntries / bucketSize (the last one, 10000019, for more).
uint32_t HTCFs_CalculateHashSize(uint64_t maxEntries, uint32_t bucketSize);

CORV_END_DECLS

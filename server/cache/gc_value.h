// The value of a cached file or variant to the garbage collector: a number
// that orders objects by how much keeping them is worth under the
// instance's policy (1 least recently used, 2 bandwidth, 3 response time,
// 4 blend), and a class (0 worth nothing, 2 any other). An evaluation
// callout registered with the instance may weigh in with a value and a
// weight of its own.
//
// Times and sizes enter as unsigned 32-bit numbers; all arithmetic is
// double precision.
#pragma once
#include <stdint.h>
#include <time.h>

#include "corvlib/export.h"

struct HTCFsHandle;

// Classes of a value.
#define HTC_GC_CLASS_WORTHLESS 0
#define HTC_GC_CLASS_VALUED 2

CORV_BEGIN_DECLS

// The value of a file from its 64-byte record, and of a variant from its
// parent's record and its own.
void HTCGcEval_File(HTCFsHandle* fsHandle, const unsigned char* fileRecord, uint8_t* fileClass, float* value);
void HTCGcEval_Variant(HTCFsHandle* fsHandle, const unsigned char* parentRecord, const unsigned char* variantRecord,
                       uint8_t* fileClass, float* value);
// The value of the inputs: maxLifetime is the record's max unused time,
// lastChecked its sent time.
void HTCGcEval_SetValue(HTCFsHandle* fsHandle, const unsigned char* fileId, uint32_t expires, uint32_t maxLifetime,
                        uint32_t lastChecked, uint32_t lastAccess, uint32_t fileSize, uint32_t loadDelay,
                        uint16_t usageCount, uint8_t* fileClass, double* value);
// The same at a given time instead of the clock's.
void HTCGcEval_SetValueAt(HTCFsHandle* fsHandle, time_t now, const unsigned char* fileId, uint32_t expires,
                          uint32_t maxLifetime, uint32_t lastChecked, uint32_t lastAccess, uint32_t fileSize,
                          uint32_t loadDelay, uint16_t usageCount, uint8_t* fileClass, double* value);

// The formulas. Load factor: 1 when the delay reaches the threshold, 1 / T
// below 2 seconds, else delay / T. Response time: 10000 x load factor x
// max(0, 1 - t / lifetime) / (size x t), 0 for a lifetime of 0. Bandwidth:
// size x expire factor / t while t is below the lifetime and the size is
// not 0, else 0. t is the time since the last access, at least 1 second.
void HTCGcEval_LoadDelayFactor(uint32_t loadDelay, uint32_t threshold, double* factor);
void HTCGcEval_ResponseTime(time_t now, uint32_t lastAccess, uint32_t lifetime, uint32_t size, double loadFactor,
                            double expireFactor, double* value);
void HTCGcEval_Bandwidth(time_t now, uint32_t lastAccess, uint32_t lifetime, uint32_t size, double loadFactor,
                         double expireFactor, double* value);

CORV_END_DECLS

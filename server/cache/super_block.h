// Reading and writing a device's super block directly (outside the block
// cache), and sizing a cache from its devices' super blocks.
#pragma once
#include <stdint.h>

#include "corvlib/export.h"

CORV_BEGIN_DECLS

// Reads block 0 of the device at `path`. Errors: 11 for a block size the
// store refuses, 24, the open and read errors of the device, 27 when the
// magic or the recorded block size differ.
void HTCFsck_ReadSuperBlock(const char* path, uint32_t blockSize, uint16_t* deviceId, uint32_t* blockCount,
                            uint32_t* deviceCount, uint32_t* lastMount, uint32_t* extentSize, uint32_t* flags,
                            int* error);
// Writes block 0 of an existing device: zero but for the magic, the fields
// and the label. Everything written to the device before is on it before
// the new super block is written, and the super block is on it when the
// call returns. Errors: 11, 18 for a label of 128 characters or more (or
// none), 24, and the device's open, read, write and flush errors (33 when
// another process holds the device).
void HTCFsck_WriteSuperBlock(const char* path, uint16_t deviceId, uint32_t blockSize, uint32_t blockCount,
                             uint32_t deviceCount, uint32_t lastMount, uint32_t extentSize, uint32_t flags,
                             const char* label, int* error);
// Builds a whole super block of blockSize bytes: zero but for the magic,
// the fields and the label (at most 127 characters, checked by callers).
void HTCFsck_EncodeSuperBlock(unsigned char* block, uint32_t blockSize, uint16_t deviceId, uint32_t blockCount,
                              uint32_t deviceCount, uint32_t lastMount, uint32_t extentSize, uint32_t flags,
                              const char* label);
// The sum of the block counts of every device whose super block can be
// read; an unreadable device is logged (message 117) and left out. When no
// device can be read the result is 0 with the last device's error; an
// unacceptable block size is logged (message 116) with error 11.
uint64_t HTCFsck_GetCacheSize(const char* const* paths, int count, uint32_t blockSize, int* error);

CORV_END_DECLS

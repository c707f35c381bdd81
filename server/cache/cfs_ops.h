// Cache file operations the request road calls: the store's contract for
// opening, creating, writing, reading and ending cached files. Every
// operation that can fail sets its error out-argument on every return (0
// success, a store error 1 to 33, 100000 + a system error).
#pragma once
#include <stdint.h>

struct LTHD;
struct HTCFsHandle;
struct HTCFileDesc;

// A file's attributes (HTCFsOps_GetAttr / HTCFsOps_SetAttr).
struct HTCAttr {
  uint32_t expires;
  uint32_t last_modified;
  uint32_t last_access;
  uint32_t max_unused;
  uint32_t sent_time;
  uint32_t size;
  uint8_t flags;
  uint8_t load_delay;  // seconds the file took to load, 1 to 255 once known
  uint16_t usage_count;
  uint8_t state;
};

// HTCFsOps_SetAttr mask bits.
#define HTC_ATTR_EXPIRES 0x1
#define HTC_ATTR_LAST_MODIFIED 0x2
#define HTC_ATTR_LAST_ACCESS 0x4
#define HTC_ATTR_MAX_UNUSED 0x8
#define HTC_ATTR_SENT_TIME 0x10
#define HTC_ATTR_LOAD_DELAY 0x20
#define HTC_ATTR_USAGE_COUNT 0x40
#define HTC_ATTR_STATE 0x80

// Store errors the request road tests for.
#define HTC_ERR_OFFLINE 5
#define HTC_ERR_EXISTS 6
#define HTC_ERR_NOT_FOUND 23
#define HTC_ERR_FULL 26

// Closes an open cached file of the request.
void HTCFsOps_Close(HTCFileDesc* file, LTHD* lthd);

void HTCFsOps_Close(HTCFileDesc** fdp, int* error);
void HTCFsOps_AbortWrite(HTCFileDesc** fdp, int* error);
void HTCFsOps_DeleteFile(HTCFileDesc* fdp, int* error);
void HTCFsOps_CreateFile(HTCFsHandle* instance, HTCFileDesc** fdp, const char* uri, uint32_t lastModified,
                         uint32_t maxUnused, uint32_t expires, int wait, int* error);
void HTCFsOps_CreateTempFile(HTCFsHandle* instance, HTCFileDesc** fdp, const char* uri, uint32_t lastModified,
                             uint32_t maxUnused, uint32_t expires, int wait, int* error);
void HTCFsOps_ReopenRead(HTCFileDesc** fdp, int varyCount, char** names, char** values, int* varyFlag,
                         int* error);
void HTCFsOps_WriteHeaders(HTCFileDesc* fdp, const char* block, int length, int clFlag, int* error);
void HTCFsOps_WriteData(HTCFileDesc* fdp, const char* data, int length, int* error);
void HTCFsOps_ReadHeaders(HTCFileDesc* fdp, char* buffer, int size, int* length, int* clFlag, int* error);
void HTCFsOps_ReadVariantHeaders(HTCFileDesc* fdp, char* buffer, int size, int* length, int* clFlag,
                                 int* error);
void HTCFsOps_GetAttr(HTCFileDesc* fdp, HTCAttr* out);
void HTCFsOps_SetAttr(HTCFileDesc* fdp, int mask, const HTCAttr* attr);
void HTCFsOps_ForceRevalidate(HTCFileDesc* fdp, int* error);
void HTCFsOps_MustRevalidate(HTCFileDesc* fdp, int* error);
void HTCFsOps_AddCDFFlag(HTCFileDesc* fdp, int* error);
int HTCFsOps_HasVariants(HTCFileDesc* fdp);
void HTCFsOps_GetReadWaitFlag(HTCFileDesc* fdp, int* flag);
void HTCFsOps_WakeupReader(HTCFileDesc** fdp, int* error);

// The memory-cache dump: one thread per process that saves the content of
// an instance into its save dump file when it shuts down and re-creates it
// from its load dump file when it first comes online. The instance's
// master thread starts and stops the thread and posts its actions.
#pragma once
#include <stdint.h>

#include "corvlib/export.h"

struct HTCFsHandle;

// Bits of the action word.
#define HTC_DUMP_LOAD 0x1u
#define HTC_DUMP_SAVE 0x2u
#define HTC_DUMP_ABORT 0x4u
#define HTC_DUMP_SET_SHUTDOWN 0x8u
#define HTC_DUMP_SET_ONLINE 0x10u
#define HTC_DUMP_NOTIFY 0x20u
#define HTC_DUMP_QUIT 0x1000u

CORV_BEGIN_DECLS

// Starts the instance's dump thread (errors 24, 100000 + r, 200000 - r).
void HTCDump_StartThread(HTCFsHandle* fsHandle, int* error);
// Waits for a running load or save, makes the thread quit and joins it.
void HTCDump_StopThread(HTCFsHandle* fsHandle);
// Posts an action word with a private copy of the path; with the notify
// bit the caller waits until the pass has ended. The error is 0: the
// outcome of a load or a save shows in the traces only.
void HTCDump_PostAction(HTCFsHandle* fsHandle, const char* path, uint32_t action, int* error);
// How many one-second waits for room a load makes in a full cache before
// it stops (30); tests shorten it.
void HTCDump_SetLoadRetries(int retries);

CORV_END_DECLS

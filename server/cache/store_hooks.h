// The cache store's hooks into its host: the information, error and trace
// printers, the thread-start hook, the 32-bit trace mask, the message
// printers, the id printers and the list of delete callbacks.
//
// The host sets the hooks once, before the first instance is made; they and
// the mask are process-wide and serve every instance. Store code prints
// nothing itself: every event goes through HTCFs_LogInfo / HTCFs_LogError as
// a numbered message of catalog 5, and every trace line through the trace
// printer, and only while the module's bit is in the mask.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "catalogs/messages.h"
#include "corvlib/export.h"

// Trace components: one bit of the store's trace mask per module.
#define HTC_TRACE_AIO 0x1u           // overlapped device I/O (HTCAio_)
#define HTC_TRACE_BIO 0x2u           // block cache (HTCBio_)
#define HTC_TRACE_COMPACT 0x4u       // compactor (HTCCompact_)
#define HTC_TRACE_FS 0x8u            // instance and dump (HTCFs_, HTCDump_)
#define HTC_TRACE_FSCK 0x10u         // device check and format (HTCFsck_)
#define HTC_TRACE_FSOPS 0x20u        // file operations (HTCFsOps_)
#define HTC_TRACE_GC 0x40u           // garbage collector (HTCGc_)
#define HTC_TRACE_GCEVAL 0x80u       // garbage-collection value (HTCGcEval_)
#define HTC_TRACE_HASH 0x100u        // file hash (HTCHash_)
#define HTC_TRACE_HEAP 0x200u        // chunk heap (HTCHeap_)
#define HTC_TRACE_HIO 0x400u         // header cache (HTCHio_)
#define HTC_TRACE_IO 0x800u          // synchronous device I/O (HTCIO_)
#define HTC_TRACE_LOCKS 0x1000u      // lock arrays (HTC_Mutex, HTC_Cond, HTC_RWLock)
#define HTC_TRACE_LSORT 0x2000u      // list sort (HTCLsort_)
#define HTC_TRACE_WHDR 0x4000u       // header writer (HTCWhdr_)
#define HTC_TRACE_WRTR 0x8000u       // container writers (HTCWrtr_)
#define HTC_TRACE_ITER 0x10000u      // iteration (HTCIter_)
#define HTC_TRACE_VALIDATE 0x20000u  // parameter checks (HTCFs_Validate*)
#define HTC_TRACE_ANY 0xFFFFFFFFu    // traced while any module is on

// Sizes of the formatted lines: a message and a trace line longer than
// these are cut.
#define HTC_MESSAGE_LINE 512
#define HTC_TRACE_LINE 1024
// URIs in trace lines are cut to this many bytes.
#define HTC_TRACE_URI_MAX 399

typedef int (*HTCFsPrinter)(const char* text);
typedef void (*HTCFsTracePrinter)(const char* line);
typedef void (*HTCFsThreadStartFn)(int arg);
typedef void (*HTCFsDeleteCallback)(const unsigned char fileId[20]);

CORV_BEGIN_DECLS

void HTCFs_SetEventLogCallbacks(HTCFsPrinter infoPrinter, HTCFsPrinter errorPrinter);
void HTCFs_SetTraceCallback(HTCFsTracePrinter printer);
void HTCFs_SetThreadStartCallback(HTCFsThreadStartFn fn);
// Every store thread calls this first thing: the registered thread-start
// hook with 0, when there is one.
void HTCFs_CallThreadStart(void);

// The trace mask: SetTraceMask replaces it, SetTraceBits ORs bits in and
// returns them, ClearTraceBits clears them and returns their complement.
void HTCFs_SetTraceMask(uint32_t mask);
uint32_t HTCFs_SetTraceBits(uint32_t bits);
uint32_t HTCFs_ClearTraceBits(uint32_t bits);
uint32_t HTCFs_GetTraceMask(void);

// Non-zero when a trace printer is registered and any of `bits` is in the
// mask.
int HTCTrace_isOn(uint32_t bits);
// Formats one trace line (positional conversions allowed) into a buffer of
// HTC_TRACE_LINE bytes, cut when longer, and hands it to the trace printer.
void HTCTrace_print(const char* format, ...) CORV_PRINTF(1, 2);
// Copies a URI for a trace line: at most HTC_TRACE_URI_MAX bytes, followed
// by " (truncated)" when it was cut, and with the password of a
// "scheme://user:password@host" authority replaced by "****". `out` holds
// at least HTC_TRACE_URI_MAX + 16 bytes; returns out.
char* HTCTrace_uri(const char* uri, char* out, size_t size);

// In place of a message number: the format is the next argument.
constexpr HTCMsgNumber HTC_MSG_OWN_FORMAT = HTCMsgNumber(-1);

// Formats cache store message `number` (catalog 5) with the arguments into
// a line of at most HTC_MESSAGE_LINE - 1 bytes and hands it to the
// information or error printer; the printer's result, or 0 when none is
// registered. HTCFs_LogInfo(HTC_MSG_OWN_FORMAT, format, ...) prints the
// caller's format.
int HTCFs_LogInfo(HTCMsgNumber number, ...);
int HTCFs_LogError(HTCMsgNumber number, ...);

// A 20-byte file id as 40 lower-case hexadecimal digits and a NUL (buffer of
// at least 41 bytes); a 6-byte variant id as 12 digits (at least 13 bytes).
char* HTCFs_FileIdToHex(const unsigned char* fileId, char* buffer);
char* HTCFs_VariantIdToHex(const unsigned char* variantId, char* buffer);

// The delete callbacks: every file removed at its last close is reported to
// each, in registration order. A callback must return without waiting for
// further cache work.
void HTCFs_InitDeleteCallbacks(void);
void HTCFs_RegisterDeleteCallback(HTCFsDeleteCallback callback);
void HTCFs_LockDeleteCallbacks(void);
void HTCFs_UnlockDeleteCallbacks(void);
void HTCFs_CallDeleteCallbacks(const unsigned char fileId[20]);
// Entries the list has room for (it grows by 4 when full).
int HTCFs_DeleteCallbackCapacity(void);

CORV_END_DECLS

// HTC_TRACE(bits, format, ...): one trace line when the module's bit is on.
#define HTC_TRACE(bits, ...)                              \
  do {                                                    \
    if (HTCTrace_isOn(bits)) HTCTrace_print(__VA_ARGS__); \
  } while (0)

// Labels from outside the response: the label supplier step (a
// picsdblookup plug-in), label bureaus asked over HTTP/1.0 (mode 1) and
// the site's home page read for its PICS-Label meta tags (mode 2).
//
// A lookup owns its record, texts, reply buffer and labels on the heap; it
// never touches the request's pool. An asynchronous lookup runs on a worker
// of the pool (work kind 2) and posts its own completion; the request waits
// for it, or withdraws it when no worker has started it, at every end of
// the request, so no lookup outlives its request. Every lookup ends at a
// deadline over name resolution, connect and reply.
#pragma once
#include <stddef.h>

#include <string>

#include "corvlib/token.h"
#include "server/utils/engine_export.h"

struct LTHD;
struct HTList;
struct HTPicsBureauEntry;

// Lookup modes.
#define HT_PICS_LOOKUP_BUREAU 1
#define HT_PICS_LOOKUP_HOMEPAGE 2

// Longest bureau reply body read, and the bytes of a home page read.
#define HT_PICS_BUREAU_REPLY_MAX 65536
#define HT_PICS_HOMEPAGE_MAX 8000

// The deadline of one lookup in milliseconds (name resolution, connect and
// reply together); tests shorten it.
extern int HTPicsLookup_deadlineMs;

// The labels the supplier step gives for the URL and service (a new list
// of heap labels the caller owns), or NULL.
HTList* HTPics_askSupplier(const char* url, HTToken service, LTHD* lthd);
// The label supplier step's interface to plug-ins: slot 76 takes the label
// text a plug-in gives (the last one given during a step wins); the three
// values the step reads are the service URL, the site URL and the path.
HT_EXPORT void HTPicsDBLabel_supply(const char* text, LTHD* lthd);
HT_EXPORT void HTPicsDBLookup_setParameters(void* service, void* site, void* path, LTHD* lthd);
// The label text supplied during the step, or NULL.
HT_EXPORT void* HTPicsDBLabel_extract(LTHD* lthd);
// The three values for a plug-in (slot 174): 0, or -1 outside the step.
int HTPicsDBLookup_parameters(LTHD* lthd, const char** service, const char** site, const char** path);

// The site URL ("scheme://host[:port]") and the path of a URL, both heap
// texts the caller frees; *site NULL for a request to this server itself
// or a URL without a host.
void HTPics_lookupSite(const char* url, char** site, char** path, LTHD* lthd);
// Queues an asynchronous lookup for the request: 1 when it was queued.
int HTPics_startAsyncLookup(const HTPicsBureauEntry* entry, int mode, LTHD* lthd);
// Waits for the request's asynchronous lookup (at most until its deadline;
// one no worker has started is withdrawn and asked in-line) and returns
// its labels (a list the caller owns), or NULL when none was pending.
HTList* HTPics_waitAsyncLookup(LTHD* lthd);
// Ends the request's asynchronous lookup, if any, and frees what it found:
// every end of a request calls it before the request's memory goes.
void HTPics_dropAsyncLookup(LTHD* lthd);
// An in-line lookup on the calling thread: a list of heap labels (possibly
// empty) the caller owns, or NULL for mode 1 without a bureau URL.
HTList* HTPics_lookupInline(const HTPicsBureauEntry* entry, int mode, LTHD* lthd);
// Percent-encodes a value for a double-quoted query parameter of a bureau
// query.
std::string HTPics_encodeQueryValue(const char* text);

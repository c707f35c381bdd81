// The request rewrite record: the URL (or host:port) that a plug-in or a
// mapping rule makes a request be forwarded to, and the flag with which the
// outgoing-header builder defers the Host header.
//
// Where the record lives: it is a request field of the calling thread's
// LTHD. Until LTHD carries the engine's request fields, the record is kept
// per thread and reached only through HTReqRewrite_record(lthd), so moving
// it into LTHD changes that one function and nothing that calls it. The
// LTHD argument of every function must be the calling thread's own (as the
// engine always passes it); NULL stands for the calling thread's.
//
// The record is cleared by HTReqRewrite_reset, which runs at the start and
// at the end of every request (a thread-context component registered here
// calls it on the request reset and uninit), so no rewrite and no pointer
// into a released request pool outlives its request.
#pragma once
#include <stddef.h>

#include "corvlib/lthd.h"
#include "server/utils/engine_export.h"

struct HTReqRewrite {
  char* url = nullptr;   // the rewrite URL (request-pool text)
  char* data = nullptr;  // what HTReqRewrite_firstToken has not consumed yet
  size_t length = 0;     // length of the text set, from url
  int set = 0;           // a rewrite URL is set
  int raw = 0;           // the text may hold NUL bytes (cut tokens)
  int deferHost = 0;     // the outgoing headers leave the Host line for later
};

// The calling thread's rewrite record.
HT_EXPORT HTReqRewrite* HTReqRewrite_record(LTHD* lthd);
// Clears the record (the per-request reset).
HT_EXPORT void HTReqRewrite_reset(LTHD* lthd);

// Sets the rewrite URL: a text with "://" is taken as it is; otherwise
// "https://" is put in front when the text ends in ":443" or ":9443", else
// "http://". The text and its length become the data; the set flag is
// raised. A null or empty text changes nothing. Returns null.
HT_EXPORT char* HTReqRewrite_setUrl(LTHD* lthd, const char* text);
// 1 when a rewrite URL is set.
HT_EXPORT int HTReqRewrite_isSet(LTHD* lthd);
// Raises the raw flag: HTReqRewrite_getText then copies the whole text with
// its NUL bytes made blanks.
HT_EXPORT void HTReqRewrite_setRaw(LTHD* lthd);
// The next blank-separated token of the data, cut with a NUL; the data then
// points past the blanks after it, or is null when nothing follows. Null
// when the data is empty.
HT_EXPORT char* HTReqRewrite_firstToken(LTHD* lthd);
// A request-pool copy of the rewrite URL (up to its first NUL; with the raw
// flag, all of its length with NUL bytes as blanks); null when not set.
HT_EXPORT char* HTReqRewrite_getText(LTHD* lthd);
// Sets the defer-Host-header flag to the value.
HT_EXPORT void HTReqRewrite_deferHost(LTHD* lthd, int flag);

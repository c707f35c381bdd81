// The request rewrite record: the URL (or host:port) that a plug-in or a
// mapping rule makes a request be forwarded to, and the flag with which the
// outgoing-header builder defers the Host header.
//
// The record is a request field of LTHD (HTReqRewrite): the per-request
// reset clears it with every other request field, so no rewrite and no
// pointer into a released request pool outlives its request. NULL stands
// for the calling thread's LTHD.
#pragma once
#include <stddef.h>

#include "corvlib/lthd.h"
#include "server/utils/engine_export.h"

using HTReqRewrite = HTReqRewriteState;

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

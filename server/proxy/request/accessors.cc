// Exported request field accessors.
#include "server/proxy/request/accessors.h"

#include <string.h>

#include "corvlib/htstring.h"
#include "corvlib/lthd.h"
#include "corvlib/pool.h"
#include "server/config/config.h"
#include "server/utils/credentials.h"
#include "server/utils/plugin_step_table.h"
#include "server/utils/sthd.h"

namespace {

// Reads and sets single fields of the request state for callers outside the request code. A
// function given an LTHD uses it, or the calling thread's current one when it is null, and mostly
// dereferences the result untested, so a null argument needs a thread that has a context. Text
// getters hand out the stored pointer, not a copy, while the text setters store through the pool,
// HTSACopy or a fixed buffer.
LTHD* ctx(LTHD* lthd) { return lthd ? lthd : HTThreadCtx_current(); }

// Without a configuration no step bit is set, so both PICS questions below answer 0.
uint32_t apiSteps(LTHD* lthd) {
  const HTConfigData* cfg = HTConfig_current(ctx(lthd));
  return cfg ? cfg->apiSteps : 0;
}

}  // namespace

char* HTReqLine_extract(LTHD* lthd) { return ctx(lthd)->HTReqLine; }
char* HTReqArg_extract(LTHD* lthd) { return ctx(lthd)->HTReqArg; }
char* HTReqArgPath_extract(LTHD* lthd) { return ctx(lthd)->HTReqArgPath; }
char* HTReqTranslated_extract(LTHD* lthd) { return ctx(lthd)->HTReqTranslated; }
// Reads the same field as HTScriptName_extract.
char* HTReqScript_extract(LTHD* lthd) { return ctx(lthd)->HTScriptName; }
char* HTScriptName_extract(LTHD* lthd) { return ctx(lthd)->HTScriptName; }
char* HTScriptPathInfo_extract(LTHD* lthd) { return ctx(lthd)->HTScriptPathInfo; }
char* HTScriptPathTrans_extract(LTHD* lthd) { return ctx(lthd)->HTScriptPathTrans; }
char* HTLocation_extract(LTHD* lthd) { return ctx(lthd)->HTLocation; }
HTDateStamp HTLastModified_extract(LTHD* lthd) { return ctx(lthd)->HTLastModified; }
HTDateStamp HTExpires_extract(LTHD* lthd) { return ctx(lthd)->HTExpires; }
char* HTMetaFile_extract(LTHD* lthd) { return ctx(lthd)->HTMetaFile; }
char* HTWWWAuthenticate_extract(LTHD* lthd) { return ctx(lthd)->HTWWWAuthenticate; }
int HTReason_extract(LTHD* lthd) { return ctx(lthd)->HTReason; }
char* HTUserAgent_extract(LTHD* lthd) { return ctx(lthd)->HTUserAgent; }
char* HTReferer_extract(LTHD* lthd) { return ctx(lthd)->HTReferer; }
int HTProxyAccess_extract(LTHD* lthd) { return ctx(lthd)->HTProxyAccess; }
int HTCacheHit_extract(LTHD* lthd) { return ctx(lthd)->HTCacheHit; }
// The field is an array inside the context, so the result is not null, and a later set changes the
// text seen through it.
char* HTClientProtocol_extract(LTHD* lthd) { return ctx(lthd)->HTClientProtocol; }
int HTClientProtocolMajor_extract(LTHD* lthd) { return ctx(lthd)->HTClientProtocolMajor; }
int HTClientProtocolMinor_extract(LTHD* lthd) { return ctx(lthd)->HTClientProtocolMinor; }
HTSocket* HTSoc_extract(LTHD* lthd) { return ctx(lthd)->HTSoc; }

HTAuthCredentials* HTUser_extract(LTHD* lthd) {
  STHD* sthd = HTSthd(ctx(lthd));
  return sthd ? sthd->rq.credentials : nullptr;
}

// Accepts null so that the result of HTUser_extract can be passed straight in.
char* HTUser_extractUsername(HTAuthCredentials* record) { return record ? record->user : nullptr; }

int HTApi_havePicsExtDB(LTHD* lthd) { return (apiSteps(lthd) & HT_API_PICSDBLOOKUP) ? 1 : 0; }
int HTApi_havePicsRuleSupplier(LTHD* lthd) { return (apiSteps(lthd) & HT_API_PICSRULELOOKUP) ? 1 : 0; }

// Text and length must change together; null text gives length 0. The context is resolved once, so
// the copy comes from the pool of the request that holds it.
void HTReqTranslated_set(const char* text, LTHD* lthd) {
  LTHD* l = ctx(lthd);
  l->HTReqTranslated = HTPool_strdup(text, l);
  l->HTReqTranslatedLen = text ? strlen(text) : 0;
}

void HTLocation_set(const char* text, LTHD* lthd) {
  LTHD* l = ctx(lthd);
  l->HTLocation = HTPool_strdup(text, l);
}

// HTReplyHeadersEx tests the seconds but sends the text, so both parts of the stamp must agree.
void HTLastModified_set(HTDateStamp stamp, LTHD* lthd) { ctx(lthd)->HTLastModified = stamp; }
void HTExpires_set(HTDateStamp stamp, LTHD* lthd) { ctx(lthd)->HTExpires = stamp; }
// The text has to be a whole header line, as the reply builder adds no name to it.
void HTWWWAuthenticate_set(const char* text, LTHD* lthd) { HTSACopy(&ctx(lthd)->HTWWWAuthenticate, text); }
void HTReason_set(int value, LTHD* lthd) { ctx(lthd)->HTReason = value; }
void HTProxyAccess_set(int value, LTHD* lthd) { ctx(lthd)->HTProxyAccess = value; }
void HTCacheHit_set(int value, LTHD* lthd) { ctx(lthd)->HTCacheHit = value; }

void HTClientProtocol_set(const char* text, LTHD* lthd) {
  LTHD* l = ctx(lthd);
  char* field = l->HTClientProtocol;
  constexpr size_t size = sizeof l->HTClientProtocol;
  // Clearing first and copying at most size - 1 characters keeps the last byte zero, since strncpy
  // adds no terminator to a text that fills its limit. A size of 16 would keep 15 characters; null
  // leaves the field empty.
  memset(field, 0, size);
  if (text) strncpy(field, text, size - 1);
}

// Not derived from the protocol text. The reply builder judges old clients by these numbers, so a
// caller that changes the text sets them as well.
void HTClientProtocolMajor_set(int value, LTHD* lthd) { ctx(lthd)->HTClientProtocolMajor = value; }
void HTClientProtocolMinor_set(int value, LTHD* lthd) { ctx(lthd)->HTClientProtocolMinor = value; }

// Exported request field accessors: how the plug-in API library and
// plug-ins read, and in a few cases change, fields of the request in
// progress without knowing the layout of LTHD and STHD.
//
// Each takes the calling thread's LTHD last (NULL stands for the calling
// thread's own). Readers return the field as it is: texts and records point
// into the request's own memory and must not be freed. Pool copies live
// until the end of the request; the heap copy of HTWWWAuthenticate until it
// is replaced or the request ends.
#pragma once
#include "corvlib/request_fields.h"
#include "server/utils/engine_export.h"

struct LTHD;
struct HTSocket;
struct HTAuthCredentials;

HT_EXPORT char* HTReqLine_extract(LTHD* lthd);
HT_EXPORT char* HTReqArg_extract(LTHD* lthd);
HT_EXPORT char* HTReqArgPath_extract(LTHD* lthd);
HT_EXPORT char* HTReqTranslated_extract(LTHD* lthd);
// The script name chosen by translation (HTScriptName); both names read it.
HT_EXPORT char* HTReqScript_extract(LTHD* lthd);
HT_EXPORT char* HTScriptName_extract(LTHD* lthd);
HT_EXPORT char* HTScriptPathInfo_extract(LTHD* lthd);
HT_EXPORT char* HTScriptPathTrans_extract(LTHD* lthd);
HT_EXPORT char* HTLocation_extract(LTHD* lthd);
HT_EXPORT HTDateStamp HTLastModified_extract(LTHD* lthd);
HT_EXPORT HTDateStamp HTExpires_extract(LTHD* lthd);
HT_EXPORT char* HTMetaFile_extract(LTHD* lthd);
HT_EXPORT char* HTWWWAuthenticate_extract(LTHD* lthd);
HT_EXPORT int HTReason_extract(LTHD* lthd);
HT_EXPORT char* HTUserAgent_extract(LTHD* lthd);
HT_EXPORT char* HTReferer_extract(LTHD* lthd);
HT_EXPORT int HTProxyAccess_extract(LTHD* lthd);
HT_EXPORT int HTCacheHit_extract(LTHD* lthd);
// The client's protocol text (16 bytes, terminated).
HT_EXPORT char* HTClientProtocol_extract(LTHD* lthd);
HT_EXPORT int HTClientProtocolMajor_extract(LTHD* lthd);
HT_EXPORT int HTClientProtocolMinor_extract(LTHD* lthd);
HT_EXPORT HTSocket* HTSoc_extract(LTHD* lthd);
// The request's credentials record, NULL without credentials.
HT_EXPORT HTAuthCredentials* HTUser_extract(LTHD* lthd);
// The record's user name (NULL for a NULL record).
HT_EXPORT char* HTUser_extractUsername(HTAuthCredentials* record);
// 1 when the configuration has PICSDBLookup (bit 15) / PICSRuleLookup (bit
// 18) plug-in classes, else 0.
HT_EXPORT int HTApi_havePicsExtDB(LTHD* lthd);
HT_EXPORT int HTApi_havePicsRuleSupplier(LTHD* lthd);

// HTReqTranslated and HTLocation become request-pool copies of the text.
HT_EXPORT void HTReqTranslated_set(const char* text, LTHD* lthd);
HT_EXPORT void HTLocation_set(const char* text, LTHD* lthd);
HT_EXPORT void HTLastModified_set(HTDateStamp stamp, LTHD* lthd);
HT_EXPORT void HTExpires_set(HTDateStamp stamp, LTHD* lthd);
// A heap copy replaces the previous one.
HT_EXPORT void HTWWWAuthenticate_set(const char* text, LTHD* lthd);
HT_EXPORT void HTReason_set(int value, LTHD* lthd);
HT_EXPORT void HTProxyAccess_set(int value, LTHD* lthd);
HT_EXPORT void HTCacheHit_set(int value, LTHD* lthd);
// At most 15 characters of the text are kept.
HT_EXPORT void HTClientProtocol_set(const char* text, LTHD* lthd);
HT_EXPORT void HTClientProtocolMajor_set(int value, LTHD* lthd);
HT_EXPORT void HTClientProtocolMinor_set(int value, LTHD* lthd);

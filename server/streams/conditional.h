// The conditional request streams: each records its condition's verdict on
// the response head and the accumulator answers 304 or 412 when the
// conditions say so.
//
// The four condition streams ("IfModifiedSinceStream",
// "IfUnmodifiedSinceStream", "IfMatchStream", "IfNoneMatchStream") only
// judge: each writes its word of HTCondVerdict (-1 absent, 200 passes, 304
// not modified, 412 precondition failed) and passes the head on unchanged.
// Only "IfAccumStream", which the first condition stream built slides under
// itself, changes the response: it combines the verdicts in the order of
// HTTP/1.1 (If-Match, else If-Unmodified-Since: 412; If-None-Match: 304 for
// GET and HEAD, else 412; else If-Modified-Since for GET and HEAD: 304) and
// turns the response into a bodiless 304 or 412.
#pragma once
#include <stdint.h>

struct LTHD;
struct HTList;
struct HTRespHead;
struct HTRespStream;

// Indexes of HTCondVerdict.
enum HTCondIndex {
  HT_COND_IMS = 0,
  HT_COND_IF_MATCH = 1,
  HT_COND_IUS = 2,
  HT_COND_IF_NONE_MATCH = 3,
};

HTRespStream* IfModifiedSinceStream_new(int64_t time, HTRespStream* target, LTHD* lthd);
HTRespStream* IfUnmodifiedSinceStream_new(int64_t time, HTRespStream* target, LTHD* lthd);
HTRespStream* IfMatchStream_new(HTList* list, HTRespStream* target, LTHD* lthd);
HTRespStream* IfNoneMatchStream_new(HTList* list, HTRespStream* target, LTHD* lthd);
HTRespStream* IfAccumStream_new(HTRespStream* target, LTHD* lthd);

// The combined verdict of the request's HTCondVerdict words for a response
// of the given status: 0 (pass the response), 304 or 412.
int HTCond_combine(const int verdict[4], int status, int method);

// The entity tag of a response head: the "ETag:" value from its first
// double quote (with a "W/" in front of it when there is one) to its last
// double quote, as a pool copy; NULL without an ETag line or a quoted text.
char* HTCond_responseTag(const HTRespHead* head, LTHD* lthd);
// Entity-tag comparison: strong (both tags strong and equal) or weak (equal
// once the "W/" prefixes are taken off).
bool HTCond_tagsMatch(const char* a, const char* b, bool weak);
// 1 when a list of request tags holds "*" or a tag that matches `tag`
// (NULL: only "*" matches).
bool HTCond_listMatches(const HTList* list, const char* tag, bool weak);

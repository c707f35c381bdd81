// Translation of a request through the mapping rules of its configuration,
// and the request-time uses of the ReversePass, InvalidateRewrite and
// cache-name rules.
#pragma once
#include "server/utils/engine_export.h"

struct LTHD;
struct HTRqstObj;

// What translation finds out about the request beyond its URL: the word of
// the "HTTranslate" per-thread component, set afresh for every request.
struct HTTranslateState {
  int protDecided = 0;     // a Protect or DefProt rule has decided the protection
  int pluginAnswered = 0;  // a NameTrans plug-in answered (returned -1): close the connection
};

// Registers the component (once, at start-up).
void HTTranslate_registerContext(void);
// The request's translation state, or NULL on a thread without the component.
HTTranslateState* HTTranslate_state(LTHD* lthd);

// Walks the rules for the request: 1 when the request may go on (HTReason
// says how: 0 local path, 1 proxy, 2 redirect), 0 when it was refused or
// failed (HTReason says why). pathInfoMode 1 translates the PATH_INFO of a
// program instead (internal).
int HTTranslateReq(HTRqstObj* request, int pathInfoMode, LTHD* lthd);
// Rewrites a Location of a proxied response back into this server's URL
// space: 1 when a rule matched (*url replaced by a request-pool text).
int HTRevTranslateRes(char** url, LTHD* lthd);
// The URL a plug-in asks to invalidate, rewritten by the first matching
// InvalidateRewrite rule (request-pool text), or NULL.
HT_EXPORT char* HTInvTranslateRes(const char* url, LTHD* lthd);
// Sets HTCacheName from the incoming or translated URL, cut at the first
// significant terminator that occurs in it: 1 when one cut it, else 0.
int CacheTranslateReq(HTRqstObj* request, LTHD* lthd);
// A URL cut at the first significant terminator of the request's
// configuration that occurs in it, as a cache name is cut (a request-pool
// text); *cut (when given) is 1 when one cut it.
char* HTCacheName_cut(const char* url, int* cut, LTHD* lthd);
// The name under which the engine caches an absolute URL (scheme, "://" and
// a host): the URL cut as above (the store normalises the name further when
// it looks it up). NULL for a text that is no absolute URL.
char* HTCacheName_ofUrl(const char* url, LTHD* lthd);

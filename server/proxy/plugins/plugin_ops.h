// The engine side of the plug-in operations: what the plug-in API library
// calls through the callback table for each HTTPD_ operation. The forms are
// those of httpdapi/api_abi.h; results are HTTPD_ result codes.
#pragma once
#include <stddef.h>

struct LTHD;
struct HTAPIdata;

// Request variables: the value of occurrence n (NULL when there is none),
// and setting one with its engine-side effect.
const char* ApiOp_getVariable(LTHD* lthd, const char* name, long n);
long ApiOp_setVariable(LTHD* lthd, const char* name, const char* value, long mode);

long ApiOp_readBody(LTHD* lthd, char* buffer, unsigned long* length);
long ApiOp_sendData(LTHD* lthd, const void* data, unsigned long length);
long ApiOp_log(LTHD* lthd, int kind, const char* text, unsigned long length);
long ApiOp_nextStream(LTHD* lthd, int open);
long ApiOp_prepareOpen(LTHD* lthd);
long ApiOp_cacheLookup(const char* url, size_t length, long* cached);
long ApiOp_cacheInvalidate(const char* url, size_t length);
long ApiOp_requestCacheable(LTHD* lthd, const char* url, const char* method);
long ApiOp_cacheInvalidateOwner(LTHD* lthd, const char* url);
long ApiOp_forwardRequest(LTHD* lthd, const char* url, size_t length);
long ApiOp_rewriteUrls(LTHD* lthd, const char* data, size_t length, const char* prefix, char** out,
                       unsigned long* outLength);
long ApiOp_registerRewriteTag(LTHD* lthd, const char* tag, const char* const* attributes, int count);
const char* ApiOp_canonicalUrl(LTHD* lthd, const char* url);
LTHD* ApiOp_currentHandle(void);
HTAPIdata* ApiOp_apiData(LTHD* lthd);

// Writes the reply header section of a plug-in's reply once (unless the
// plug-in declared its output "NPH" or the section was handed out already)
// and marks it sent; 0, or an HTTPD_ result code.
long ApiReply_startOnce(LTHD* lthd);

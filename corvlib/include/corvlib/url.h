// Parts of URLs, and the small name matchers of the access-control files.
#pragma once
#include <stddef.h>

#include "corvlib/export.h"

struct LTHD;
struct HTList;

// Parts of a URL for HTUrl_partOf, to be OR-ed.
#define HT_URL_ACCESS 16      // the scheme ("http")
#define HT_URL_HOST 8         // the host with its port ("host:8080")
#define HT_URL_PATH 4         // the path, with its query ("/a/b?q")
#define HT_URL_ANCHOR 2       // the fragment
#define HT_URL_PUNCTUATION 1  // the ":", "//" and "#" that join the parts

CORV_BEGIN_DECLS

// The asked parts of a URL, joined, as a request-pool text ("" when the URL
// has none of them). A text without "scheme:" is taken as a path (with an
// optional "//host" in front). HT_URL_PATH on its own gives the path as it
// stands, from its first "/", "/" when the URL names only a host.
CORV_API char* HTUrl_partOf(const char* url, int parts, LTHD* lthd);

// The host and port an origin fetch of an absolute URL connects to, read as
// the fetch reads it: the host after any user part (the last "@" of the
// authority), lower case, without IPv6 brackets; the port given, else the
// scheme's default. 1 on success (host cut to hostSize - 1 bytes); 0 for a
// URL without a host or with an unusable port.
CORV_API int HTUrl_origin(const char* url, char* host, size_t hostSize, int* port);

// A file-name template ("*" wildcards, case-sensitive) against a name:
// non-zero on a match, 0 otherwise (also for NULL texts).
CORV_API int HTLib_matchString(const char* tmpl, const char* name);
// Position (from 0) of a method in a list of method names (char*), compared
// without regard to case against the method's name in the calling thread's
// method table; "*" in the list stands for every method. -1 when absent.
CORV_API int HTLib_matchValue(int method, const HTList* names);

CORV_END_DECLS

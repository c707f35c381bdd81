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

// The pieces of a URL split in place by HTUrl_split: each points into the
// split text and is NULL when the URL has no such piece.
struct HTUrlParts {
  char* scheme;    // before the first ":" when that ":" ends a scheme name ("http")
  char* host;      // after "//": up to the next "/", "?" or "#" ("host:8080"); NULL when empty
  char* absolute;  // a path that begins with "/", without that "/" ("a/b?q"; "" for "/")
  char* relative;  // a path that does not begin with "/" ("b.html", "?q"); NULL when empty
  char* anchor;    // after "#"
};

CORV_BEGIN_DECLS

// Splits a URL in place into its pieces (NUL bytes are written between
// them). A text without "scheme:" is taken as a path, with an optional
// "//host" in front. A NULL url gives no pieces.
CORV_API void HTUrl_split(char* url, HTUrlParts* parts);
// Resolves the "." and "name/.." steps of a path in place; the result is
// never longer than the path. A ".." that would climb above the start
// stays ("/../a" is left as it is), so that checks against leaving a root
// still see it. A path that ended in a step ("a/.", "a/b/..") keeps its
// trailing "/". NULL is accepted.
CORV_API void HTUrl_simplify(char* path);
// Collapses every run of "/" in a path into one, in place ("/a//b" is
// "/a/b", "//a" is "/a"), as a file system reads the path. NULL is
// accepted.
CORV_API void HTUrl_collapseSlashes(char* path);

// Writes the text with blanks, control characters and bytes above 0x7E
// percent-encoded ("%20"), so that it stands as one word of a request line
// and can neither end it nor add header lines to it. out must hold
// 3 * strlen(text) + 1 bytes; returns the length written (without its NUL).
CORV_API size_t HTUrl_encodeTarget(const char* text, char* out);

// Writes the text percent-encoded as one value of a query: blanks, control
// characters, bytes above 0x7E and '"', '&', '#', '%', '+', '?' and '='
// become "%XX". out must hold 3 * strlen(text) + 1 bytes; returns the
// length written (without its NUL).
CORV_API size_t HTUrl_encodeQueryValue(const char* text, char* out);
// Whether a URL names a host: "//" (with the scheme and its ":" before it,
// the scheme of letters, digits, '+', '-' and '.', when anything stands
// before it) followed by at least one character before the next '/', '?'
// or '#'. 0 for NULL.
CORV_API int HTUrl_hasHost(const char* url);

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

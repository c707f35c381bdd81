// Loading a document into a request's output stream chain.
#pragma once
#include "corvlib/export.h"

struct LTHD;
struct HTRqstObj;

CORV_BEGIN_DECLS

// Loads the document a URL names into the request's output chain.
//
// A local document (a path, or a "file:" URL) is a file: it is opened, its
// content type comes from the suffix tables (unless HTContentType is set),
// its length and modification time go into HTOut.content_length and
// HTLastModified, the request's conversion for the type (the best match of
// the client's conversions, else its any-type converter) builds the stream
// the body goes into, which writes the reply's header section, and the file
// follows, sent with sendfile(2) when the stream is the client's plain
// socket writer. Returns 29999 (the reply was sent) or 0 when the file
// cannot be opened or is not a regular file (errno tells why; nothing was
// sent).
//
// Other URLs are fetched from their origin server (corvlib/fetch.h): the
// request URL the proxy handler composed is fetched when it is set, else
// url. 29999 when the response (or part of it) went into the chain, 0 when
// nothing was passed on (request->loadError says why).
CORV_API int HTRqstObj_load(const char* url, int flags, HTRqstObj* request, LTHD* lthd);

CORV_END_DECLS

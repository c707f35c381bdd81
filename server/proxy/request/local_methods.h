// Local methods: GET, HEAD, POST, PUT, DELETE, OPTIONS, TRACE and unknown
// methods on local documents, the Allow list and header-only replies.
#pragma once

struct LTHD;
struct HTRqstObj;

int HTMethod_get(HTRqstObj* request, LTHD* lthd);
int HTMethod_post(HTRqstObj* request, LTHD* lthd);
// A whole body replaces the file only once it has arrived complete (a
// failed upload leaves the old file); a Content-Range or multipart/byteranges
// body updates it in place, and a range must be as long as the body.
int HTMethod_put(HTRqstObj* request, LTHD* lthd);
int HTMethod_delete(HTRqstObj* request, LTHD* lthd);
int HTMethod_options(HTRqstObj* request, LTHD* lthd);
// Echoes the request; Authorization and Proxy-Authorization lines are left
// out of the echo.
int HTMethod_trace(HTRqstObj* request, LTHD* lthd);
// A method without a handler: 501.
int HTMethod_unknown(HTRqstObj* request, LTHD* lthd);
// Body writers of PUT into an open file: 0 done, 500 read or write failure,
// 501 (byte ranges) a part without a valid Content-Range. The byte-range
// writer reads the whole body (Content-Length bytes, never more) before it
// writes and gives 400, with the file untouched, when a part runs past the
// body or the body ends before its closing boundary.
int HTMethod_putChunked(HTRqstObj* request, LTHD* lthd, int fd);
int HTMethod_putByteRanges(HTRqstObj* request, LTHD* lthd, int fd);
// The methods for the Allow header (request pool), starting with two blanks.
char* HTMethod_allowList(HTRqstObj* request, LTHD* lthd);
// Runs the "enable" step of a method with a plug-in function: 0 when no
// plug-in answered, else the reply's result (a redirection, the plug-in's
// own reply, or the error reply of its status).
int ApiEnableCheck(HTRqstObj* request, LTHD* lthd);
// Writes only the header section of the reply; 29999, or -12 without a
// request object or output stream.
int HTSendHeadersOnly(HTRqstObj* request, LTHD* lthd);
// Serves the translated file of a GET.
int HTHandle_loadDocument(HTRqstObj* request, LTHD* lthd);

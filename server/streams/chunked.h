// "ReceiveChunkedData": reads an origin response body as the origin sent it
// and deals with the chunked transfer coding. For each response it passes
// the body through unchanged (not chunked), relays a chunked body unchanged
// while parsing it to find where the message ends, or de-chunks it into
// request-pool blocks up to MaxContentLengthBuffer so that the head can
// carry a Content-Length (a cacheable response, an HTTP/1.0 client, a
// transforming stream below).
//
// The chunked syntax is read strictly, whatever the segmentation of the
// body: hexadecimal sizes of at most 15 digits, optional blanks and
// extensions after ';', CR LF (or LF) line ends, any number of trailer
// lines up to the empty line. The message end sets HTBodyPending to 0;
// bytes after it mark the origin connection as not reusable. A body
// announced as chunked whose first size line is not one is passed on as it
// came, without Transfer-Encoding, ending with the connection and never
// stored. A syntax error later answers 500 while the head is still held
// (de-chunking), or ends the response and the client connection once the
// head has gone.
#pragma once

struct LTHD;
struct HTRqstObj;
struct HTRespStream;
struct HTRespHead;

// Identity number written for HTMSG_IDENTIFY.
#define HT_IDENT_RCHUNK 4

HTRespStream* RChunk_new(HTRespStream* target, HTRqstObj* request, int cacheable, LTHD* lthd);
// 1 when the last transfer coding of the value is chunked (0 for NULL).
int RChunk_parse(const char* value, LTHD* lthd);
// The de-chunking decision on a chunked head: 1 de-chunk (unless it set
// parse-only), 0 relay. Exposed for tests.
int RChunk_decide(HTRespStream* stream, HTRespHead* head);

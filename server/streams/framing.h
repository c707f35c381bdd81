// Streams that frame a body of unknown length, and the junction-rewrite
// trigger:
//  - "ContentCounter" collects the body in request-pool blocks up to
//    MaxContentLengthBuffer to send it with a Content-Length; past the
//    limit it sends what it has and the connection closes after the body;
//  - "ChunkBlower" sends the body with the chunked coding (HTTP/1.1 clients
//    on persistent connections); the choice is fixed when the head passes;
//  - "RewriteStream" lets the junction site selector add its cookie to the
//    head.
// The builders ChunkBlower_new and ContentCounter_new are declared in
// server/streams/builders.h.
#pragma once

struct LTHD;
struct HTRespStream;

HTRespStream* RewriteStream_new(HTRespStream* target, LTHD* lthd);

// Identity numbers the classes write for HTMSG_IDENTIFY.
#define HT_IDENT_CONTENT_COUNTER 2
#define HT_IDENT_CHUNK_BLOWER 0
#define HT_IDENT_REWRITE 0

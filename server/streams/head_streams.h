// "HeadStream" answers a HEAD request: the head passes, every body byte is
// dropped, and the client connection closes after the response when the
// response or the request says so (or the client speaks HTTP/1.0 without
// asking to keep it). HeadStream_new is declared in server/streams/builders.h.
//
// "HiddenProxy" sits at the top of the chain of a request served through a
// hidden-proxy rule: when this server authenticated the request itself
// (protected) and the content server also asks for authentication (401),
// the origin's response is withheld and the client gets a 403 page.
#pragma once

struct LTHD;
struct HTRespStream;

HTRespStream* HiddenProxy_new(HTRespStream* target, int isProtected, LTHD* lthd);

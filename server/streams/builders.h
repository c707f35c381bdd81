// Builders of the response streams the request driver stacks on the client
// stream. Each takes the current head as its target and returns the new head.
#pragma once
#include <stdint.h>

struct LTHD;
struct HTList;
struct HTRqstObj;
struct HTRespStream;

HTRespStream* RangeStream_new(HTRespStream* head, int64_t ifRangeDate, HTList* ifRangeTags, LTHD* lthd);
HTRespStream* ChunkBlower_new(HTRqstObj* request, HTRespStream* head, LTHD* lthd);
HTRespStream* ContentCounter_new(HTRqstObj* request, HTRespStream* head, LTHD* lthd);
HTRespStream* HeadStream_new(HTRespStream* head, LTHD* lthd);
// The server-side include stream is built in server/cgi/ssi_context.h.

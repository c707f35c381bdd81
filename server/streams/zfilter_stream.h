// The compression filter stream: decides per response whether to gzip the
// body for the client.
#pragma once

struct LTHD;
struct HTRespHead;
struct HTRespStream;

HTRespStream* ZfilterStream_new(HTRespStream* target, LTHD* lthd);
// The stream's decision on a head, taken once per response: 1 compress, 0
// not.
int ZFILTER_decide(HTRespStream* stream, HTRespHead* head);

// The compression filter stream: decides per response whether to gzip the
// body for the client.
#pragma once

struct LTHD;
struct HTRespStream;

HTRespStream* ZfilterStream_new(HTRespStream* target, LTHD* lthd);

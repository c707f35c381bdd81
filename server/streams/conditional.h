// The conditional request streams: each records its condition's verdict on
// the response head and the accumulator answers 304 or 412 when the
// conditions say so.
#pragma once
#include <stdint.h>

struct LTHD;
struct HTList;
struct HTRespStream;

HTRespStream* IfModifiedSinceStream_new(int64_t time, HTRespStream* target, LTHD* lthd);
HTRespStream* IfUnmodifiedSinceStream_new(int64_t time, HTRespStream* target, LTHD* lthd);
HTRespStream* IfMatchStream_new(HTList* list, HTRespStream* target, LTHD* lthd);
HTRespStream* IfNoneMatchStream_new(HTList* list, HTRespStream* target, LTHD* lthd);

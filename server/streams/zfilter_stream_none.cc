// No compression stream yet: responses pass uncompressed.
#include "server/streams/zfilter_stream.h"

HTRespStream* ZfilterStream_new(HTRespStream* target, LTHD*) { return target; }

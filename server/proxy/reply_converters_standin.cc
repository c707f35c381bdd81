// The converters while the reply framing does not exist: the reply's
// content type is noted and the body goes to the sink as it is, with no
// header section and no counting or chunking stream in between.
#include "corvlib/lthd.h"
#include "server/proxy/reply_headers.h"

namespace {

HTRespStream* plainSink(HTToken type, HTRespStream* sink, LTHD* lthd) {
  if (lthd) lthd->HTContentType = type;
  return sink;
}

}  // namespace

HTRespStream* HTPresentConverter(HTRqstObj*, void*, HTToken type, void*, HTRespStream* sink,
                                 LTHD* lthd) {
  return plainSink(type, sink, lthd);
}

HTRespStream* HTAcceptHackConverter(HTRqstObj*, void*, HTToken type, void*, HTRespStream* sink,
                                    LTHD* lthd) {
  return plainSink(type, sink, lthd);
}

// The converters while the reply framing does not exist: the reply's
// content type is noted, the header section goes into the sink for a
// client with a protocol, and the body goes to the sink as it is. Without a
// known length the reply ends with the connection (no counting or chunking
// stream exists yet to frame it).
#include <string.h>

#include "corvlib/lthd.h"
#include "corvlib/request.h"
#include "corvlib/stream.h"
#include "server/proxy/reply_headers.h"
#include "server/proxy/session.h"

namespace {

HTRespStream* plainSink(HTRqstObj* request, HTToken type, HTRespStream* sink, LTHD* lthd, bool headers) {
  if (!lthd) return sink;
  lthd->HTContentType = type;
  if (lthd->HTOut.content_length < 0 && lthd->session) {
    if (lthd->session->keepAlive == HT_KA_PERSIST) HTConn_persistentDown();
    lthd->session->keepAlive = HT_KA_CLOSE;
  }
  if (headers && lthd->HTClientProtocolMajor >= 1) {
    char* section = HTReplyHeaders(lthd);
    if (section) HTOutput_write(section, static_cast<int>(strlen(section)), sink, request ? &request->bytesTotal : nullptr, lthd);
  }
  return sink;
}

}  // namespace

HTRespStream* HTPresentConverter(HTRqstObj* request, void*, HTToken type, void*, HTRespStream* sink,
                                 LTHD* lthd) {
  return plainSink(request, type, sink, lthd, true);
}

HTRespStream* HTAcceptHackConverter(HTRqstObj* request, void*, HTToken type, void*, HTRespStream* sink,
                                    LTHD* lthd) {
  return plainSink(request, type, sink, lthd, true);
}

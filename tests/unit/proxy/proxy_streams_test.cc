// The proxy's response streams in a chain: the message rule, and the
// questions of the streams above them that they pass down.
#include "server/proxy/cache_stream.h"
#include "server/streams/chunked.h"
#include "stream_fixture.h"

namespace {

class ProxyStreams : public StreamTest {};

TEST_F(ProxyStreams, MessagesFollowTheRule) {
  const MessageRow rows[] = {
      {"ProxyCache",
       [](HTRespStream* s, HTRqstObj* r, LTHD* l) {
         return ProxyCache_new(s, nullptr, 0, 0, 0, "http://h/", r, 0, 0, l);
       },
       3},
      {"HTTP_Proxy", [](HTRespStream* s, HTRqstObj* r, LTHD* l) { return HTTP_Proxy_new(s, "http://h/", r, 0, l); },
       -1},
  };
  for (const MessageRow& row : rows) expectMessageRule(row);
  // The compression question of the chunked-receive stream passes the relay
  // stream on its way down.
  reset();
  HTRespStream* chain = RChunk_new(HTTP_Proxy_new(sink, "http://h/", request, 0, t), request, 0, t);
  HTRespStream_putHeaders(chain, head("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"));
  EXPECT_TRUE(rec.got(HTMSG_COMPRESS_QUERY));
}

}  // namespace

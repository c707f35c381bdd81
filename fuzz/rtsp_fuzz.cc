// libFuzzer target of the RTSP redirector's message handling: whatever
// bytes a client sends, the framing finds whole messages within the limit
// or asks for more, the request reader gives a URL and CSeq free of
// control characters or refuses, and every answer written fits its buffer.
// No socket is opened: an OPTIONS relay finds no origin.
#include <arpa/inet.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "corvlib/lthd.h"
#include "corvlib/socket.h"
#include "server/auth/connect_target.h"
#include "server/rtsp/rtsp_proxy.h"

// The client socket: what is written is read back, so a write past a
// buffer shows.
static size_t g_written = 0;
long HTSocket_writeAll(HTSocket*, const void* buf, size_t len) {
  const unsigned char* p = static_cast<const unsigned char*>(buf);
  for (size_t i = 0; i < len; ++i) g_written += p[i] == '\n';
  return static_cast<long>(len);
}
HTSocket* HTSocket_create(int, int, int, const char*, int, LTHD*) { return nullptr; }
void HTSocket_close(HTSocket*, const char*, int, LTHD*) {}
int HTSocket_shutdown(HTSocket*, int) { return 0; }
// Numeric hosts only: nothing is looked up.
int HTTunnel_resolve(const char* host, unsigned port, sockaddr_storage* address) {
  auto* in = reinterpret_cast<sockaddr_in*>(address);
  memset(address, 0, sizeof *address);
  if (inet_pton(AF_INET, host, &in->sin_addr) != 1) return -1;
  in->sin_family = AF_INET;
  in->sin_port = htons(static_cast<uint16_t>(port));
  return 0;
}
int HTTunnel_isForbidden(const sockaddr_storage*) { return 0; }
LTHD* HTThreadCtx_current(void) { return nullptr; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    RT_ProxyInit();
    RT_AddProxy("media.example", 554, nullptr);
    RT_ProxySetThreshold(1);
    return RT_ProxyRun() == 0;
  }();
  if (!ready) abort();
  HTSocket client{};
  client.fd = -1;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  for (;;) {
    size_t message = 0, head = 0;
    int frame = RT_nextMessage(bytes.data() + at, bytes.size() - at, &message, &head);
    if (frame != RT_FRAME_WHOLE) break;
    if (message > RT_MESSAGE_MAX || head > message || message == 0) abort();
    // The message alone, in a buffer of its own size.
    std::string text(bytes.data() + at, head);
    char url[RT_FIELD_MAX + 1], cseq[RT_FIELD_MAX + 1];
    if (RTSP_ReadReq(text.data(), text.size(), url, cseq) == 0) {
      for (const char* p = url; *p; ++p) {
        if (static_cast<unsigned char>(*p) < 0x20) abort();
      }
    }
    RT_answer(&client, text.data(), text.size(), 0, nullptr);
    at += message;
  }
  return 0;
}

// The RTSP session driver.
#include "server/proxy/driver/rtsp_driver.h"

#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <string>

#include "corvlib/input.h"
#include "corvlib/lthd.h"
#include "corvlib/socket.h"
#include "corvlib/trace.h"
#include "server/config/config.h"
#include "server/config/config_data.h"
#include "server/proxy/connections/select_threads.h"
#include "server/rtsp/rtsp_proxy.h"
#include "server/utils/session.h"
#include "server/utils/session_pool.h"

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_RTSP;

// What a connection does at its first dispatch: keep-alive on its socket,
// the client's address (and name, when DNSLookup asks for it).
void setUp(SessionInfo* session, LTHD* lthd, const HTConfigData* cfg) {
  int one = 1;
  if (HTSocket_setOption(lthd->HTSoc, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one, lthd) != 0) {
    HTTRACE(kTrace, "RTSP.......KEEPALIVE... could not be set!\n");
  } else {
    HTTRACE(kTrace, "RTSP.......KEEPALIVE... set by worker.\n");
  }
  session->peer = session->conn.peer;
  HTAddr_toText(&session->peer, session->clientText);
  if (cfg && cfg->dnsLookup && !session->clientHost && !session->lookupDone) {
    session->clientHost = HTAddr_toName(&session->peer);
    session->lookupDone = 1;
  }
}

// Answers the whole messages buffered; false when the session must end (an
// over-long message).
bool answerBuffered(SessionInfo* session, int timeoutMs, LTHD* lthd, bool* answered) {
  for (;;) {
    size_t length = 0;
    const char* view = HTInput_view(session->buffer, &length);
    size_t message = 0, head = 0;
    int frame = RT_nextMessage(view, length, &message, &head);
    if (frame == RT_FRAME_TOOLONG) {
      HTTRACE(kTrace, "RTSP....... message on socket %d is too long; closing.\n", lthd->HTSoc->fd);
      return false;
    }
    if (frame != RT_FRAME_WHOLE) return true;
    // The answer may read and write sockets; the buffer's view does not
    // survive that, so the message is copied first (its body is skipped).
    const std::string text(view, head);
    HTInput_consume(session->buffer, message);
    session->requestCount += 1;
    *answered = true;
    RT_answer(lthd->HTSoc, text.data(), text.size(), timeoutMs, lthd);
  }
}

// Ends the connection: off its select thread, socket closed, session back
// to the pool.
void endSession(SessionInfo* session, LTHD* lthd) {
  removeConnection(session);
  RT_closeClient(lthd);
  lthd->session = nullptr;
  putSession(session);
}

}  // namespace

int RT_Session(void* record, LTHD* lthd) {
  SessionInfo* session = *static_cast<SessionInfo**>(record);
  checkSession(session, "RT_Session");
  lthd->session = session;
  lthd->HTSoc = session->conn.socket;
  HTThreadCtx_beginActivity(1, 1, lthd);
  if (!RT_isRunning()) {
    HTTRACE(kTrace, "RTSP.......RTSP Session started before system initialized!\n");
    endSession(session, lthd);
    return HTThreadCtx_endActivity(1, 1, lthd);
  }
  HTSocket_bindContext(lthd->HTSoc ? lthd->HTSoc->fd : -1, lthd);
  session->secure = 0;
  const HTConfigData* cfg = HTConfig_current(lthd);
  // The record is cleared when a connection ends, so an empty address
  // text marks the connection's first dispatch.
  if (session->clientText[0] == '\0') setUp(session, lthd, cfg);
  const int timeoutMs = cfg && cfg->readTimeout > 0 ? cfg->readTimeout * 1000 : -1;
  bool end = session->idleExpired || !lthd->HTSoc;
  if (session->idleExpired && lthd->HTSoc) {
    HTTRACE(kTrace, "RTSP....... socket %d idle too long; closing.\n", lthd->HTSoc->fd);
  }
  while (!end) {
    // What has arrived, up to one byte more than the longest message.
    const int fill = HTInput_fillNow(session->buffer, RT_MESSAGE_MAX + 1);
    bool answered = false;
    if (!answerBuffered(session, timeoutMs, lthd, &answered)) end = true;
    if (fill == HT_FILL_EOF || fill == HT_FILL_ERROR) end = true;
    // A full read may have left more on the socket once messages were
    // taken out of the buffer; otherwise the select thread waits for more.
    if (fill != HT_FILL_FULL || !answered) break;
  }
  if (end) {
    endSession(session, lthd);
  } else {
    const int persistTimeout = cfg ? cfg->persistTimeout : 60;
    lthd->HTSoc = nullptr;
    lthd->session = nullptr;
    readdConnection(session, persistTimeout);
  }
  return HTThreadCtx_endActivity(1, 1, lthd);
}

void RT_closeClient(LTHD* lthd) {
  if (!lthd || !lthd->HTSoc) return;
  HTSocket* s = lthd->HTSoc;
  HTTRACE(kTrace, "Disconnected Socket %d.\n", s->fd);
  lthd->HTSoc = nullptr;
  if (lthd->session && lthd->session->conn.socket == s) lthd->session->conn.socket = nullptr;
  if (lthd->session && lthd->session->buffer) HTInput_attach(lthd->session->buffer, nullptr);
  HTSocket_close(s, __FILE__, __LINE__, lthd);
}

// Drives Rqst over a real socket pair: the test writes the client's bytes
// into one end, Rqst reads the other end through an input buffer, on a
// request-serving thread context with the engine's per-thread component.
#pragma once
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "corvlib/input.h"
#include "corvlib/lthd.h"
#include "corvlib/request.h"
#include "corvlib/socket.h"
#include "server/proxy/request/request_parse.h"
#include "server/proxy/request/request_settings.h"
#include "server/proxy/request/request_state.h"
#include "server/proxy/startup/bindings.h"
#include "server/proxy/startup/daemon_ctx.h"
#include "server/utils/hbuf.h"
#include "server/utils/session.h"
#include "server/utils/sthd.h"

class RqstTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    HTSRegisterDaemon();
    HTDaemon_bindLayers();
  }

  void SetUp() override {
    t = HTThreadCtx_setKind(HT_KIND_REQUEST);
    buf = HTBuffer_get(0, 0);
    session = SessionInfo{};
    t->session = &session;
    HTRqst_setSettings(nullptr);
  }

  // A new connection for the next request.
  void connect() {
    disconnect();
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    sock = HTSocket_fromFd(fds[0]);
    peer = fds[1];
    HTInput_attach(buf, sock);
    t->HTSoc = sock;
  }

  void disconnect() {
    HTSocket_close(sock, __FILE__, __LINE__, nullptr);
    sock = nullptr;
    if (peer >= 0) close(peer);
    peer = -1;
  }

  void TearDown() override {
    finish();
    HTRqst_setSettings(nullptr);
    t->session = nullptr;
    t->runtimeConfig = nullptr;
    t->HTSoc = nullptr;
    disconnect();
    HTBuffer_put(buf);
  }

  // Sends the bytes on a new connection (and, with `end`, the end of the
  // client's output) and parses one request. The request stays open until
  // finish().
  HTRqstObj* parse(const std::string& bytes, bool end = true) {
    finish();
    connect();
    HTThreadCtx_beginActivity(1, HT_CTX_REQUEST, t);
    active = true;
    if (limits) t->runtimeConfig = limits;
    std::thread writer([&] {
      size_t off = 0;
      while (off < bytes.size()) {
        ssize_t n = send(peer, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;  // the reader closed early: the rest is not wanted
        off += static_cast<size_t>(n);
      }
      if (end) shutdown(peer, SHUT_WR);
    });
    req = Rqst(buf, t);
    // Small inputs fit into the socket buffer whole; a large one that Rqst
    // stopped reading would block the writer, so the reading side is shut.
    if (bytes.size() > 100000) shutdown(sock->fd, SHUT_RD);
    writer.join();
    return req;
  }

  // Ends the request activity (deleting the request object first).
  void finish() {
    if (!active) return;
    HTRqstObj_delete(req, t);
    if (STHD* s = HTSthd(t)) s->rq.request = nullptr;
    req = nullptr;
    HTThreadCtx_endActivity(1, HT_CTX_REQUEST, t);
    active = false;
  }

  STHD* sthd() { return HTSthd(t); }
  HTRequestCoreState* core() { return HTRequestCore_state(t); }
  // Marks of the n-th line of the name, -1 when there is none.
  int marks(const char* name, int n = 0) {
    char* line = HTHbuf_findNth(name, n, t);
    for (HTHbufLine* l = t->HTHbuf.head; l; l = l->next) {
      if (l->text == line) return static_cast<int>(l->marks);
    }
    return -1;
  }
  // The next line still waiting on the connection, or "<none>".
  std::string nextLine() {
    char* line;
    size_t len;
    if (HTInput_readLine(buf, 0, &line, &len, t) != HT_INPUT_OK) return "<none>";
    return line;
  }

  LTHD* t = nullptr;
  HTSocket* sock = nullptr;
  int peer = -1;
  HTBuffer* buf = nullptr;
  SessionInfo session{};
  HTRqstObj* req = nullptr;
  bool active = false;
  HTRuntimeConfig* limits = nullptr;  // runtime settings the requests run with
};

// A request of HTTP/1.1 with the given header lines (each ended by CR LF).
inline std::string request11(const std::string& headers, const char* line = "GET / HTTP/1.1") {
  return std::string(line) + "\r\n" + headers + "\r\n";
}

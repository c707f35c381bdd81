// Plug-in tests: configurations with API directives naming the test
// plug-ins (tests/support/plugins), loaded through the real configuration
// reader, bound through the real plug-in API library, and requests parsed
// by the real request parser from a socket pair whose other end the test
// reads as the client.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "corvlib/input.h"
#include "corvlib/list.h"
#include "corvlib/request.h"
#include "corvlib/socket.h"
#include "corvlib/stream.h"
#include "server/config/config_data.h"
#include "server/config/plugin_classes.h"
#include "server/proxy/request/request_parse.h"
#include "server/proxy/startup/plugin_library.h"
#include "server/proxy/status/status_pages.h"
#include "server/utils/api_steps.h"
#include "server/utils/session.h"
#include "server/utils/sthd.h"
#include "tests/unit/config/config_fixture.h"

namespace qeltest {

// Path of a test plug-in module.
inline std::string plugin(const std::string& name) { return std::string(QEL_TEST_PLUGIN_DIR) + "/" + name + ".so"; }

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The classes of a configuration, in list order.
inline std::vector<ApiClass*> classesOf(const HTConfigData* c) {
  std::vector<ApiClass*> out;
  for (HTList* cur = c ? c->apiClasses : nullptr; cur;) {
    auto* a = static_cast<ApiClass*>(HTList_nextObject(&cur));
    if (!a) break;
    out.push_back(a);
  }
  return out;
}

class PluginTest : public ConfigTest {
 protected:
  static void SetUpTestSuite() { HTStatus_registerPages(nullptr); }

  void SetUp() override {
    ConfigTest::SetUp();
    logPath = dir.path() + "/steps.log";
    buf = HTBuffer_get(0, 0);
  }

  void TearDown() override {
    finish();
    HTBuffer_put(buf);
    ConfigTest::TearDown();
  }

  // Loads a configuration text ("@PLUG@" stands for the plug-in folder,
  // "@LOG@" for the steps log), binds the library and the modules, and
  // makes it the thread's configuration. Error-log lines go to *errors.
  HTConfigData* loadPlugins(std::string text, std::string* errors = nullptr) {
    replace(text, "@PLUG@", QEL_TEST_PLUGIN_DIR);
    replace(text, "@LOG@", logPath);
    std::string lines;
    HTConfigData* c = loadText(text, &lines);
    lines += errorLines([&] {
      EXPECT_EQ(ApiLibraryLoad(lthd), 0);
      if (c) ApiModulesLoad(c, lthd);
    });
    releaseCurrentConfig(lthd);
    setCurrentConfig(lthd);
    if (errors) *errors = lines;
    return c;
  }

  // Parses one request (given without its final empty line) on a new
  // connection and keeps it open as the request in progress.
  HTRqstObj* request(const std::string& head) {
    finish();
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    sock = HTSocket_fromFd(fds[0]);
    peer = fds[1];
    HTInput_attach(buf, sock);
    session = SessionInfo{};
    session.keepAlive = HT_KA_PERSIST;
    session.buffer = buf;
    lthd->session = &session;
    lthd->HTSoc = sock;
    HTThreadCtx_beginActivity(1, HT_CTX_REQUEST, lthd);
    active = true;
    std::string bytes = head + "\r\n";
    EXPECT_EQ(send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    req = Rqst(buf, lthd);
    if (req) {
      req->buffer = buf;
      req->head = HTRespStream_forSocket(sock, lthd);
      lthd->HTReqBodyRemaining = req->bodyLength;
      HTSthd(lthd)->rq.request = req;
    }
    strcpy(lthd->HTLocalAddr, "127.0.0.1");
    return req;
  }

  // Everything the engine has written to the client so far.
  std::string reply() {
    if (req && req->head) HTRespStream_free(req->head);
    std::string out;
    char chunk[4096];
    for (;;) {
      pollfd p{peer, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) break;
      ssize_t n = recv(peer, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n <= 0) break;
      out.append(chunk, static_cast<size_t>(n));
    }
    return out;
  }

  void finish() {
    if (!active) return;
    HTRqstObj_delete(req, lthd);
    if (STHD* s = HTSthd(lthd)) s->rq.request = nullptr;
    req = nullptr;
    HTThreadCtx_endActivity(1, HT_CTX_REQUEST, lthd);
    active = false;
    lthd->session = nullptr;
    lthd->HTSoc = nullptr;
    HTSocket_close(sock, __FILE__, __LINE__, nullptr);
    sock = nullptr;
    close(peer);
    peer = -1;
    // The end of the request released the thread's configuration.
    setCurrentConfig(lthd);
  }

  // Runs a step of the request in progress with its step code.
  int step(const char* name, int code) {
    HTSthd(lthd)->rq.step = code;
    return ApiClassExecute(name, lthd);
  }

  std::string stepsLog() { return slurp(logPath); }

  static void replace(std::string& s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
      s.replace(at, from.size(), to);
    }
  }

  std::string logPath;
  HTBuffer* buf = nullptr;
  HTSocket* sock = nullptr;
  int peer = -1;
  SessionInfo session{};
  HTRqstObj* req = nullptr;
  bool active = false;
};

}  // namespace qeltest

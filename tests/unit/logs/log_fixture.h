// Shared pieces of the logging tests: a configuration loaded from directive
// text with the log files in a temporary directory, a clock the test sets,
// and finished requests made by hand on the test thread.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvlib/httime.h"
#include "corvlib/lthd.h"
#include "corvlib/request.h"
#include "corvlib/token.h"
#include "server/config/postload.h"
#include "server/utils/credentials.h"
#include "server/utils/log.h"
#include "server/utils/log_files.h"
#include "server/utils/log_queue.h"
#include "server/utils/log_record.h"
#include "server/utils/session.h"
#include "server/utils/sthd.h"
#include "tests/unit/config/config_fixture.h"

namespace logtest {

// 20 December 2026, 12:10:58 UTC.
constexpr int64_t kNoon = 1797768658;

inline std::atomic<int64_t> g_clock{kNoon};
inline int64_t testClock(int32_t* microseconds) {
  if (microseconds) *microseconds = 0;
  return g_clock.load();
}

inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline std::vector<std::string> linesOf(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(readFile(path));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

inline std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// What a finished request leaves in the thread's record.
struct Finished {
  const char* line = "GET /index.html HTTP/1.1";
  int method = HT_METHOD_GET;
  int status = 200;
  int64_t length = 1234;     // HTOut content length
  int64_t bodySent = 0;      // bytes written to the client
  int64_t bodyReceived = 0;  // request body bytes
  const char* client = "10.1.2.3";
  const char* clientHost = nullptr;
  const char* agent = nullptr;
  const char* referer = nullptr;
  const char* cookie = nullptr;
  const char* vhost = nullptr;
  const char* hostPort = nullptr;
  const char* path = "/index.html";
  const char* contentType = nullptr;
  const char* user = nullptr;
  const char* ident = nullptr;
  int proxied = 0;
  int cacheHit = 0;
  int secure = 0;
};

class LogTest : public qeltest::ConfigTest {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    g_clock.store(kNoon);
    HTTime_setClock(testClock);
    ConfigTest::SetUp();
    HTLog_init(nullptr);
    HTLog_setPassInterval(20);
  }
  void TearDown() override {
    stopWriter();
    HTLog_shutdown(lthd);
    HTTime_setClock(nullptr);
    ConfigTest::TearDown();
  }

  // The log writer on a thread of its own, running once it takes records.
  void startWriter() {
    writer_ = std::thread(HTLog_thread, nullptr);
    while (!HTLog_writerRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The stop: everything queued is written and the files are closed.
  void stopWriter() {
    if (!writer_.joinable()) return;
    HTLog_shutdown(lthd);
    writer_.join();
  }
  // Every record queued so far is in its file.
  void sync() { ASSERT_EQ(HTLog_flushQueue(lthd, 10000), 1); }

  // Loads the directives ("@DIR@" stands for the test directory), takes the
  // configuration up and opens the logs.
  HTConfigData* configure(std::string text) {
    for (size_t at; (at = text.find("@DIR@")) != std::string::npos;) text.replace(at, 5, dir.path());
    HTConfigData* c = loadText(text);
    setCurrentConfig(lthd);
    HTConfig_startNewDay(lthd);
    return c;
  }

  std::string path(const std::string& name) const { return dir.path() + "/" + name; }

  // Logs one finished request on the test thread.
  void finish(const Finished& f, LTHD* t = nullptr) {
    if (!t) t = lthd;
    HTThreadCtx_beginActivity(1, HT_CTX_REQUEST, t);
    SessionInfo session{};
    t->session = &session;
    if (f.clientHost) session.clientHost = strdup(f.clientHost);
    snprintf(t->HTClientAddr, sizeof t->HTClientAddr, "%s", f.client ? f.client : "");
    std::string line = f.line ? f.line : "";
    t->HTReqLine = f.line ? line.data() : nullptr;
    t->HTOut.status = f.status;
    t->HTOut.content_length = f.length;
    t->HTUserAgent = const_cast<char*>(f.agent);
    t->HTReferer = const_cast<char*>(f.referer);
    t->HTCookie = const_cast<char*>(f.cookie);
    t->HTReqHost = const_cast<char*>(f.vhost);
    t->HTReqArgPath = const_cast<char*>(f.path);
    t->HTRemoteIdent = const_cast<char*>(f.ident);
    t->HTProxyAccess = f.proxied;
    t->HTCacheHit = f.cacheHit;
    t->HTContentType = f.contentType ? HTToken_for(f.contentType) : nullptr;
    HTRqstObj request;
    request.method = f.method;
    t->HTClientBytesSent = f.bodySent;
    request.bodyLength = f.bodyReceived;
    request.hostPort = const_cast<char*>(f.hostPort);
    request.secure = f.secure;
    if (f.user) {
      auto* cred = static_cast<HTAuthCredentials*>(calloc(1, sizeof(HTAuthCredentials)));
      cred->decoded = strdup(f.user);
      cred->user = cred->decoded;
      HTSthd(t)->rq.credentials = cred;
    }
    HTLogRecord(&request, t, g_clock.load() - 2);
    HTThreadCtx_endActivity(1, HT_CTX_REQUEST, t);
    t->session = nullptr;
    t->HTClientAddr[0] = '\0';
    free(session.clientHost);
  }

  std::thread writer_;
};

}  // namespace logtest

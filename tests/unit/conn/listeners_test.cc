// Listeners end to end over loopback TCP: bind retries, accept -> session ->
// select thread -> worker -> re-add -> remove, out of sessions, the
// administration port, and the health monitor shedding queued connections.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "conn_test_util.h"
#include "corvlib/input.h"
#include "corvlib/lthd.h"
#include "corvlib/socket.h"
#include "corvlib/threadlib.h"
#include "corvlib/workpool.h"
#include "server/proxy/connections/health_monitor.h"
#include "server/proxy/connections/listeners.h"
#include "server/proxy/connections/select_threads.h"
#include "server/utils/session.h"
#include "server/utils/session_pool.h"

namespace {

std::atomic<int> g_expiredSeen{0};
std::atomic<int> g_adminKindSeen{-1};
std::atomic<int> g_adminHadEntry{-1};
std::mutex g_blockLock;
std::condition_variable g_blockCond;
bool g_blocking = false;  // a "block" request is being served
bool g_release = false;
std::atomic<int> g_blockedCount{0};  // "block" requests being served

void finish(SessionInfo* s, LTHD* lthd) {
  if (s->conn.kind != HT_LISTENER_ADMIN) {
    EXPECT_EQ(removeConnection(s), 0);
  }
  HTSocket_close(s->conn.socket, __FILE__, __LINE__, lthd);
  s->conn.socket = nullptr;
  putSession(s);
}

void reply(SessionInfo* s, const std::string& text) { HTSocket_writeAll(s->conn.socket, text.data(), text.size()); }

// The request driver of these tests: one line per request. "quit" ends the
// connection, "block" holds the worker until the test releases it; any
// other line is echoed and the connection goes back to its select thread.
int lineSession(void* record, LTHD* lthd) {
  SessionInfo* s = static_cast<HTSessionRecord*>(record)->session;
  if (s->idleExpired) {
    g_expiredSeen++;
    finish(s, lthd);
    return 0;
  }
  HTThreadCtx_beginActivity(1, 2, lthd);
  char* line = nullptr;
  size_t len = 0;
  int rc = HTInput_readLine(s->buffer, 0, &line, &len, lthd);
  std::string text = rc == HT_INPUT_OK ? std::string(line, len) : std::string();
  HTThreadCtx_endActivity(1, 2, lthd);
  if (rc != HT_INPUT_OK) {
    finish(s, lthd);
    return 0;
  }
  if (text == "block") {
    std::unique_lock<std::mutex> g(g_blockLock);
    g_blocking = true;
    ++g_blockedCount;
    g_blockCond.notify_all();
    g_blockCond.wait(g, [] { return g_release; });
    --g_blockedCount;
  }
  if (s->conn.kind == HT_LISTENER_ADMIN) {
    g_adminKindSeen = HTThreadCtx_kind(lthd);
    g_adminHadEntry = s->connEntry != nullptr;
    reply(s, "admin " + text + "\n");
    finish(s, lthd);
    return 0;
  }
  if (text == "quit") {
    reply(s, "bye\n");
    finish(s, lthd);
    return 0;
  }
  reply(s, "echo " + text + "\n");
  EXPECT_EQ(readdConnection(s, HTConn_settings()->persistTimeout), 0);
  return 0;
}

const HTSessionDriver kLineDriver = {.serve = lineSession, .closeSocket = nullptr};

int inUse() {
  int st[4];
  getSessionStats(st);
  return st[0];
}

bool waitUntil(const std::function<bool()>& done, int ms) {
  for (int i = 0; i < ms / 10; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// One reply line (with its end), or what came before the peer closed.
std::string readLine(int fd) {
  std::string got;
  char c;
  while (got.empty() || got.back() != '\n') {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1 || recv(fd, &c, 1, 0) != 1) return got + "<closed>";
    got.push_back(c);
  }
  return got;
}

std::string ask(int fd, const std::string& line) {
  conntest::sendText(fd, line + "\n");
  return readLine(fd);
}

// A free loopback port (closed again at once).
int freePort() {
  conntest::Listener l;
  return l.port;
}

class Listeners : public ::testing::Test {
 protected:
  void SetUp() override {
    HTConnSettings* cfg = HTConn_settings();
    *cfg = HTConnSettings{};
    cfg->bindState = 1;
    snprintf(cfg->hostName, sizeof cfg->hostName, "127.0.0.1");
    HTDaemon_forgetBindAddress();
    HTDaemon_setBindRetry(HT_BIND_ATTEMPTS, 20);
    HTDaemon_setDriver(HT_LISTENER_PLAIN, &kLineDriver);
    HTDaemon_setDriver(HT_LISTENER_ADMIN, &kLineDriver);
    std::lock_guard<std::mutex> g(g_blockLock);
    g_blocking = g_release = false;
  }
  // Closed connections come back through their select thread and the
  // driver, which returns their sessions.
  void TearDown() override {
    {
      // A test that failed half-way leaves no worker held.
      std::lock_guard<std::mutex> g(g_blockLock);
      g_release = true;
      g_blockCond.notify_all();
    }
    EXPECT_TRUE(waitUntil([] { return inUse() == 0; }, 10000));
  }
  // Makes the main listener on a free port and starts two accept threads.
  int startMain(int sessions) {
    EXPECT_EQ(initSessionPool(sessions), 0);
    static bool poolStarted = false;
    if (!poolStarted) {
      EXPECT_EQ(HTWorkPool_create(4, 5), 0);
    }
    poolStarted = true;
    HTConn_settings()->ports[0] = {0, 2};
    int port = -1;
    EXPECT_EQ(HTDaemon_listenMain(&port, nullptr), 0);
    HTSocket* s = HTDaemon_listenSockets()->main;
    port = ntohs(s->local.sin_port);
    HTListener* l = HTListener_new(s, port, 2);
    EXPECT_EQ(HTListener_start(l, sloop), 0);
    return port;
  }
};

TEST_F(Listeners, BindRetriesWhileThePortIsInUse) {
  conntest::Listener holder;  // another program holds the port
  HTConn_settings()->ports[0] = {holder.port, 1};
  HTDaemon_setBindRetry(4, 20);
  int port = 0;
  testing::internal::CaptureStderr();
  int rc = HTDaemon_listenMain(&port, nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, -EADDRINUSE);
  EXPECT_EQ(port, holder.port);
  const std::string line = "BIND........ Master socket in use, will retry for up to 5 minutes.\n";
  size_t at = err.find(line);
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find(line, at + 1), std::string::npos) << "printed more than once";

  // Freed while the listener waits: the bind goes through.
  HTDaemon_setBindRetry(200, 20);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    close(holder.fd);
    holder.fd = -1;
  });
  testing::internal::CaptureStderr();
  rc = HTDaemon_listenMain(&port, nullptr);
  err = testing::internal::GetCapturedStderr();
  release.join();
  EXPECT_EQ(rc, 0);
  EXPECT_NE(err.find(line), std::string::npos);
  EXPECT_EQ(ntohs(HTDaemon_listenSockets()->main->local.sin_port), port);

  // An additional port in use says "Listen socket in use".
  conntest::Listener other;
  HTConn_settings()->ports[0] = {0, 1};
  HTConn_settings()->ports[1] = {other.port, 1};
  HTConn_settings()->portCount = 2;
  HTDaemon_setBindRetry(2, 10);
  testing::internal::CaptureStderr();
  rc = HTDaemon_listenMain(&port, nullptr);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, -EADDRINUSE);
  EXPECT_EQ(port, other.port);
  EXPECT_NE(err.find("BIND........ Listen socket in use, will retry for up to 5 minutes.\n"), std::string::npos);
}

TEST_F(Listeners, ListenerFailuresReturnNegativeResults) {
  // Port above the range.
  HTConn_settings()->ports[0] = {70000, 1};
  int port = 0;
  EXPECT_EQ(HTDaemon_listenMain(&port, nullptr), -4);
  EXPECT_EQ(port, 70000);

  // BindSpecific with a name that does not resolve: the first listener fails.
  snprintf(HTConn_settings()->hostName, HT_HOST_NAME_MAX, "no-such-host.invalid");
  HTConn_settings()->ports[0] = {0, 1};
  HTDaemon_forgetBindAddress();
  EXPECT_LT(HTDaemon_listenMain(&port, nullptr), 0);

  // Listeners that are not configured make nothing and succeed.
  HTConn_settings()->sslEnable = 1;  // but TLS is not available
  EXPECT_EQ(HTDaemon_listenSecure(&port, nullptr), 0);
  EXPECT_EQ(HTDaemon_listenSecure(&port, nullptr), 0);
  EXPECT_EQ(HTDaemon_listenSockets()->secure, nullptr);
  EXPECT_EQ(HTDaemon_listenForwardSecure(&port, nullptr), 0);
  EXPECT_EQ(HTDaemon_listenRca(&port, nullptr), 0);
}

TEST_F(Listeners, AcceptSelectDispatchReaddAndRemove) {
  HTConn_settings()->clientReadTimeout = 60;
  int port = startMain(50);
  int fd = conntest::connectTo(port);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ask(fd, "hello"), "echo hello\n");
  EXPECT_EQ(ask(fd, "again"), "echo again\n");  // parked and woken again
  EXPECT_EQ(inUse(), 1);
  EXPECT_EQ(ask(fd, "quit"), "bye\n");
  EXPECT_TRUE(conntest::closedWithin(fd, 5000));
  close(fd);
  EXPECT_TRUE(waitUntil([] { return inUse() == 0; }, 5000));

  // A connection that sends nothing is dispatched as expired and closed.
  HTConn_settings()->clientReadTimeout = 1;
  int before = g_expiredSeen.load();
  int idle = conntest::connectTo(port);
  EXPECT_TRUE(conntest::closedWithin(idle, 10000));
  EXPECT_EQ(g_expiredSeen.load(), before + 1);
  close(idle);
  EXPECT_TRUE(waitUntil([] { return inUse() == 0; }, 5000));
}

// A full session pool gives up a waiting connection for the new one: the
// longest-idle parked one first, even when a connection waiting for its
// head is older; then the one waiting longest for its head (nothing sent,
// or part of a head). Only when every connection is being served is the new
// one closed at once.
TEST_F(Listeners, AFullPoolGivesUpTheIdlestWaitingConnection) {
  HTConn_settings()->clientReadTimeout = 60;
  HTConn_settings()->persistTimeout = 60;
  int port = startMain(3);
  const long evicted = HTSession_evictedCount();
  int silent = conntest::connectTo(port);  // waits for its head, the oldest
  ASSERT_TRUE(waitUntil([] { return inUse() == 1; }, 5000));
  int a = conntest::connectTo(port);
  EXPECT_EQ(ask(a, "hello"), "echo hello\n");  // parked
  int b = conntest::connectTo(port);
  EXPECT_EQ(ask(b, "hello"), "echo hello\n");  // parked after a
  int c = conntest::connectTo(port);
  EXPECT_EQ(ask(c, "hi"), "echo hi\n");
  EXPECT_TRUE(conntest::closedWithin(a, 5000)) << "the longest-idle parked connection goes first";
  EXPECT_EQ(ask(b, "again"), "echo again\n");
  EXPECT_FALSE(conntest::closedWithin(silent, 100));

  // b and c parked, silent still waiting: both parked ones go before it.
  int d = conntest::connectTo(port);
  EXPECT_EQ(ask(d, "x"), "echo x\n");
  int e = conntest::connectTo(port);
  EXPECT_EQ(ask(e, "y"), "echo y\n");
  EXPECT_TRUE(conntest::closedWithin(c, 5000));
  EXPECT_TRUE(conntest::closedWithin(b, 5000));
  EXPECT_FALSE(conntest::closedWithin(silent, 100));

  // With d and e in service, the one waiting for its head is given up; one
  // that has sent part of a head is given up the same way. With every
  // connection in service, a new one is closed unanswered.
  conntest::sendText(d, "block\n");
  conntest::sendText(e, "block\n");
  ASSERT_TRUE(waitUntil([] { return g_blockedCount == 2; }, 5000));
  int f = conntest::connectTo(port);
  conntest::sendText(f, "hal");
  EXPECT_TRUE(conntest::closedWithin(silent, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // f's part of a head is read
  int g = conntest::connectTo(port);
  EXPECT_TRUE(conntest::closedWithin(f, 5000));
  conntest::sendText(g, "block\n");
  ASSERT_TRUE(waitUntil([] { return g_blockedCount == 3; }, 5000));
  int late = conntest::connectTo(port);
  ASSERT_GE(late, 0);
  EXPECT_TRUE(conntest::closedWithin(late, 5000));
  EXPECT_EQ(HTSession_evictedCount() - evicted, 5);
  {
    std::lock_guard<std::mutex> lk(g_blockLock);
    g_release = true;
    g_blockCond.notify_all();
  }
  for (int fd : {d, e, g}) {
    EXPECT_EQ(readLine(fd), "echo block\n");
    EXPECT_EQ(ask(fd, "quit"), "bye\n");
  }
  for (int fd : {silent, a, b, c, d, e, f, g, late}) close(fd);
}

TEST_F(Listeners, ConnectionsOfAKindWithoutADriverAreClosedUnserved) {
  HTConn_settings()->clientReadTimeout = 60;
  int port = startMain(4);
  HTDaemon_setDriver(HT_LISTENER_PLAIN, nullptr);
  int fd = conntest::connectTo(port);
  ASSERT_GE(fd, 0);
  conntest::sendText(fd, "hello\n");
  EXPECT_EQ(readLine(fd), "<closed>");
  close(fd);
  EXPECT_TRUE(waitUntil([] { return inUse() == 0; }, 5000));

  // With its driver set again the kind is served.
  HTDaemon_setDriver(HT_LISTENER_PLAIN, &kLineDriver);
  fd = conntest::connectTo(port);
  EXPECT_EQ(ask(fd, "hello"), "echo hello\n");
  EXPECT_EQ(ask(fd, "quit"), "bye\n");
  close(fd);
}

TEST_F(Listeners, AdministrationConnectionsAreServedInTheirLoop) {
  ASSERT_EQ(initSessionPool(4), 0);
  const int port = freePort();
  HTConn_settings()->adminPort = port;
  std::thread(HTDaemon_adminListener, nullptr).detach();
  int fd = -1;
  ASSERT_TRUE(waitUntil([&] { return (fd = conntest::connectTo(port)) >= 0; }, 5000));
  EXPECT_EQ(ask(fd, "status"), "admin status\n");
  EXPECT_TRUE(conntest::closedWithin(fd, 5000));
  close(fd);
  EXPECT_EQ(g_adminKindSeen.load(), HT_KIND_REQUEST);
  EXPECT_EQ(g_adminHadEntry.load(), 0);  // never passed through the select threads
}

TEST_F(Listeners, AdministrationPortThatCannotBeBoundEndsTheProcess) {
  conntest::Listener holder;
  HTConn_settings()->adminPort = holder.port;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(HTDaemon_adminListener(nullptr), testing::ExitedWithCode(255), "Failed to bind and listen on port");
}

TEST_F(Listeners, HealthMonitorShedsQueuedConnectionsThroughTheHook) {
  HTConn_settings()->clientReadTimeout = 60;
  const int port = startMain(100);
  HTConn_init();
  // Every worker busy, then 25 connections queued behind them.
  std::vector<int> blockers;
  for (int i = 0; i < 4; ++i) {
    blockers.push_back(conntest::connectTo(port));
    conntest::sendText(blockers.back(), "block\n");
  }
  ASSERT_TRUE(waitUntil([] { return HTWorkPool_queueLength(0) == 0 && inUse() == 4; }, 5000));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<int> queued;
  for (int i = 0; i < 25; ++i) {
    queued.push_back(conntest::connectTo(port));
    conntest::sendText(queued.back(), "hello\n");
  }
  ASSERT_TRUE(waitUntil([] { return HTWorkPool_queueLength(0) == 25; }, 5000));

  HTHealthSettings settings{0, 1, 20, 3600000};
  HTHealthState st;
  HTHealth_begin(&st, &settings);
  const long discarded = HTSession_discardCount();
  EXPECT_EQ(HTHealth_check(&st, nullptr), HT_HEALTH_FIRST_SLEEP_MS);
  // 25 over a limit of 20 loses 25 / 10 + 1 = 3, each closed and returned.
  EXPECT_EQ(HTWorkPool_queueLength(0), 22);
  EXPECT_EQ(HTSession_discardCount() - discarded, 3);
  EXPECT_EQ(HTDaemon_acceptSlowly(), 1);
  EXPECT_EQ(inUse(), 4 + 22);
  int closed = 0;
  for (int fd : queued) closed += conntest::closedWithin(fd, 100) ? 1 : 0;
  EXPECT_EQ(closed, 3);

  // Exactly at the limit is not over it; the flag clears, and the sleep
  // grows from 250 ms up to the interval.
  st.settings.queueLimit = 22;
  EXPECT_EQ(HTHealth_check(&st, nullptr), 500);
  EXPECT_EQ(HTDaemon_acceptSlowly(), 0);
  EXPECT_EQ(HTWorkPool_queueLength(0), 22);
  EXPECT_EQ(HTHealth_check(&st, nullptr), 1000);
  EXPECT_EQ(HTHealth_check(&st, nullptr), 1000);

  // The oldest item waiting longer than the lifetime limit asks for a
  // selective shutdown, and the sleep goes back to 250 ms.
  st.settings.lifetimeLimit = 1;
  EXPECT_EQ(HTHealth_check(&st, nullptr), HT_HEALTH_FIRST_SLEEP_MS);
  EXPECT_EQ(HTDaemon_takeSelectiveShutdown(), 1);
  EXPECT_EQ(HTDaemon_takeSelectiveShutdown(), 0);

  // Released: every connection that was not shed is served.
  {
    std::lock_guard<std::mutex> g(g_blockLock);
    g_release = true;
    g_blockCond.notify_all();
  }
  int served = 0;
  for (int fd : queued) served += readLine(fd) == "echo hello\n" ? 1 : 0;
  EXPECT_EQ(served, 22);
  for (int fd : blockers) EXPECT_EQ(readLine(fd), "echo block\n");
  for (int fd : queued) close(fd);
  for (int fd : blockers) close(fd);
}

// The worker pool is stopped before the process exits, so that no pool
// thread still waits on it while its statics are destroyed.
class StopPool : public ::testing::Environment {
 public:
  void TearDown() override { HTWorkPool_stop(1, 2000); }
};
const auto* const g_stopPool = ::testing::AddGlobalTestEnvironment(new StopPool);

TEST(HealthSettings, OutOfRangeValuesAreCorrected) {
  HTHealthSettings bad{1, 0, 0, 0};
  HTHealthState st;
  HTHealth_begin(&st, &bad);
  EXPECT_EQ(st.settings.interval, 30);
  EXPECT_EQ(st.intervalMs, 30000);
  EXPECT_EQ(st.settings.queueLimit, 16384);
  EXPECT_EQ(st.settings.lifetimeLimit, 3600);
  HTHealthSettings big{0, 3601, 5, 7};
  HTHealth_begin(&st, &big);
  EXPECT_EQ(st.settings.interval, 30);
  EXPECT_EQ(st.settings.queueLimit, 5);
}

}  // namespace

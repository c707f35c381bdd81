// Select threads over real loopback TCP connections: dispatch on data and
// on idle expiry, the load shift, wake-up bytes, many idle connections and
// descriptors reused after a close.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "conn_test_util.h"
#include "server/proxy/connections/select_threads.h"
#include "server/utils/session.h"
#include "server/utils/session_pool.h"

namespace {

using conntest::Listener;
using conntest::Pair;
using conntest::Recorder;

Recorder* g_rec = nullptr;

int record(SessionInfo* s, int expired) {
  g_rec->add(s, expired);
  return 0;
}

class SelectThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(initSessionPool(1000), 0);
    g_rec = &rec;
    commInit();
  }
  void TearDown() override {
    for (auto& [s, p] : conns) {
      removeConnection(s);
      close(p.client);
      close(p.server);
      putSession(s);
    }
  }
  // A new connection watched by the select threads under a fresh session.
  SessionInfo* watch(int timeout, Pair* out = nullptr) {
    Pair p = conntest::makePair(listener);
    SessionInfo* s = getSession();
    EXPECT_NE(s, nullptr);
    EXPECT_EQ(addConnection(p.server, record, s, timeout), 0);
    conns.emplace_back(s, p);
    if (out) *out = p;
    return s;
  }
  Listener listener;
  Recorder rec;
  std::vector<std::pair<SessionInfo*, Pair>> conns;
};

TEST(SelectThreadCount, RaisedToTenAndCappedAt256) {
  struct Case {
    int connThreads, threads;
  };
  for (Case c : {Case{5, 10}, Case{0, 10}, Case{-3, 10}, Case{10, 10}, Case{64, 64}, Case{300, 256}}) {
    EXPECT_EQ(HTSelect_threadCountFor(c.connThreads), c.threads) << c.connThreads;
  }
  // Default settings: 10 threads, descriptor 23 belongs to thread 3.
  commInit();
  EXPECT_EQ(HTSelect_threadCount(), 10);
  EXPECT_EQ(23 % HTSelect_threadCount(), 3);
}

TEST_F(SelectThreads, DataDispatchesThenReaddAndRemoveFollowTheSession) {
  Pair p;
  SessionInfo* s = watch(60, &p);
  EXPECT_EQ(rec.waitFor(s, 300), -1);  // nothing yet
  conntest::sendText(p.client, "GET / HTTP/1.0\r\n\r\n");
  ASSERT_EQ(rec.waitFor(s, 5000), 0);

  // In service: not dispatched again until it is re-added, however much
  // data arrives.
  conntest::sendText(p.client, "more");
  EXPECT_EQ(rec.waitFor(s, 300), -1);
  char buf[64];
  ASSERT_GT(recv(p.server, buf, sizeof buf, 0), 0);  // the worker reads

  ASSERT_EQ(readdConnection(s, 60), 0);
  EXPECT_EQ(readdConnection(s, 60), -1);  // already watched, not in service
  conntest::sendText(p.client, "again");
  ASSERT_EQ(rec.waitFor(s, 5000), 0);

  EXPECT_EQ(removeConnection(s), 0);
  EXPECT_EQ(removeConnection(s), -1);
  EXPECT_EQ(readdConnection(s, 60), -1);

  SessionInfo* never = getSession();
  EXPECT_EQ(removeConnection(never), -1);
  EXPECT_EQ(readdConnection(never, 5), -1);
  EXPECT_EQ(removeConnection(nullptr), -1);
  putSession(never);
}

// A session given back to the pool while its connection is still watched:
// the entry would dispatch a record that now serves another connection, and
// a worker that re-adds a returned session works on a free record. Both end
// the process, naming the record and the check that found it.
TEST_F(SelectThreads, ASessionReturnedWhileWatchedEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Pair p = conntest::makePair(listener);
        SessionInfo* s = getSession();
        addConnection(p.server, record, s, 60);
        putSession(s);
        conntest::sendText(p.client, "GET / HTTP/1.0\r\n\r\n");
        std::this_thread::sleep_for(std::chrono::seconds(10));
      },
      "Fatal: bad mark of HTConnEntry at 0x[0-9a-f]+: its session names another entry \\(in selectOnce\\)");
  EXPECT_DEATH(
      {
        SessionInfo* s = getSession();
        putSession(s);
        readdConnection(s, 60);
      },
      "bad mark of SessionInfo .*: used after its return to the pool \\(in readdConnection\\)");
}

TEST_F(SelectThreads, IdleConnectionExpiresWithExpiredOne) {
  SessionInfo* s = watch(1);
  EXPECT_EQ(rec.waitFor(s, 10000), 1);
  // A peer that closes is dispatched as readable (the worker sees the end).
  Pair p;
  SessionInfo* t = watch(60, &p);
  shutdown(p.client, SHUT_WR);
  EXPECT_EQ(rec.waitFor(t, 5000), 0);
}

// The idle time-out shrinks as the pool fills: halved when more than half
// of the records are in use, divided by 8 when fewer than a quarter are
// free. Each connection must expire well before its unshifted time-out.
TEST_F(SelectThreads, IdleTimeoutsShrinkAsThePoolFills) {
  struct Case {
    int inUse;    // of 8 records, counting the connection's own
    int timeout;  // seconds
    int shifted;  // the time-out after the shift
  };
  for (Case c : {Case{5, 8, 4}, Case{7, 16, 2}}) {
    SCOPED_TRACE(c.inUse);
    TearDown();
    conns.clear();
    ASSERT_EQ(initSessionPool(8), 0);
    std::vector<SessionInfo*> held;
    for (int i = 0; i < c.inUse - 1; ++i) held.push_back(getSession());
    auto start = std::chrono::steady_clock::now();
    SessionInfo* s = watch(c.timeout);
    // Dispatched as expired before the unshifted time-out has passed.
    EXPECT_EQ(rec.waitFor(s, (c.timeout - 1) * 1000), 1);
    auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(took.count() + 1, c.shifted);
    TearDown();
    conns.clear();
    for (SessionInfo* h : held) putSession(h);
  }
}

TEST_F(SelectThreads, ABurstOfAdditionsSendsOneWakeUpBytePerPass) {
  const int n = HTSelect_threadCount();
  ASSERT_TRUE(conntest::raiseFileLimit(4096)) << "cannot raise RLIMIT_NOFILE";
  // Connections whose descriptors all fall on one thread: each server end
  // is moved to a descriptor of that residue.
  const int thread = 3;
  std::vector<Pair> mine;
  for (int i = 0; i < 41; ++i) {
    Pair p = conntest::makePair(listener);
    int target = 2000 + thread + i * n;
    ASSERT_EQ(dup3(p.server, target, O_CLOEXEC), target);
    close(p.server);
    p.server = target;
    mine.push_back(p);
  }
  std::vector<SessionInfo*> sessions;
  for (size_t i = 0; i < mine.size(); ++i) sessions.push_back(getSession());

  // One connection with a long time-out: the thread blocks in poll.
  ASSERT_EQ(addConnection(mine[0].server, record, sessions[0], 100), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  HTSelectStats before{};
  ASSERT_EQ(HTSelect_stats(thread, &before), 0);

  for (size_t i = 1; i < mine.size(); ++i) {
    ASSERT_EQ(addConnection(mine[i].server, record, sessions[i], 100), 0);
  }
  HTSelectStats after{};
  ASSERT_EQ(HTSelect_stats(thread, &after), 0);
  // The blocked thread was woken, and never by more than one outstanding
  // byte: each byte after the first needs a pass that read the one before.
  EXPECT_GE(after.wakeSent - before.wakeSent, 1);
  EXPECT_LE(after.wakeSent - before.wakeSent, after.passes - before.passes + 1);
  EXPECT_EQ(after.watched - before.watched, 40);

  // Every byte sent is read back, exactly.
  for (int i = 0; i < 100; ++i) {
    HTSelect_stats(thread, &after);
    if (after.wakeRead == after.wakeSent) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(after.wakeRead, after.wakeSent);

  // Data on the last one added still reaches it.
  conntest::sendText(mine.back().client, "x");
  EXPECT_EQ(rec.waitFor(sessions.back(), 5000), 0);
  for (size_t i = 0; i < mine.size(); ++i) {
    EXPECT_EQ(removeConnection(sessions[i]), 0);
    putSession(sessions[i]);
    close(mine[i].client);
    close(mine[i].server);
  }
}

int threadsOfProcess() {
  int count = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = d ? readdir(d) : nullptr) {
    if (e->d_name[0] != '.') ++count;
  }
  if (d) closedir(d);
  return count;
}

TEST_F(SelectThreads, ThousandsOfIdleConnectionsWithoutAThreadEach) {
  constexpr int kConns = 3000;
  ASSERT_TRUE(conntest::raiseFileLimit(2 * kConns + 512)) << "cannot raise RLIMIT_NOFILE";
  ASSERT_EQ(initSessionPool(kConns + 1000), 0);
  const int threadsBefore = threadsOfProcess();
  Pair high{};
  SessionInfo* highSession = nullptr;
  SessionInfo* lowSession = nullptr;
  Pair low{};
  for (int i = 0; i < kConns; ++i) {
    Pair p;
    SessionInfo* s = watch(100, &p);
    if (!lowSession) {
      lowSession = s;
      low = p;
    }
    if (p.server > high.server) {
      high = p;
      highSession = s;
    }
  }
  ASSERT_GT(high.server, 1024);                  // beyond what a select set could hold
  EXPECT_LE(threadsOfProcess(), threadsBefore);  // no thread per connection (an idle one may end)
  EXPECT_EQ(rec.waitFor(highSession, 300), -1);
  EXPECT_EQ(rec.count(), 0u);

  conntest::sendText(high.client, "h");
  conntest::sendText(low.client, "l");
  EXPECT_EQ(rec.waitFor(highSession, 5000), 0);
  EXPECT_EQ(rec.waitFor(lowSession, 5000), 0);
  EXPECT_EQ(rec.count(), 0u);

  int watched = 0;
  for (int t = 0; t < HTSelect_threadCount(); ++t) {
    HTSelectStats st{};
    HTSelect_stats(t, &st);
    watched += st.watched;
  }
  EXPECT_EQ(watched, kConns - 2);
}

// The fault this guards against: a connection whose socket was closed while
// its entry still existed, and a new connection that got the same
// descriptor. Each entry must stay with its own session.
TEST_F(SelectThreads, ReusedDescriptorIsNotMistakenForTheOldEntry) {
  Pair a = conntest::makePair(listener);
  SessionInfo* sa = getSession();
  ASSERT_EQ(addConnection(a.server, record, sa, 60), 0);
  conntest::sendText(a.client, "a");
  ASSERT_EQ(rec.waitFor(sa, 5000), 0);  // in service

  // The old socket goes away without its entry being removed, and a new
  // connection is accepted on the same descriptor.
  const int fd = a.server;
  int client = conntest::connectTo(listener.port);
  close(fd);
  int server = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_EQ(server, fd);
  SessionInfo* sb = getSession();
  ASSERT_EQ(addConnection(server, record, sb, 60), 0);
  conns.emplace_back(sb, Pair{client, server});

  EXPECT_EQ(removeConnection(sa), 0);  // the old entry, not the new one
  EXPECT_EQ(removeConnection(sa), -1);
  putSession(sa);
  close(a.client);

  // The new connection is still watched and dispatched under its own session.
  conntest::sendText(client, "b");
  EXPECT_EQ(rec.waitFor(sb, 5000), 0);
  EXPECT_EQ(rec.waitFor(sa, 200), -1);
}

}  // namespace

// The session pool: buffer stock, counts, and records that start clean.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <vector>

#include "corvlib/input.h"
#include "corvlib/socket.h"
#include "server/proxy/session.h"

namespace {

struct Stats {
  int inUse, total, returnedWithoutBuffer, idleBuffers;
};

Stats stats() {
  int s[4];
  getSessionStats(s);
  return {s[0], s[1], s[2], s[3]};
}

std::vector<SessionInfo*> takeAll() {
  std::vector<SessionInfo*> out;
  while (SessionInfo* s = getSession()) out.push_back(s);
  return out;
}

TEST(SessionPool, KeepsAtMost64IdleBuffersAndCountsStayWhole) {
  ASSERT_EQ(initSessionPool(100), 0);
  Stats st = stats();
  EXPECT_EQ(st.total, 100);
  EXPECT_EQ(st.inUse, 0);
  EXPECT_EQ(st.idleBuffers, HT_SESSION_IDLE_BUFFERS);

  // Every record handed out gets a buffer, also those that had none.
  std::vector<SessionInfo*> all = takeAll();
  ASSERT_EQ(all.size(), 100u);
  for (SessionInfo* s : all) EXPECT_NE(s->buffer, nullptr);
  EXPECT_EQ(stats().idleBuffers, 0);
  EXPECT_EQ(std::set<SessionInfo*>(all.begin(), all.end()).size(), 100u);

  // Returned after the burst: 64 keep their buffers, the rest give them
  // back and go to the tail, so the buffered ones are taken first.
  for (SessionInfo* s : all) putSession(s);
  st = stats();
  EXPECT_EQ(st.inUse, 0);
  EXPECT_EQ(st.idleBuffers, HT_SESSION_IDLE_BUFFERS);
  std::vector<SessionInfo*> again;
  for (int i = 0; i < HT_SESSION_IDLE_BUFFERS; ++i) again.push_back(getSession());
  EXPECT_EQ(stats().idleBuffers, 0);
  EXPECT_EQ(stats().returnedWithoutBuffer, 0);

  // With k in use, exactly total - k more can be taken.
  std::vector<SessionInfo*> rest = takeAll();
  EXPECT_EQ(static_cast<int>(rest.size()), 100 - HT_SESSION_IDLE_BUFFERS);
  EXPECT_EQ(stats().inUse, 100);
  EXPECT_EQ(getSession(), nullptr);
  for (SessionInfo* s : rest) putSession(s);
  for (SessionInfo* s : again) putSession(s);
  EXPECT_EQ(stats().inUse, 0);
}

TEST(SessionPool, RecycledRecordCarriesNothingOfThePreviousConnection) {
  ASSERT_EQ(initSessionPool(4), 0);
  SessionInfo* s = getSession();
  ASSERT_NE(s, nullptr);
  const uint32_t sequence = s->sequence;
  HTBuffer* buffer = s->buffer;

  // A connection that left unread bytes in the request buffer.
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  HTSocket* sock = HTSocket_fromFd(fds[0]);
  HTInput_attach(s->buffer, sock);
  ASSERT_EQ(write(fds[1], "GET / HTTP/1.0\r\nHost: a\r\n", 25), 25);
  char* line = nullptr;
  size_t len = 0;
  ASSERT_EQ(HTInput_readLine(s->buffer, 0, &line, &len, nullptr), HT_INPUT_OK);
  ASSERT_GT(HTInput_pending(s->buffer, nullptr), 0);

  s->conn.socket = sock;
  s->conn.kind = 2;
  s->conn.port = 8443;
  s->peer.sin_port = 1234;
  s->local.sin_port = 4321;
  s->lastWakeSec = s->lastFinishSec = s->wakeSec = 77;
  s->avgIdleGap = 800;
  s->keepAlive = HT_KA_PERSIST;
  s->requestCount = 3;
  s->secure = 1;
  for (void*& p : s->secureData) p = malloc(16);
  strcpy(s->clientText, "10.9.8.7");
  s->clientHost = strdup("trusted.example.test");
  s->lookupDone = 1;
  s->parkedCount = 1;
  s->parked = 1;
  s->idleExpired = 1;
  s->servedByWorker = 1;
  s->outboundMapping = 1;

  HTSocket_close(sock, __FILE__, __LINE__, nullptr);
  close(fds[1]);
  putSession(s);

  SessionInfo* t = getSession();
  ASSERT_EQ(t, s);  // the record just returned is at the head
  EXPECT_EQ(t->sequence, sequence);
  EXPECT_EQ(t->buffer, buffer);
  EXPECT_EQ(HTInput_pending(t->buffer, nullptr), 0);
  EXPECT_EQ(HTBuffer_socket(t->buffer), nullptr);
  EXPECT_EQ(t->clientHost, nullptr);
  EXPECT_EQ(t->lookupDone, 0);
  EXPECT_STREQ(t->clientText, "");
  EXPECT_EQ(t->parkedCount, 0);
  EXPECT_EQ(t->parked, 0);
  EXPECT_EQ(t->idleExpired, 0);
  EXPECT_EQ(t->servedByWorker, 0);
  EXPECT_EQ(t->keepAlive, HT_KA_UNDECIDED);
  EXPECT_EQ(t->requestCount, 0);
  EXPECT_EQ(t->secure, 0);
  for (void* p : t->secureData) EXPECT_EQ(p, nullptr);
  EXPECT_EQ(t->conn.socket, nullptr);
  EXPECT_EQ(t->conn.kind, 0);
  EXPECT_EQ(t->conn.port, 0);
  EXPECT_EQ(t->peer.sin_port, 0);
  EXPECT_EQ(t->local.sin_port, 0);
  EXPECT_EQ(t->lastWakeSec + t->lastFinishSec + t->wakeSec, 0);
  EXPECT_EQ(t->avgIdleGap, 0);
  EXPECT_EQ(t->outboundMapping, 0);
  EXPECT_EQ(t->inUse, 1);
  EXPECT_EQ(t->useCount, 1);
  putSession(t);
}

// A record returned twice would sit on the free list twice and serve two
// connections at once; a record the pool never gave out is no session at
// all. Either ends the process with the record and the fault named.
TEST(SessionPool, SecondReturnOrAForeignRecordEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_EQ(initSessionPool(3), 0);
  SessionInfo* s = getSession();
  putSession(s);
  EXPECT_DEATH(putSession(s), "Fatal: bad mark of SessionInfo at 0x[0-9a-f]+: returned to the pool twice");
  EXPECT_DEATH(checkSession(s, "HTSession"), "SessionInfo .*: used after its return to the pool \\(in HTSession\\)");
  SessionInfo foreign{};
  EXPECT_DEATH(putSession(&foreign), "SessionInfo .*: not a session of the pool");
  EXPECT_EQ(stats().inUse, 0);
  std::vector<SessionInfo*> all = takeAll();
  EXPECT_EQ(all.size(), 3u);
  EXPECT_EQ(std::set<SessionInfo*>(all.begin(), all.end()).size(), 3u);
  for (SessionInfo* r : all) checkSession(r, "test");  // in use: passes

  // The pool is not replaced while records are in use.
  EXPECT_EQ(initSessionPool(5), -1);
  for (SessionInfo* r : all) putSession(r);
  EXPECT_EQ(initSessionPool(5), 0);
  EXPECT_EQ(stats().total, 5);
}

}  // namespace

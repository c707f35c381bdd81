// The connection pool against the scripted daemon: split, garbled, short
// and hung replies, a restarted daemon, many requests on few slots, and
// the time-out table's book-keeping.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pac_fixture.h"
#include "plugins/pacauth/client/pac_pool.h"
#include "plugins/pacauth/pac/pac_conf.h"
#include "plugins/pacauth/pac/pac_msg.h"
#include "plugins/pacauth/pac/pac_timings.h"
#include "qel_server.h"

namespace qeltest {
namespace {

using Clock = std::chrono::steady_clock;

// Lower-case digits without "0x" or leading zeros, as the thread id appears in the trace line that
// the slot wait test looks for.
std::string hex(unsigned v) {
  char b[16];
  snprintf(b, sizeof b, "%x", v);
  return b;
}

// Measured on the steady clock, so a change of the system time cannot upset the limits; part
// milliseconds are cut off.
long msSince(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The result of one request, holding plain values only, so it outlives the reply it came from. The
// -1 in sent differs from both results the tests expect, 0 for a whole reply and 1 for none that
// could be used.
struct Outcome {
  int sent = -1;
  int gs = 0;
  bool granted = false;
};

// Runs one request through the pool on the calling thread. The status and the grant are taken out
// before pac_reply_free, and the grant is decided from the send result and the reply together,
// because a reply that failed to parse can still carry GS 1.
Outcome authorize(const std::string& uid, const std::string& pw, const std::string& url = "http://origin/x") {
  PacReply reply;
  Outcome o;
  o.sent = pacauth_send_to_pacd(1, uid.c_str(), pw.c_str(), "127.0.0.1", "", 0, url.c_str(), &reply);
  o.gs = reply.generalStatus;
  o.granted = pacauth_reply_grants(o.sent, &reply) != 0;
  pac_reply_free(&reply);
  return o;
}

class PacPool : public PacFixture {
 protected:
  // The base goes first, so that the shortened waits and the logs are in place before start()
  // brings up the pool. The port is picked once per test and kept, which lets a restarted daemon
  // come back where the client list points.
  void SetUp() override {
    PacFixture::SetUp();
    port_ = freePort();
  }
  // The order matters: the slots the pool works on live inside list_, so the pool is stopped
  // before the list is freed. The base comes last, as it closes the logs and puts the default
  // timings back.
  void TearDown() override {
    pacauth_pool_stop();
    pacauth_free_server_list(&list_);
    daemon_.stop();
    PacFixture::TearDown();
  }
  // Level 4 opens the error and packet logs these tests read, but no trace log.
  const char* logLevel() const override { return "4"; }
  // Starts the scripted daemon and the pool with the socket time-out.
  void start(const std::string& script, int timeout = 2) {
    // The script must be written before the daemon starts, and the client configuration before the
    // list is read from it. The function returns void because the ASSERT macros need that.
    root_.script("port " + std::to_string(port_) + "\n" + script);
    startDaemon();
    root_.clientConfig(port_);
    ASSERT_EQ(pacauth_read_server_list(&list_, (root_.path() + "/etc/paccp.conf").c_str()), 0);
    ASSERT_EQ(pacauth_pool_start(&list_, timeout), 0);
    // Tests begin with every slot connected, so a later drop or reconnect is due to what the test
    // itself does.
    ASSERT_TRUE(eventually([&] { return connectedSlots() == kPacSlotsPerServer; }, 5000));
  }
  // Also used for a restart. The old binding file is removed first; otherwise the "COMPLETE:" left
  // by the previous daemon would end the wait at once, before the new one is ready.
  void startDaemon() {
    unlink(root_.bindingFile().c_str());
    daemon_.start({root_.program(), "-h", root_.path()});
    ASSERT_TRUE(eventually([&] { return readFile(root_.bindingFile()).rfind("COMPLETE:", 0) == 0; }, 5000));
  }
  // A snapshot of the first server only: each flag is loaded by itself while the pool may be
  // changing others, so callers poll it through eventually().
  int connectedSlots() const {
    int n = 0;
    for (const PacAuthSocBind& s : list_.first->slots) n += s.connected.load();
    return n;
  }
  // Counts the log lines that are exactly "accept"; the restart test compares the number before
  // and after.
  int accepts() const {
    int n = 0;
    for (const std::string& line : root_.daemonLog()) n += line == "accept";
    return n;
  }
  ChildProcess daemon_;
  PacServerList list_;
  int port_ = 0;
};

TEST_F(PacPool, RepliesAsTheDaemonSendsThem) {
  start(
      "user alice secret\nuser split secret\nuser garbled secret\nuser short secret\nuser gone secret\n"
      "user late secret\n"
      "on UI=split split 100 300\n"
      "on UI=garbled garbage BM:05|GS:0001|XX:1|EM:06|\n"
      "on UI=short raw BM:05|GS:0001|MJ:02|EM:06|\n"
      "on UI=gone close\n"
      "on UI=late delay 500\n");
  // sent and granted are separate expectations: a refused password is still a successful exchange,
  // with sent 0 and granted false.
  struct Case {
    const char* uid;
    const char* pw;
    int sent;
    bool granted;
  };
  const Case cases[] = {
      {"alice", "secret", 0, true},    {"alice", "wrong", 0, false},  // a whole reply with GS 0
      {"split", "secret", 0, true},                                   // the reply in two pieces 300 ms apart
      {"late", "secret", 0, true},                                    // within the time-out
      {"garbled", "secret", 1, false},                                // holds GS 1 but does not parse to its end
      {"short", "secret", 1, false},  // less than a block, then nothing: cut at the time-out
      {"gone", "secret", 1, false},   // the daemon closed without a reply
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    Outcome o = authorize(c.uid, c.pw);
    EXPECT_EQ(o.sent, c.sent);
    EXPECT_EQ(o.granted, c.granted);
    if (std::string(c.uid) == "garbled") {
      // The status read before the bad field is kept although the parse failed, so GS alone must
      // not be taken as a grant.
      EXPECT_EQ(o.gs, 1);
    }
  }
  // The password reaches the daemon, and the traces show "xxxx" only.
  std::vector<std::string> log = root_.daemonLog();
  EXPECT_NE(std::find(log.begin(), log.end(), "BM=5 DL=1 UI=alice PW=secret IP=127.0.0.1 HN= UR=http://origin/x"),
            log.end());
  std::string packets = root_.pacLog("PacPac");
  EXPECT_NE(packets.find("PW:xxxx"), std::string::npos) << packets;
  EXPECT_EQ(packets.find("secret"), std::string::npos);
  EXPECT_EQ(root_.pacLog("PacErr").find("secret"), std::string::npos);
}

TEST_F(PacPool, ValuesCannotAddFields) {
  start("grant-all\n");
  EXPECT_TRUE(authorize("bob", "p|w%\tx", "/x|IP:10.1.1.1|QC:01").granted);
  std::vector<std::string> log = root_.daemonLog();
  EXPECT_NE(std::find(log.begin(), log.end(), "BM=5 DL=1 UI=bob PW=p|w%\tx IP=127.0.0.1 HN= UR=/x|IP:10.1.1.1|QC:01"),
            log.end())
      << readFile(root_.path() + "/pacd.log");
}

TEST_F(PacPool, AHungDaemonFailsWithinTheTimeOutAndTheNextRequestGoesOn) {
  start("user alice secret\non UI=hung hang\n", 1);
  auto begin = Clock::now();
  Outcome hung = authorize("hung", "x");
  long took = msSince(begin);
  EXPECT_EQ(hung.sent, 1);
  EXPECT_FALSE(hung.granted);
  // The time-out is 1 second; 900 leaves a little slack for timer rounding, and 3000 allows for a
  // slow machine.
  EXPECT_GE(took, 900);
  EXPECT_LT(took, 3000);
  // 110 is ETIMEDOUT on Linux, so the log shows that the receive ended by the time-out and not by
  // a closed connection.
  EXPECT_NE(root_.pacLog("PacErr").find("A socket problem occurred  ( error = 110  routine: recv )"),
            std::string::npos);
  // The next request takes another slot; the cut one is connected again.
  EXPECT_TRUE(authorize("alice", "secret").granted);
  EXPECT_TRUE(eventually([&] { return connectedSlots() == kPacSlotsPerServer; }, 3000));
}

TEST_F(PacPool, TheSleeperReconnectsARestartedDaemon) {
  start("user alice secret\n");
  EXPECT_TRUE(authorize("alice", "secret").granted);
  int before = accepts();
  daemon_.stop();
  // While it is down, connections are refused and requests fail.
  ASSERT_TRUE(eventually([&] { return connectedSlots() == 0; }, 5000));
  EXPECT_FALSE(authorize("alice", "secret").granted);
  EXPECT_NE(root_.pacLog("PacErr").find("Could'nt connect to the pacd daemon."), std::string::npos);
  // Same script and same port, and the pool is not started again, so any new connection has to
  // come from the running pool.
  startDaemon();
  // Requests may fail until a slot is connected again, hence the repeated tries.
  EXPECT_TRUE(eventually([&] { return authorize("alice", "secret").granted; }, 5000));
  EXPECT_GE(accepts(), before + 1);
}

TEST_F(PacPool, ThirtyRequestsOnTenSlotsAreAllAnswered) {
  // With ten slots and 100 ms per reply, thirty requests need about three rounds, some 300 ms if
  // the connections are served side by side. That is well below the slot wait of 1500 ms, so none
  // should give up.
  start("user alice secret\non UI=alice delay 100\n");
  std::vector<std::thread> threads;
  std::atomic<int> granted{0};
  for (int i = 0; i < 30; ++i) {
    threads.emplace_back([&] { granted += authorize("alice", "secret").granted ? 1 : 0; });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(granted.load(), 30);
}

TEST_F(PacPool, AnEleventhRequestFailsAfterTheSlotWait) {
  pac_timings().slotWaitMs = 1000;
  // The wait message has level 61, which the fixture's level 4 would leave out.
  pac_msg_init("61", root_.logDir().c_str(), "Client", 0);
  // The 4 second time-out keeps the hung requests on their slots for longer than the 1 second slot
  // wait; with a shorter one a slot could come free and the extra request would get it.
  start("on UI=hung hang\n", 4);
  std::vector<std::thread> hung;
  for (int i = 0; i < kPacSlotsPerServer; ++i) hung.emplace_back([] { authorize("hung", "x"); });
  // Without this wait the extra request could start before all slots are taken and find a free
  // one.
  ASSERT_TRUE(eventually(
      [&] {
        int busy = 0;
        for (const PacAuthSocBind& s : list_.first->slots) busy += s.inUse.load();
        return busy == kPacSlotsPerServer;
      },
      3000));
  auto begin = Clock::now();
  Outcome eleventh = authorize("alice", "secret");
  long took = msSince(begin);
  EXPECT_EQ(eleventh.sent, 1);
  EXPECT_GE(took, 900);
  EXPECT_LT(took, 3000);
  // Message (61, 32) once for the one wait.
  std::string trace = root_.pacLog("PacTra");
  // authorize() runs on the test's own thread here, so its id is the one in the message; the wait
  // of 1000 ms is written as 1 secs.
  std::string waiting = "] Thread Id: " + hex(static_cast<unsigned>(gettid())) +
                        " will retry to use a socket after sleeping for 1 secs\n";
  size_t at = trace.find(waiting);
  EXPECT_NE(at, std::string::npos) << waiting;
  EXPECT_EQ(trace.find(waiting, at + 1), std::string::npos);
  // Looks at the text without the thread id, so no hung request may have waited for a slot either.
  EXPECT_EQ(trace.find("will retry", trace.find("will retry") + 1), std::string::npos);
  // The hung requests end at their time-out; they must be joined before TearDown stops the pool
  // and frees the list.
  for (std::thread& t : hung) t.join();
}

TEST(PacTimeoutTable, BookKeeping) {
  PacServerEntry entry;
  PacAuthSocBind& a = entry.slots[0];
  PacAuthSocBind& b = entry.slots[1];
  // The numbers 20 and 37 both leave 3 when divided by 17, so the two slots share a chain. They
  // are only numbers here, not descriptors this test opened.
  a.socket = 17 + 3;
  b.socket = 34 + 3;  // the same bucket
  pacauth_timeout_table_init(0);
  EXPECT_EQ(pacauth_timeout_add(&a), 0);  // switched off
  pacauth_timeout_table_init(5);
  pacauth_timeout_pass();
  EXPECT_EQ(pacauth_timeout_add(&a), 1);
  EXPECT_EQ(pacauth_timeout_add(&b), 1);
  EXPECT_EQ(pacauth_timeout_add(&a), 1);  // again: moved to the newest end, not linked twice
  // Adding a again puts it in front of b, so b is now its older neighbour.
  EXPECT_EQ(a.older, &b);
  EXPECT_EQ(pacauth_timeout_remove(&a), 1);
  EXPECT_EQ(a.inTable, 0);
  // With a unlinked, b is the newest again and must not point back to it.
  EXPECT_EQ(b.newer, nullptr);
  pacauth_timeout_pass();
  EXPECT_EQ(b.inTable, 1);  // its time has not run out
  // A pass after the time-out takes the slot off and marks it; it closes nothing.
  pacauth_timeout_table_init(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  pacauth_timeout_pass();
  EXPECT_EQ(b.inTable, 0);
  EXPECT_EQ(b.timedOut, 1);
  EXPECT_EQ(b.socket.load(), 37);
  EXPECT_EQ(pacauth_timeout_remove(&b), 1);  // leaving after the pass is harmless
  EXPECT_EQ(pacauth_timeout_add(nullptr), 0);
  a.socket = -1;
  b.socket = -1;
  // The table is shared by the whole process, so the 1 second time-out must not stay behind for
  // later tests.
  pacauth_timeout_table_init(8);
}

}  // namespace
}  // namespace qeltest

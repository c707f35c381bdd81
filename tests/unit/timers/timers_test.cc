// Request timers: when a timer trips, what a trip does to the request's
// sockets and scripts, the timer stack, origin sockets and the selective
// shutdown.
#include <fcntl.h>
#include <sys/prctl.h>

#include <algorithm>
#include <vector>

#include "corvlib/trace.h"
#include "tests/unit/timers/timer_fixture.h"

using namespace timertest;

namespace {

const char* kTimeouts =
    "InputTimeout 120\n"
    "OutputTimeout 10\n"
    "ScriptTimeout 30\n"
    "ReadTimeout 5\n";

TEST_F(TimerTest, InputTimerTripsInTheFirstScanAtItsLimit) {
  const struct {
    const char* name;
    const char* inputTimeout;
    bool clearFirst;
    int scanAt;
    bool trips;
  } cases[] = {
      {"before the limit", "120", false, 119, false},
      {"at the limit", "120", false, 120, true},
      {"InputTimeout 0 trips at the next scan", "0", false, 0, true},
      {"cleared in time", "120", true, 500, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure(std::string("InputTimeout ") + c.inputTimeout + "\n");
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    Worker w;
    w.serve(fds[0]);
    HTTimer_setInput(w.lthd);
    ASSERT_EQ(w.record()->active, 1);
    if (c.clearFirst) HTTimer_clear(w.lthd);
    std::string log = qeltest::errorLines([&] { EXPECT_EQ(scanAt(c.scanAt), c.trips ? 1 : 0); });
    EXPECT_EQ(w.timedOut(), c.trips);
    EXPECT_EQ(w.record()->active, c.trips || c.clearFirst ? 0 : 1);
    // The tripped request's reads end; an untouched one would wait for data.
    EXPECT_EQ(peek(fds[0]), c.trips ? 0 : -1);
    if (c.trips) {
      EXPECT_NE(log.find("] Timeout for input expired; client, request = 10.1.2.3, GET /slow HTTP/1.1\n"),
                std::string::npos)
          << log;
      // The request's own clear after the trip changes nothing.
      HTTimer_clear(w.lthd);
      EXPECT_EQ(w.record()->active, 0);
    } else {
      EXPECT_EQ(log.find("Timeout for"), std::string::npos) << log;
    }
    close(fds[1]);
  }
}

TEST_F(TimerTest, PersistTimerLogsOnlyWhenTracingAsksForIt) {
  configure("PersistTimeout 60\n");
  for (int logging : {0, 1}) {
    SCOPED_TRACE(logging);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    g_now.store(kStart);
    Worker w;
    w.serve(fds[0]);
    HTTrace_control(0)->persistLogging.store(logging);
    HTTimer_setPersist(w.lthd);
    std::string log = qeltest::errorLines([&] { EXPECT_EQ(scanAt(60), 1); });
    HTTrace_control(0)->persistLogging.store(0);
    EXPECT_EQ(log.find("Timeout for input expired; client, request = 10.1.2.3") != std::string::npos, logging == 1)
        << log;
    close(fds[1]);
  }
}

TEST_F(TimerTest, OutputTimerFollowsTheConnectionsProgressWhenFlexible) {
  struct Step {
    int at;         // seconds after arming
    bool moveData;  // the client reads what the engine wrote
    bool trips;
  };
  const struct {
    const char* name;
    const char* flexible;
    std::vector<Step> steps;
  } cases[] = {
      // No activity for OutputTimeout (10) seconds after the last progress.
      {"inactivity", "on", {{6, true, false}, {15, false, false}, {16, false, true}}},
      // Data keeps moving: the hard limit, max(OutputTimeout, ScriptTimeout).
      {"hard limit", "on", {{9, true, false}, {18, true, false}, {27, true, false}, {30, false, true}}},
      // Fixed: OutputTimeout after arming whatever moves.
      {"fixed", "off", {{5, true, false}, {9, true, false}, {10, false, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure(std::string("OutputTimeout 10\nScriptTimeout ") + (std::string(c.flexible) == "on" ? "30" : "5") +
              "\nFlexibleTimeouts " + c.flexible + "\n");
    int fds[2];
    ASSERT_TRUE(tcpPair(fds));
    Worker w;
    w.serve(fds[0]);
    HTTimer_setOutput(w.lthd);
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.at);
      if (s.moveData) {
        char block[1000] = {0};
        ASSERT_EQ(send(fds[0], block, sizeof block, MSG_NOSIGNAL), static_cast<long>(sizeof block));
        size_t got = 0;
        while (got < sizeof block) {
          long n = recv(fds[1], block, sizeof block, 0);
          ASSERT_GT(n, 0);
          got += static_cast<size_t>(n);
        }
        // The acknowledgement reaches the engine's side.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      qeltest::errorLines([&] { EXPECT_EQ(scanAt(s.at), s.trips ? 1 : 0); });
    }
    EXPECT_TRUE(w.timedOut());
    close(fds[1]);
  }
}

// A worker blocked writing to a client that stopped reading is freed by
// the output time-out.
TEST_F(TimerTest, OutputTimeoutFreesAWorkerBlockedWriting) {
  configure("OutputTimeout 10\nScriptTimeout 5\nFlexibleTimeouts off\n");
  int fds[2];
  ASSERT_TRUE(tcpPair(fds));
  Worker w;
  w.serve(fds[0]);
  HTTimer_setOutput(w.lthd);
  std::promise<long> result;
  std::thread writer([&] {
    std::vector<char> big(64 << 20);
    result.set_value(send(fds[0], big.data(), big.size(), MSG_NOSIGNAL));
  });
  auto sent = result.get_future();
  EXPECT_EQ(sent.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  std::string log = qeltest::errorLines([&] { EXPECT_EQ(scanAt(10), 1); });
  const bool freed = sent.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!freed) shutdown(fds[0], SHUT_RDWR);  // ends the writer for the test's own sake
  writer.join();
  ASSERT_TRUE(freed) << "the blocked writer was not woken";
  EXPECT_LT(sent.get(), 64 << 20);
  EXPECT_NE(log.find("Timeout for output expired; client, request = 10.1.2.3, GET /slow HTTP/1.1"), std::string::npos);
  close(fds[1]);
}

TEST_F(TimerTest, TimersNestFourDeepAndKeepTheirScriptIds) {
  configure(kTimeouts);
  Worker w;
  HTTimerRecord* r = w.record();
  ASSERT_NE(r, nullptr);
  const int script = 999999;  // never signalled: nothing trips here
  HTTimer_setInput(w.lthd);
  HTTimer_setScript(script, w.lthd);
  HTTimer_setOutput(w.lthd);
  HTTimer_setServerRead(w.lthd);
  HTTimer_setOutput(w.lthd);  // a fifth is refused
  ASSERT_EQ(r->top, 3);
  const int types[] = {HT_TIMER_INPUT, HT_TIMER_SCRIPT, HT_TIMER_OUTPUT, HT_TIMER_SERVER_READ};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(r->slot[i].type, types[i]) << i;
  // Only the script timer carries a process id; nested timers leave it.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(r->slot[i].scriptPid, i == 1 ? script : -1) << i;
  EXPECT_EQ(r->slot[1].hardLimit, kStart + 30);
  EXPECT_EQ(r->slot[3].hardLimit, kStart + 5);
  for (int left = 3; left >= 0; --left) {
    HTTimer_clear(w.lthd);
    EXPECT_EQ(r->slot[left].type, HT_TIMER_FREE);
    EXPECT_EQ(r->active, left > 0 ? 1 : 0);
  }
  HTTimer_clear(w.lthd);  // already off
  EXPECT_EQ(r->top, 0);
  EXPECT_EQ(r->slot[1].scriptPid, -1);
}

TEST_F(TimerTest, ATimerLeftArmedEndsWithItsRequest) {
  configure(kTimeouts);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Worker w;
  w.serve(fds[0]);
  int origin = fds[1];
  HTTimer_setProxySocketFn(&origin, nullptr, w.lthd);
  HTTimer_setOutput(w.lthd);
  // The request ends without clearing; a new one starts on the thread.
  HTThreadCtx_endActivity(1, 2, w.lthd);
  HTThreadCtx_beginActivity(1, 2, w.lthd);
  EXPECT_EQ(w.record()->active, 0);
  EXPECT_EQ(w.record()->origin[0], -1);
  EXPECT_EQ(scanAt(100000), 0);
  EXPECT_EQ(peek(fds[0]), -1);  // nothing was shut down
  close(fds[1]);
}

TEST_F(TimerTest, OriginSocketsAreRecordedUpToFive) {
  configure(kTimeouts);
  Worker w;
  HTTimerRecord* r = w.record();
  auto origins = [&] { return std::vector<int>(r->origin, r->origin + HT_TIMER_ORIGIN_SOCKETS); };
  int none = -1;
  HTTimer_setProxySocketFn(&none, nullptr, w.lthd);
  for (int fd = 40; fd < 46; ++fd) HTTimer_setProxySocketFn(&fd, nullptr, w.lthd);  // the sixth is refused
  EXPECT_EQ(origins(), (std::vector<int>{40, 41, 42, 43, 44}));
  int unknown = 77;
  HTTimer_setProxySocketFn(nullptr, &unknown, w.lthd);
  HTTimer_setProxySocketFn(nullptr, &none, w.lthd);
  EXPECT_EQ(origins(), (std::vector<int>{40, 41, 42, 43, 44}));
  int second = 41, reused = 50;
  HTTimer_setProxySocketFn(nullptr, &second, w.lthd);
  HTTimer_setProxySocketFn(&reused, nullptr, w.lthd);
  EXPECT_EQ(origins(), (std::vector<int>{40, 50, 42, 43, 44}));
  // Neither: every descriptor still recorded is forgotten.
  HTTimer_setProxySocketFn(nullptr, nullptr, w.lthd);
  EXPECT_EQ(origins(), std::vector<int>(HT_TIMER_ORIGIN_SOCKETS, -1));
}

TEST_F(TimerTest, ServerReadTripShutsTheOriginSocketsDown) {
  configure(kTimeouts);
  int client[2], origin[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, client), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, origin), 0);
  Worker w;
  w.serve(client[0]);
  HTTimer_setProxySocketFn(&origin[0], nullptr, w.lthd);
  HTTimer_setServerRead(w.lthd);
  EXPECT_EQ(scanAt(4), 0);
  std::string log = qeltest::errorLines([&] { EXPECT_EQ(scanAt(5), 1); });
  EXPECT_TRUE(w.timedOut());
  // Both directions of the origin socket are shut: the worker's read ends
  // and the origin sees the end of the request.
  EXPECT_EQ(peek(origin[0]), 0);
  EXPECT_EQ(peek(origin[1]), 0);
  EXPECT_EQ(w.record()->origin[0], -1);
  EXPECT_EQ(log.find("Timeout for"), std::string::npos) << log;  // no error-log line for this type
  for (int fd : {client[1], origin[0], origin[1]}) close(fd);
}

TEST_F(TimerTest, ScriptTimeoutEndsTheScriptsGroupThoughItIgnoresSIGTERM) {
  configure(kTimeouts);
  // Orphaned members of the script's group come back to this process.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  int pids[2];
  ASSERT_EQ(pipe(pids), 0);
  pid_t script = fork();
  if (script == 0) {
    setpgid(0, 0);
    signal(SIGTERM, SIG_IGN);
    pid_t member = fork();
    if (member == 0) {
      for (;;) pause();
    }
    if (write(pids[1], &member, sizeof member) != sizeof member) _exit(3);
    for (;;) pause();
  }
  pid_t member = 0;
  ASSERT_EQ(read(pids[0], &member, sizeof member), static_cast<long>(sizeof member));
  close(pids[0]);
  close(pids[1]);
  pid_t bystander = fork();
  if (bystander == 0) {
    for (;;) pause();
  }
  // Whatever the outcome, no process of the test outlives it.
  struct Reap {
    pid_t group, other;
    ~Reap() {
      kill(-group, SIGKILL);
      kill(other, SIGKILL);
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
      prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
  } reap{script, bystander};

  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Worker w;
  w.serve(fds[0]);
  HTTimer_setOutput(w.lthd);
  HTTimer_setScript(script, w.lthd);
  std::string log = qeltest::errorLines([&] { EXPECT_EQ(scanAt(30), 1); });
  EXPECT_NE(log.find("Timeout for script expired; client, request = 10.1.2.3, GET /slow HTTP/1.1"), std::string::npos)
      << log;
  int status = waitChild(script, 5000);
  ASSERT_NE(status, -1) << "the script did not end";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  status = waitChild(member, 5000);
  EXPECT_TRUE(status != -1 && WIFSIGNALED(status)) << "the script's group member did not end";
  EXPECT_EQ(waitpid(bystander, &status, WNOHANG), 0) << "a process outside the script was ended";
  close(fds[1]);
}

// A selective shutdown walks the table in order and ends at most its number
// of timers, each chosen with a deadline not later than the one before.
TEST_F(TimerTest, SelectiveShutdownEndsAtMostItsNumber) {
  const struct {
    const char* name;
    std::vector<int> deadlines;  // in table order, seconds away
    int selective;
    std::vector<bool> ended;
  } cases[] = {
      {"latest first", {600, 500, 400, 300, 200, 100}, 3, {true, true, true, false, false, false}},
      {"earliest first", {100, 200, 300, 400, 500, 600}, 3, {true, false, false, false, false, false}},
      {"none asked", {100, 200}, 0, {false, false}},
      {"no selective shutdown", {100, 200}, -1, {false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure(kTimeouts);
    std::vector<std::unique_ptr<Worker>> workers;
    for (size_t i = 0; i < c.deadlines.size(); ++i) workers.push_back(std::make_unique<Worker>());
    std::sort(workers.begin(), workers.end(),
              [](const auto& a, const auto& b) { return a->record()->tableIndex < b->record()->tableIndex; });
    for (size_t i = 0; i < workers.size(); ++i) {
      HTTimer_set(c.deadlines[i], -1, HT_TIMER_INPUT, workers[i]->lthd);
    }
    qeltest::errorLines([&] { scanAt(0, c.selective); });
    for (size_t i = 0; i < workers.size(); ++i) EXPECT_EQ(workers[i]->timedOut(), c.ended[i]) << i;
  }
}

TEST_F(TimerTest, RestartingMakesEveryArmedTimerDue) {
  configure(kTimeouts);
  Worker a, b, idle;
  HTTimer_setInput(a.lthd);
  HTTimer_setOutput(b.lthd);
  HTTimer_setServerRead(b.lthd);
  HTTimer_setRestarting(1);
  qeltest::errorLines([&] { EXPECT_EQ(scanAt(0), 2); });
  HTTimer_setRestarting(0);
  EXPECT_TRUE(a.timedOut());
  EXPECT_TRUE(b.timedOut());
  EXPECT_FALSE(idle.timedOut());
  EXPECT_EQ(b.record()->active, 0);
}

// More request threads than the table was sized for still get timers.
TEST_F(TimerTest, EveryRequestThreadHasATimer) {
  configure("MaxActiveThreads 1\n");
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < 40; ++i) workers.push_back(std::make_unique<Worker>());
  HTTimer_configFileRead();
  for (auto& w : workers) {
    ASSERT_NE(w->record(), nullptr);
    HTTimer_setInput(w->lthd);
  }
  qeltest::errorLines([&] { EXPECT_EQ(scanAt(120), 40); });
}

}  // namespace

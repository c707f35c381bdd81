// Restart and stop: the restart step's outcome, and the control thread with
// the timer thread running (each such case in a process of its own, since
// both threads run for the life of the process).
#include <pthread.h>
#include <stdio.h>

#include <atomic>

#include "corvlib/threadlib.h"
#include "server/config/parsers.h"
#include "server/proxy/startup/bindings.h"
#include "server/proxy/startup/control.h"
#include "server/proxy/startup/daemon_ctx.h"
#include "server/proxy/startup/service_threads.h"
#include "server/proxy/startup/startup.h"
#include "tests/unit/timers/timer_fixture.h"

using namespace timertest;

namespace {

// Calls the restart step directly on the test's thread, so its outcome can be checked as soon as
// it returns, with no control thread involved.
TEST_F(TimerTest, RestartSaysWhetherANewConfigurationIsInForce) {
  const struct {
    const char* name;
    bool removeFile;
    int inputTimeout;  // in force after the restart
    const char* event;
  } cases[] = {
      {"changed file", false, 7, "Restart succeeded."},
      {"file gone", true, 120, "Restart failed: the configuration in force is unchanged."},
  };
  HTControl_setRestartPause(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from 120, which is why 120 is also the value expected when the reload
    // fails.
    configure("InputTimeout 120\n");
    // Taken after configure(), which loads a configuration itself; a later difference can then
    // come only from the restart.
    const int before = HTConfig_newestNumber();
    std::string file = dir.path() + "/qelproxy.conf";
    if (c.removeFile) {
      ASSERT_EQ(unlink(file.c_str()), 0);
    } else {
      dir.write("qelproxy.conf", "InputTimeout 7\n");
    }
    // The restart runs as control work on this thread; the enter and leave calls must stay paired
    // around it.
    HTThreadCtx_enterWork(HT_KIND_CONTROL, lthd);
    std::string log = qeltest::errorLines([&] { HTControl_restart(lthd); });
    HTThreadCtx_leaveWork(HT_KIND_CONTROL, lthd);
    EXPECT_EQ(HTControl_lastRestartLoaded(), c.removeFile ? 0 : 1);
    // Checks both directions: a successful restart must give a new number, and a failed one must
    // keep the old.
    EXPECT_EQ(HTConfig_newestNumber() != before, !c.removeFile);
    EXPECT_EQ(HTConfig_newest()->inputTimeout, c.inputTimeout);
    EXPECT_NE(log.find(c.event), std::string::npos) << log;
    if (c.removeFile) {
      EXPECT_EQ(log.find("Restart succeeded"), std::string::npos) << log;
    }
    // The restarting state must be cleared after a failed reload as well as after a successful
    // one.
    EXPECT_EQ(HTTimer_restarting(), 0);
  }
}

// What the child processes of the cases below start from: the components,
// a configuration file of `text` (in the build tree, one per test), the
// first load.
std::string g_file;
// The parsers are registered before the file is loaded, since loading needs them to read its
// directives. The path stays in g_file so that a case can rewrite the file before asking for a
// restart.
LTHD* engineWith(const std::string& text) {
  HTTimer_init();
  HTSRegisterDaemon();
  HTDaemon_bindLayers();
  LTHD* main = HTThreadCtx_setKind(HT_KIND_MAIN);
  HTConfig_init();
  HTConfig_registerParsers(main);
  g_file = std::string(QEL_BINARY_DIR) + "/tests/control-" +
           testing::UnitTest::GetInstance()->current_test_info()->name() + ".conf";
  FILE* f = fopen(g_file.c_str(), "w");
  fputs(text.c_str(), f);
  // Closing flushes the buffered text; the load below would otherwise find an empty or partial
  // file.
  fclose(f);
  HTConfig_addConfigFile(g_file.c_str(), main);
  HTConfig_loadAll(main);
  HTTimer_setScanPeriods(50, 20);
  return main;
}

// The threads are detached because nobody joins them. Exit code 90 differs from the codes given to
// fail(), so a thread that could not start is told apart from a failed check.
void start(HTThreadFn fn) {
  pthread_t t = HTThreadLib_start(fn, nullptr);
  if (!t || pthread_detach(t) != 0) _exit(90);
}

// A request thread reading from a client, its input timer armed.
struct Reading {
  // The members are built first, so w already has its LTHD here. The other end, fds[1], stays open
  // and silent: the reader sees neither data nor end of stream, and only its timer can end the
  // wait.
  Reading() {
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    w.serve(fds[0]);
    HTTimer_setInput(w.lthd);
  }
  int fds[2];
  Worker w;
};

// Uses _exit so that no destructors run while other threads are still working. Any nonzero code
// fails the EXPECT_EXIT around the caller.
void fail(int code, const char* why) {
  fprintf(stderr, "FAILED: %s\n", why);
  _exit(code);
}

// The input timeout is 600 seconds, so a timer that expires during the test was ended by the stop
// and not by time. The timer thread starts alone at first, which leaves the stop with no control
// thread to serve it until the 300 ms check is done.
TEST(ControlThread, StopWaitsForTheControlThreadAndEndsEveryArmedTimerFirst) {
  // In this style the child runs the test binary afresh instead of continuing from a fork, which
  // matters for code that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        engineWith("InputTimeout 600\n");
        Reading reading;
        Worker& w = reading.w;
        start(HTTimer_thread);
        std::atomic<bool> returned{false};
        std::thread stopper([&] {
          // Blocks until the control thread has done its part, so it runs on a thread of its own
          // while the child watches the flag, which is set only after the return.
          StopHTTPD(0);
          returned = true;
        });
        HTThreadLib_sleep(300);
        if (returned) fail(2, "StopHTTPD returned before the control thread ran");
        start(HTControl_thread);
        stopper.join();
        if (!w.timedOut() || w.record()->active) fail(3, "an armed timer outlived the stop");
        // A request that starts on a kept-alive connection now ends at once.
        w.lthd->HTRequestTimeout = 0;
        HTTimer_setInput(w.lthd);
        if (!w.timedOut() || w.record()->active) fail(4, "a request could start after the stop");
        StopHTTPD(0);  // a second stop returns at once
        fprintf(stderr, "stopped in order\n");
        _exit(0);
      },
      testing::ExitedWithCode(0),
      "Timeout for input expired.*SIGTERM\\.\\.\\. waiting for [0-9]+ thread\\(s\\) to end\\..*"
      "SIGTERM\\.\\.\\. Terminating now\\..*stopped in order");
}

// The child never exits with 0 by itself: that code has to come from the server's own stop.
// Without the handler SIGTERM would kill the process by signal, which ExitedWithCode(0) does not
// accept.
TEST(ControlThread, SigtermRunsTheOrderedStopAndEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        engineWith("InputTimeout 600\n");
        if (set_signals() == SIG_ERR) fail(2, "no handler");
        Reading reading;
        start(HTTimer_thread);
        start(HTControl_thread);
        HTThreadLib_sleep(100);  // both threads are in their loops, as in a running server
        raise(SIGTERM);
        HTThreadLib_sleep(10000);
        fail(3, "still running after SIGTERM");
      },
      testing::ExitedWithCode(0), "Timeout for input expired.*SIGTERM\\.\\.\\. Terminating now\\.");
}

// Both requests are made before the control thread exists, so it finds them together and must
// answer with one restart. The first worker holds the configuration with 600 and has to be timed
// out; a worker created afterwards picks up the rewritten file's 7.
TEST(ControlThread, TwoRequestsGiveOneRestartThatEndsRunningRequests) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        engineWith("InputTimeout 600\n");
        HTControl_setRestartPause(500);
        Worker running;
        HTTimer_setInput(running.lthd);
        FILE* f = fopen(g_file.c_str(), "w");
        fputs("InputTimeout 7\n", f);
        fclose(f);
        RequestRestart();
        RequestRestart();
        start(HTTimer_thread);
        start(HTControl_thread);
        for (int i = 0; i < 1000 && HTControl_restartCount() == 0; ++i) HTThreadLib_sleep(10);
        HTThreadLib_sleep(200);
        if (HTControl_restartCount() != 1) fail(2, "not exactly one restart");
        if (!running.timedOut()) fail(3, "a running request outlived the restart");
        Worker next;
        if (HTConfig_current(next.lthd)->inputTimeout != 7) fail(4, "the next request has the old configuration");
        fprintf(stderr, "one restart\n");
        _exit(0);
      },
      testing::ExitedWithCode(0), "Reloading server configuration\\..*Restart succeeded\\..*one restart");
}

}  // namespace

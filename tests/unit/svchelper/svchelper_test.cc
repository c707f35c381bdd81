// The service helper against a service manager made by the test: an
// AF_UNIX datagram socket given as NOTIFY_SOCKET, and a window endpoint
// that receives the stop message and acknowledges it.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <syslog.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "datagrams.h"
#include "install/svchelper/svchelper.h"
#include "qel_server.h"
#include "server/runtime/window_message.h"

namespace {

using qeltest::Datagrams;
using qeltest::TempDir;

// The events written, by any thread.
std::mutex g_eventsLock;
// Nothing in this file empties the list, so a test that compares its whole content or its size
// relies on starting with no events recorded.
std::vector<std::pair<int, std::string>> g_events;
// Copies the text into a std::string, so the entry stays valid whatever becomes of the caller's
// buffer.
int recordEvent(int priority, const char* line) {
  std::lock_guard<std::mutex> guard(g_eventsLock);
  g_events.emplace_back(priority, line);
  return 1;
}
// Returns a copy made under the lock, so a test can look through it while another thread is still
// appending.
std::vector<std::pair<int, std::string>> events() {
  std::lock_guard<std::mutex> guard(g_eventsLock);
  return g_events;
}

class ServiceHelper : public testing::Test {
 protected:
  void SetUp() override { ServiceSetEventWriter(recordEvent); }
  // Environment variables belong to the whole process: a NOTIFY_SOCKET left set would reach the
  // next test run in it.
  void TearDown() override {
    ServiceSetEventWriter(nullptr);
    unsetenv("NOTIFY_SOCKET");
  }
  TempDir dir;
};

// One counter numbers the pending reports, starting and stopping alike: 1, 2, then 3. RUNNING and
// STOPPED print 0 without resetting it.
TEST_F(ServiceHelper, CheckPointsCountPendingReportsAcrossARunningReport) {
  const std::string path = dir.path() + "/notify";
  Datagrams manager(path);
  setenv("NOTIFY_SOCKET", path.c_str(), 1);
  ASSERT_EQ(ServiceRegister(), 1);

  // The hint is in milliseconds and the message in microseconds: 3000 becomes 3000000.
  EXPECT_EQ(ServiceStatus(SVC_START_PENDING, 0, 3000), 1);
  EXPECT_EQ(manager.next(), "EXTEND_TIMEOUT_USEC=3000000\nSTATUS=starting, check point 1\n");
  EXPECT_EQ(ServiceStatus(SVC_START_PENDING, 0, 3000), 1);
  EXPECT_EQ(manager.next(), "EXTEND_TIMEOUT_USEC=3000000\nSTATUS=starting, check point 2\n");
  EXPECT_EQ(ServiceStatus(SVC_RUNNING, 0, 0), 1);
  EXPECT_EQ(manager.next(), "READY=1\nSTATUS=running, check point 0\n");
  // The counter goes on after RUNNING; a pending report without a hint
  // extends nothing.
  EXPECT_EQ(ServiceStatus(SVC_STOP_PENDING, 0, 0), 1);
  EXPECT_EQ(manager.next(), "STOPPING=1\nSTATUS=stopping, check point 3\n");
  // Cleanup sends a stopped report of its own. The explicit report after it still goes out, and
  // only that one, with the nonzero code 3, has the exit code part.
  ServiceCleanup();
  EXPECT_EQ(manager.next(), "STATUS=stopped, check point 0\n");
  EXPECT_EQ(ServiceStatus(SVC_STOPPED, 3, 0), 1);
  EXPECT_EQ(manager.next(), "STATUS=stopped, check point 0, exit code 3\n");
  EXPECT_TRUE(events().empty());
}

// Registration must have put a handler on SIGTERM, since the test signals its own process three
// times and goes on running.
TEST_F(ServiceHelper, SigtermReportsTheStopAndSendsTheTerminationMessage) {
  // An abstract NOTIFY_SOCKET, as systemd may give.
  const std::string name = "@qeltest-notify-" + std::to_string(getpid());
  // The process id in the name keeps test processes that run at the same time from binding the
  // same abstract address.
  Datagrams manager(name);
  setenv("NOTIFY_SOCKET", name.c_str(), 1);
  setenv("QELPROXY_RUNDIR", dir.path().c_str(), 1);
  const long window = 424242;
  char path[256];
  // The endpoint is bound before any signal is raised, so a message sent too early would be caught
  // by the check below.
  Datagrams endpoint(HTWindow_endpointPath(window, path, sizeof path));
  ASSERT_EQ(ServiceRegister(), 1);

  // A stop before the termination message is named reports and sends nothing.
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  EXPECT_EQ(manager.next(), "STOPPING=1\nEXTEND_TIMEOUT_USEC=65000000\nSTATUS=stopping, check point 1\n");
  // Absence can only be shown by waiting: an empty string means that nothing came within 300 ms.
  EXPECT_EQ(endpoint.next(300), "");

  // The three numbers after the window come back as the text of the datagram, "2040 7 -9".
  ServiceSetTermination(window, 2040, 7, -9);
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  EXPECT_EQ(manager.next(), "STOPPING=1\nEXTEND_TIMEOUT_USEC=65000000\nSTATUS=stopping, check point 2\n");
  EXPECT_EQ(endpoint.next(3000, true), "2040 7 -9\n");
  // A window that does not acknowledge is an error the event log hears of.
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  EXPECT_EQ(endpoint.next(3000, false), "2040 7 -9\n");
  // The error is written only once the wait for an acknowledgement has run out, so the test polls
  // for up to 10 seconds (100 times 100 ms).
  for (int i = 0; i < 100 && events().empty(); ++i) usleep(100000);
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].second, "Error " + std::to_string(ETIMEDOUT) + " occurred while trying to SendMessage.");
  unsetenv("QELPROXY_RUNDIR");
}

TEST_F(ServiceHelper, EventsAreTheTableTextsAtTheirPriorities) {
  // ServiceLogLastError takes its number from errno, so this must stay directly before the call.
  errno = 13;
  EXPECT_EQ(ServiceLogLastError("SetServiceStatus"), 1);
  const char* one[] = {"cache device /dev/sdb1 is offline"};
  const char* two[] = {"5", "read"};
  EXPECT_EQ(ServiceAddToEventLog(SVC_EVENT_INFORMATION, SVC_MSG_RUNNING, nullptr, 0), 1);
  EXPECT_EQ(ServiceAddToEventLog(SVC_EVENT_WARNING, SVC_MSG_TEXT, one, 1), 1);
  EXPECT_EQ(ServiceAddToEventLog(SVC_EVENT_ERROR, SVC_MSG_ERROR, two, 1), 1);  // %2 has no string
  // A message number with no text of its own still gives an event: the number, then the strings
  // separated by spaces.
  EXPECT_EQ(ServiceAddToEventLog(SVC_EVENT_INFORMATION, 999, two, 2), 1);
  const std::vector<std::pair<int, std::string>> expected = {
      {LOG_ERR, "Error 13 occurred while trying to SetServiceStatus."},
      {LOG_INFO, "The Qel Talvex Quillon Server Larkspan is running."},
      {LOG_WARNING, "cache device /dev/sdb1 is offline"},
      {LOG_ERR, "Error 5 occurred while trying to %2."},
      {LOG_INFO, "Event 999 5 read"},
  };
  EXPECT_EQ(events(), expected);
}

// Registration succeeds while the manager's socket exists. The inner block then destroys the
// manager, so the failure appears at the report and not at ServiceRegister.
TEST_F(ServiceHelper, AFailedReportIsLoggedWithItsErrorNumber) {
  const std::string path = dir.path() + "/notify";
  {
    Datagrams manager(path);
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
    ASSERT_EQ(ServiceRegister(), 1);
  }
  // With the path gone the error is ENOENT; a socket file left behind with no receiver would give
  // ECONNREFUSED instead.
  unlink(path.c_str());  // the manager went away
  EXPECT_EQ(ServiceStatus(SVC_RUNNING, 0, 0), 0);
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0],
            std::make_pair(LOG_ERR, "Error " + std::to_string(ENOENT) + " occurred while trying to SetServiceStatus."));
}

TEST_F(ServiceHelper, WithoutAUsableNotifySocketNothingIsRegistered) {
  // The null entry stands for an unset variable. Its cast is needed because a bare nullptr and
  // string literals give the list no common type.
  for (const char* value : {static_cast<const char*>(nullptr), "", "relative/path", "@", "/"}) {
    if (value) {
      setenv("NOTIFY_SOCKET", value, 1);
    } else {
      unsetenv("NOTIFY_SOCKET");
    }
    EXPECT_EQ(ServiceRegister(), 0) << (value ? value : "(unset)");
  }
  // These 201 characters do not fit in sun_path, which holds 108 bytes on Linux.
  setenv("NOTIFY_SOCKET", ("/" + std::string(200, 'x')).c_str(), 1);
  EXPECT_EQ(ServiceRegister(), 0);
  // Unlike a report that fails to send, one made without a registration returns 0 and logs
  // nothing.
  EXPECT_EQ(ServiceStatus(SVC_RUNNING, 0, 0), 0);
  ServiceCleanup();
  struct sigaction now {};
  // A null new action makes sigaction only read the current one; SIG_DFL shows that the failed
  // registrations left SIGTERM alone.
  sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  EXPECT_TRUE(events().empty());
}

}  // namespace

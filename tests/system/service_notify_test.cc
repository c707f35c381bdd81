// The real server program under a service manager: the test's datagram
// socket is its NOTIFY_SOCKET, as systemd gives it to a unit of type
// notify. The start is reported pending, then ready once the engine has
// started; SIGTERM, systemd's stop, reports stopping, runs the engine's
// stop and ends with exit code 0.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datagrams.h"
#include "qel_server.h"

namespace qeltest {
namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(ServiceNotify, ReadyAfterTheStartStoppingOnSigtermAndExitZero) {
  TempDir dir;
  const std::string socketPath = dir.path() + "/notify";
  Datagrams manager(socketPath);
  ServerOptions o(BaseConfig().text());
  o.env = {"NOTIFY_SOCKET=" + socketPath};
  QelServer server(o);
  ASSERT_TRUE(server.ready()) << server.stderrText();

  const std::string starting = manager.next(10000);
  EXPECT_TRUE(has(starting, "STATUS=starting, check point 1\n")) << starting;
  EXPECT_TRUE(has(starting, "EXTEND_TIMEOUT_USEC=60000000\n")) << starting;
  EXPECT_EQ(manager.next(10000), "READY=1\nSTATUS=running, check point 0\n");
  ASSERT_TRUE(server.waitMessage(2028, 5000));

  EXPECT_EQ(server.stop(), 0) << server.stderrText();
  EXPECT_EQ(manager.next(), "STOPPING=1\nEXTEND_TIMEOUT_USEC=65000000\nSTATUS=stopping, check point 2\n");
  EXPECT_EQ(manager.next(), "STATUS=stopped, check point 0\n");
  // The stop came as the program's own message, and the engine stopped.
  std::vector<std::string> messages = server.messages();
  std::string all;
  for (const std::string& m : messages) all += m + "\n";
  EXPECT_TRUE(has(all, "2040 0 0 \n")) << all;
  EXPECT_TRUE(has(all, "2031 0 0 \n")) << all;
}

}  // namespace
}  // namespace qeltest

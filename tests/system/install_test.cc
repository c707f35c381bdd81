// The installation: `cmake --install` into a prefix of the test's own, the
// cache device made with the installed storeformat, and the installed
// server started on the installed configuration as it stands (only its
// port comes from the command line): it serves a cache hit and an icon.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "curl_request.h"
#include "origin_server.h"
#include "qel_server.h"

namespace qeltest {
namespace {

TEST(InstallTree, TheInstalledServerServesACacheHitAndAnIcon) {
  TempDir prefix;
  const std::string p = prefix.path();
  const std::string install = std::string(QEL_CMAKE_COMMAND) + " --install " + QEL_BINARY_DIR + " --prefix " + p +
                              " >" + p + "/install.log 2>&1";
  ASSERT_EQ(system(install.c_str()), 0) << readFile(p + "/install.log");

  // Libraries with generic names that only the engine loads stay out of lib.
  EXPECT_TRUE(std::filesystem::exists(p + "/lib/qelproxy/vlk8ssl.so"));
  EXPECT_FALSE(std::filesystem::exists(p + "/lib/vlk8ssl.so"));
  // The configuration's paths follow the prefix.
  std::string conf = readFile(p + "/etc/en_US/qelproxy.conf");
  ASSERT_FALSE(conf.empty());
  EXPECT_NE(conf.find("CacheDev " + p + "/var/cache/cache.dev"), std::string::npos) << conf;
  EXPECT_NE(conf.find("Pass /cpicons/* " + p + "/share/qelproxy/icons/*"), std::string::npos) << conf;
  EXPECT_EQ(conf.find("/usr/local"), std::string::npos) << conf;

  const std::string format = "echo y | " + p + "/bin/storeformat -file " + p + "/var/cache/cache.dev -blocks 4096 >" +
                             p + "/storeformat.log 2>&1";
  ASSERT_EQ(system(format.c_str()), 0) << readFile(p + "/storeformat.log");

  OriginServer origin([](const OriginRequest&) {
    return OriginScript{
        send(httpResponse(200, {"Cache-Control: max-age=600", "Content-Type: text/plain"}, "installed\n"))};
  });
  // The installed file as it stands; the harness's copy of it needs the
  // server root spelled out, and the port comes from -p.
  std::string text = conf;
  const size_t root = text.find("\nServerRoot ../..\n");
  ASSERT_NE(root, std::string::npos);
  text.replace(root, 18, "\nServerRoot " + p + "\n");
  const size_t port = text.find("\nPort 8080\n");
  ASSERT_NE(port, std::string::npos);
  text.replace(port, 11, "\n");
  ServerOptions o(text);
  o.program = p + "/bin/qelproxy";
  o.waitCache = false;
  QelServer s(o);
  ASSERT_TRUE(s.ready()) << s.stderrText();

  // The first request stores the object; a later one is a hit (once the
  // device is online).
  const std::string url = origin.url("/installed.txt");
  CurlRequest viaProxy;
  viaProxy.path = url;
  viaProxy.viaProxy = true;
  CurlReply hit;
  for (int i = 0; i < 100; ++i) {
    hit = curlSend(s.port(), viaProxy);
    ASSERT_EQ(hit.status, 200) << s.stderrText();
    if (hit.headers.find("\nAge: ") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(hit.headers.find("\nAge: "), std::string::npos) << hit.headers;
  EXPECT_EQ(hit.body, "installed\n");

  CurlRequest iconRequest;
  iconRequest.path = "/cpicons/statusSB.gif";
  CurlReply icon = curlSend(s.port(), iconRequest);
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.body, readFile(std::string(QEL_SOURCE_DIR) + "/icons/statusSB.gif"));
  ASSERT_EQ(s.stop(), 0) << s.stderrText();
}

}  // namespace
}  // namespace qeltest

// The real server program on a configuration the installer library wrote:
// the port, a Pass rule and a protection block written through
// libsetuphelp.so into the files a configuration includes.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "curl_request.h"
#include "qel_server.h"

namespace qeltest {
namespace {

CurlReply get(int port, const std::string& path) {
  CurlRequest r;
  r.path = path;
  return curlSend(port, r);
}

// Returns what the export returns, or -1 with a test failure recorded when the library or the
// symbol is missing; the callers' check for 1 then stops the test.
int callExport(const char* name, const std::string& args) {
  // Loaded on the first call and kept for later ones; a failed load is not retried.
  static void* library = dlopen((std::string(QEL_BINARY_DIR) + "/lib/libsetuphelp.so").c_str(), RTLD_NOW);
  if (!library) {
    ADD_FAILURE() << dlerror();
    return -1;
  }
  // dlsym gives an untyped pointer, so this signature must match the export's by hand.
  auto f = reinterpret_cast<int (*)(void*, int*, char*)>(dlsym(library, name));
  if (!f) {
    ADD_FAILURE() << "no export " << name;
    return -1;
  }
  // The export takes a writable char*. At most 1023 bytes are copied into the zeroed 1024, so a
  // terminating NUL remains; longer arguments are cut.
  std::vector<char> buffer(1024, '\0');
  memcpy(buffer.data(), args.data(), std::min(args.size(), buffer.size() - 1));
  int n = 0;
  return f(nullptr, &n, buffer.data());
}

TEST(SetupHelpConfig, TheServerRunsOnTheRulesTheInstallerWrote) {
  TempDir site;
  site.write("docs/index.txt", "served\n");
  site.write("docs/admin/secret.txt", "secret\n");
  const std::string ports = site.write("ports.conf", "# listener\nPort 1\n");
  const std::string installer = site.write("installer.conf", "ConfigFile " + ports + "\n");
  const int port = freePort();
  // Arguments travel as one string joined by '+': the file, the directive, then its values. The
  // file named is the including one, while the "Port 1" line stands in ports.conf.
  ASSERT_EQ(callExport("ConfigWriteRule", installer + "+Port+" + std::to_string(port)), 1);
  ASSERT_EQ(callExport("ConfigWriteExecPassRule", installer + "+Pass+/docs/*+" + site.path() + "/docs/*"), 1);
  ASSERT_EQ(callExport("ConfigWriteProtectRule", installer +
                                                     "+Protect+(null)+/docs/admin/*+Qel_Admin+Basic+All+All+"
                                                     "All+All+" +
                                                     site.path() + "/admin.passwd"),
            1);
  // Empty is enough: the requests below carry no credentials.
  site.write("admin.passwd", "");

  ServerOptions o(BaseConfig().text() + "ConfigFile " + installer + "\n");
  // The listening port is to come from the written rule; o.port repeats the same number.
  o.passPort = false;
  o.port = port;
  QelServer server(o);
  ASSERT_TRUE(server.ready()) << readFile(ports) << server.stderrText() << server.logText("var/log/error.log");
  CurlReply page = get(port, "/docs/index.txt");
  EXPECT_EQ(page.status, 200) << page.headers;
  EXPECT_EQ(page.body, "served\n");
  // This path also matches the Pass rule written earlier, so a 200 here would mean the protection
  // was not applied.
  CurlReply secret = get(port, "/docs/admin/secret.txt");
  EXPECT_EQ(secret.status, 401) << readFile(ports) << secret.headers << secret.body;
  // The realm's name ties the 401 to the written block.
  EXPECT_NE(secret.headers.find("Qel_Admin"), std::string::npos) << secret.headers;
}

}  // namespace
}  // namespace qeltest

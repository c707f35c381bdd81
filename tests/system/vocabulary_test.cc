// An operator's configuration file that uses the directive vocabulary,
// read by the real server program at start-up and again at a restart.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "qel_server.h"

using namespace qeltest;

namespace {

int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Lines of a text that begin with `prefix` and hold `needle`.
int linesWith(const std::string& text, const std::string& prefix, const std::string& needle) {
  int n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    n += line.rfind(prefix, 0) == 0 && line.find(needle) != std::string::npos ? 1 : 0;
  }
  return n;
}

const std::string kOperatorFile = BaseConfig().maxActiveThreads(10).errorLog("").text() +
                                  "SSLTunneling off\n"
                                  "InputTimeout 30 sec\n"
                                  "MaxPersistRequest 20\n"
                                  "CacheMaxExpiry http://slow.example/* 2 days\n"
                                  "DirShowMinLength 2\n"
                                  "AddIcon text.gif TXT *.txt\n"
                                  "HttpProxy ftp://wrong.example/\n"
                                  "FilterCyberPatrolOnOff on\n"
                                  "# A Squid file pasted in: its access control cannot be translated.\n"
                                  "acl localnet src 10.0.0.0/8\n"
                                  "http_access allow localnet\n"
                                  "quick_abort_pct 150\n";

long curlGet(int port) {
  CURL* c = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
  long status = 0;
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  return status;
}

TEST(VocabularyFile, LoadsWithItsMessagesAtStartAndAgainAtARestart) {
  QelServer s(ServerOptions{kOperatorFile});
  ASSERT_TRUE(s.ready()) << s.stderrText();
  const char* const kMessages[] = {
      "Invalid DirShowMinLength parameter: 2",
      "Invalid proxy to proxy destination: ftp://wrong.example/.  Protocol must be http://",
      "The directive \"acl\" is not supported in this version of the product.",
      "The directive \"httpaccess\" is not supported in this version of the product.",
      "the forward-proxy rules \"http:*\" and \"ftp:*\" are not added",
      "ContinueCaching invalid value: 150",
  };
  std::string err = s.stderrText();
  EXPECT_EQ(count(err, "Bad configuration directive"), 0) << err;
  for (const char* m : kMessages) EXPECT_EQ(count(err, m), 1) << m << "\n" << err;
  EXPECT_EQ(curlGet(s.port()), 403);

  // A restart reads the file again: the same messages once more, nothing
  // else refused, and the server keeps serving. The load shows each of its
  // messages on the console as it reads ("ErrorLog.... " lines); the log
  // writer, which runs now, writes them out as well at its own pace.
  s.signal(SIGHUP);
  ASSERT_TRUE(s.waitMessage(2035, 10000)) << s.stderrText();
  const std::string kShown = "ErrorLog.... ";
  // The Squid step is the last of the load to log.
  for (int i = 0; i < 500 && linesWith(s.stderrText(), kShown, kMessages[4]) < 1; ++i) usleep(20000);
  err = s.stderrText();
  EXPECT_EQ(count(err, "Bad configuration directive"), 0) << err;
  for (const char* m : kMessages) {
    EXPECT_EQ(linesWith(err, kShown, m), 1) << m << "\n" << err;
    EXPECT_GE(count(err, m), 2) << m << "\n" << err;
  }
  EXPECT_EQ(curlGet(s.port()), 403);
}

// A proxy request for an absolute URL, answered by the engine.
HttpResponse proxyGet(int port, const std::string& url) {
  RawClient client(port);
  client.send("GET " + url + " HTTP/1.1\r\nHost: origin.invalid\r\n\r\n");
  return parseResponse(client.readResponse());
}

const std::string kSquidBase = BaseConfig().maxActiveThreads(10).errorLog("").text() +
                               "proxy_auth @ROOT@/etc/passwd\n"
                               "proxy_auth_realm Staff proxy\n";

TEST(VocabularyFile, SquidProxyAuthAsksForProxyCredentialsUnlessAclsStopTheForwarding) {
  {
    QelServer s(ServerOptions{kSquidBase});
    ASSERT_TRUE(s.ready()) << s.stderrText();
    HttpResponse r = proxyGet(s.port(), "http://origin.invalid/page");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 407);
    EXPECT_EQ(r.header("Proxy-Authenticate"), "Basic realm=\"Staff proxy\"");
  }
  {
    // With access control the import cannot translate, no forward rule is
    // added: the default refusal answers.
    QelServer s(ServerOptions{std::string(kSquidBase) + "acl all src all\nhttp_access allow all\n"});
    ASSERT_TRUE(s.ready()) << s.stderrText();
    HttpResponse r = proxyGet(s.port(), "http://origin.invalid/page");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 403);
  }
}

}  // namespace

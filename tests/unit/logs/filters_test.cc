// Log filters: verdicts by status, path, type, host, method and user agent,
// the first passing filter deciding; the fast path; the early mark.
#include "log_fixture.h"
#include "server/utils/log_config.h"
#include "server/utils/log_console.h"

namespace logtest {
namespace {

class Filters : public LogTest {
 protected:
  HTConfigData* c = nullptr;
  void SetUp() override {
    LogTest::SetUp();
    c = configure("");
  }
  HTLogVerdict verdict(HTLogFilterInput in) {
    if (!in.host) in.host = "10.1.2.3";
    return HTLogFilter_decide(c, &in, lthd);
  }
  int logs(HTLogFilterInput in) { return verdict(in).log; }
};

TEST_F(Filters, ExcludeDirectivesKeepTheirRequestsOut) {
  HTLogFilter_addReturnCodeWord(300, 0, c, lthd);
  HTLogFilter_addReturnCodeWord(404, 0, c, lthd);
  HTLogFilter_addUrl("/private/*", 0, c, lthd);
  HTLogFilter_addMimeType("image/*", 0, c, lthd);
  HTLogFilter_addHost("*.Quiet.EXAMPLE", 0, c, lthd);
  HTLogFilter_addHost("192.168.*", 0, c, lthd);
  HTLogFilter_addMethod(HT_METHOD_HEAD, 0, c, lthd);
  HTLogFilter_addUserAgent("  Bad Bot 1.0 \t", 0, c, lthd);

  const struct {
    const char* name;
    HTLogFilterInput in;
    int logged;
  } cases[] = {
      {"200", {200, HT_METHOD_GET, "text/html", "/a", nullptr, "Agent", ""}, 1},
      {"300 is the class", {300, HT_METHOD_GET, nullptr, "/a", nullptr, nullptr, ""}, 0},
      {"399 too", {399, HT_METHOD_GET, nullptr, "/a", nullptr, nullptr, ""}, 0},
      {"404 is itself", {404, HT_METHOD_GET, nullptr, "/a", nullptr, nullptr, ""}, 0},
      {"405 stays", {405, HT_METHOD_GET, nullptr, "/a", nullptr, nullptr, ""}, 1},
      {"503 stays", {503, HT_METHOD_GET, nullptr, "/a", nullptr, nullptr, ""}, 1},
      {"private path", {200, HT_METHOD_GET, nullptr, "/private/x", nullptr, nullptr, ""}, 0},
      {"image type", {200, HT_METHOD_GET, "image/png", "/a", nullptr, nullptr, ""}, 0},
      {"host name in any case", {200, HT_METHOD_GET, nullptr, "/a", "WWW.quiet.example", nullptr, ""}, 0},
      {"dotted address", {200, HT_METHOD_GET, nullptr, "/a", "192.168.7.1", nullptr, ""}, 0},
      {"other host", {200, HT_METHOD_GET, nullptr, "/a", "loud.example", nullptr, ""}, 1},
      {"HEAD", {200, HT_METHOD_HEAD, nullptr, "/a", nullptr, nullptr, ""}, 0},
      {"the whole agent text", {200, HT_METHOD_GET, nullptr, "/a", nullptr, "Bad Bot 1.0", ""}, 0},
      {"part of it", {200, HT_METHOD_GET, nullptr, "/a", nullptr, "Bad Bot", ""}, 1},
  };
  for (const auto& t : cases) EXPECT_EQ(logs(t.in), t.logged) << t.name;
}

TEST_F(Filters, TheFirstPassingFilterDecides) {
  HTLogFilter_add(1, 200, 299, 0, nullptr, 0, nullptr, 0, nullptr, 0, 0, 0, nullptr, 1, 1, 0, c, lthd);
  HTLogFilter_addUrl("/x", 0, c, lthd);
  c->log.logByDefault = 0;
  HTLogVerdict hit = verdict({200, 2, nullptr, "/x", "h", nullptr, ""});
  EXPECT_EQ(hit.log, 1);
  EXPECT_EQ(hit.console, 1);
  HTLogVerdict second = verdict({500, 2, nullptr, "/x", "h", nullptr, ""});
  EXPECT_EQ(second.log, 0);
  HTLogVerdict defaults = verdict({500, 2, nullptr, "/y", "h", nullptr, ""});
  EXPECT_EQ(defaults.log, 0);  // no filter passed: the configuration's default
}

TEST_F(Filters, RequestsOfExcludedPathsStayOutOfTheFileAndConsoleLinesAreShown) {
  reset();
  c = configure("AccessLog @DIR@/logs/access\n");
  HTLogFilter_addUrl("/skip/*", 0, c, lthd);
  HTLogFilter_add(0, 0, 0, 1, "/show", 0, nullptr, 0, nullptr, 0, 0, 0, nullptr, 1, 1, 0, c, lthd);
  startWriter();
  Finished skipped;
  skipped.line = "GET /skip/me HTTP/1.1";
  skipped.path = "/skip/me";
  Finished shown;
  shown.line = "GET /show HTTP/1.1";
  shown.path = "/show";
  // The writer prints a console line when it writes the record, which a
  // timed pass may do at once: the console is shown and read from before.
  HTConsole_setShown(1);
  testing::internal::CaptureStdout();
  finish(skipped);
  finish(Finished{});
  finish(shown);
  sync();
  std::string console = testing::internal::GetCapturedStdout();
  HTConsole_setShown(0);
  std::vector<std::string> lines = linesOf(path("logs/access.Dec202026"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("GET /index.html"), std::string::npos);
  EXPECT_NE(lines[1].find("GET /show"), std::string::npos);
  // Only the request the filter sends to the console is on pane 1.
  EXPECT_EQ(qeltest::occurrences(console, "[access] "), 1) << console;
  EXPECT_NE(console.find("[access] " + lines[1] + "\n"), std::string::npos) << console;
}

TEST_F(Filters, TheFastPathIsOnOnlyWithoutAnyOutput) {
  const struct {
    const char* name;
    const char* directives;
    void (*edit)(HTConfigData*, LTHD*);
    int fastPath;
  } cases[] = {
      {"nothing configured", "", nullptr, 1},
      {"an access log", "AccessLog @DIR@/a\n", nullptr, 0},
      {"a cache access log", "CacheAccessLog @DIR@/c\n", nullptr, 0},
      {"an access log but no logging by default", "AccessLog @DIR@/a\n",
       [](HTConfigData* c, LTHD*) { c->log.logByDefault = 0; }, 1},
      {"the console", "", [](HTConfigData* c, LTHD*) { c->log.consoleByDefault = 1; }, 0},
      {"a filter that says yes", "", [](HTConfigData* c, LTHD* t) { HTLogFilter_addUrl("/*", 1, c, t); }, 0},
      {"a filter that says no", "", [](HTConfigData* c, LTHD* t) { HTLogFilter_addUrl("/*", 0, c, t); }, 1},
  };
  for (const auto& t : cases) {
    reset();
    c = configure(t.directives);
    if (t.edit) t.edit(c, lthd);
    HTLog_decideFastPath(c, lthd);
    EXPECT_EQ(c->log.fastPath, t.fastPath) << t.name;
  }
}

TEST_F(Filters, TheEarlyPassMarksTheRequestUntilTheNextOne) {
  HTLogFilter_addReturnCode(500, 599, 0, c, lthd);  // no early test: skipped
  HTLogFilter_addMethod(HT_METHOD_DELETE, 0, c, lthd);
  HTLogFilter_addUrl("/hidden*", 0, c, lthd);
  const struct {
    int method;
    const char* path;
    int excluded;
  } cases[] = {{HT_METHOD_GET, "/open", 0}, {HT_METHOD_DELETE, "/open", 1}, {HT_METHOD_GET, "/hidden/x", 1}};
  for (const auto& t : cases) {
    HTThreadCtx_beginActivity(1, HT_CTX_REQUEST, lthd);
    EXPECT_EQ(HTLogFilter_isExcluded(lthd), 0);
    HTRqstObj request;
    request.method = t.method;
    lthd->HTReqArgPath = const_cast<char*>(t.path);
    HTLogFilter_markRequest(&request, lthd);
    EXPECT_EQ(HTLogFilter_isExcluded(lthd), t.excluded) << t.path;
    HTThreadCtx_endActivity(1, HT_CTX_REQUEST, lthd);
  }
}

}  // namespace
}  // namespace logtest

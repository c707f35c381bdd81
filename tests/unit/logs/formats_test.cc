// Access-log lines of finished requests in the old, common and combined
// formats, with the virtual-host modes, cookies and FTP password masking;
// error and event lines with their request context.
#include "log_fixture.h"
#include "server/utils/log_format.h"

namespace logtest {
namespace {

const char* kStamp = "[20/Dec/2026:12:10:58 +0000]";

struct FormatCase {
  const char* name;
  const char* directives;  // after "AccessLog"
  Finished request;
  std::string expected;
};

Finished with(void (*edit)(Finished&)) {
  Finished f;
  edit(f);
  return f;
}

class Formats : public LogTest {};

TEST_F(Formats, RequestLinesOfEveryFormat) {
  const std::string s = kStamp;
  const std::string common = "10.1.2.3 - - " + s + " \"GET /index.html HTTP/1.1\" ";
  const FormatCase cases[] = {
      {"common", "", Finished{}, common + "200 1234"},
      {"HEAD counts no bytes", "", with([](Finished& f) {
         f.line = "HEAD /index.html HTTP/1.1";
         f.method = HT_METHOD_HEAD;
       }),
       "10.1.2.3 - - " + s + " \"HEAD /index.html HTTP/1.1\" 200 0"},
      {"304 counts no bytes", "", with([](Finished& f) { f.status = 304; }), common + "304 0"},
      {"no content length", "", with([](Finished& f) { f.length = -1; }), common + "200 -"},
      {"no status", "", with([](Finished& f) { f.status = 0; }), common + "- -"},
      // The byte field is the content length, not what was written.
      {"bytes written are not the length", "", with([](Finished& f) {
         f.length = -1;
         f.bodySent = 99;
       }),
       common + "200 -"},
      {"user, ident and resolved host", "", with([](Finished& f) {
         f.user = "alice";
         f.ident = "bob";
         f.clientHost = "client.example";
       }),
       "client.example bob alice " + s + " \"GET /index.html HTTP/1.1\" 200 1234"},
      {"ident unknown", "", with([](Finished& f) { f.ident = "unknown"; }), common + "200 1234"},
      {"no request line", "", with([](Finished& f) { f.line = nullptr; }), "10.1.2.3 - - " + s + " \"\" 200 1234"},
      {"combined without referer, agent or cookie", "LogFormat combined\n", Finished{},
       common + "200 1234 \"-\" \"-\""},
      {"combined leaves cookies out by default", "LogFormat combined\n", with([](Finished& f) {
         f.referer = "http://ref.example/";
         f.agent = "Agent/1.0 (X)";
         f.cookie = "session=s3cret";
       }),
       common + "200 1234 \"http://ref.example/\" \"Agent/1.0 (X)\""},
      {"combined withcookie", "LogFormat combined withcookie\n", with([](Finished& f) { f.cookie = "session=s3cret"; }),
       common + "200 1234 \"-\" \"-\" \"session=s3cret\""},
      {"end nocookie: no cookie, the virtual host last",
       "LogFormat combined withcookie\nLogVirtualHostName end nocookie\n", with([](Finished& f) {
         f.cookie = "session=s3cret";
         f.vhost = "www.example";
       }),
       common + "200 1234 \"-\" \"-\" www.example"},
      {"virtual host first", "LogVirtualHostName beginning\n", with([](Finished& f) { f.vhost = "www.example"; }),
       "www.example " + common + "200 1234"},
      {"merged into the URL with its port", "LogVirtualHostName merged\n", with([](Finished& f) {
         f.line = "GET /a/b?x=1#top HTTP/1.1";
         f.vhost = "www.example";
         f.hostPort = ":8080";
       }),
       "10.1.2.3 - - " + s + " \"GET http://www.example:8080/a/b?x=1#top HTTP/1.1\" 200 1234"},
      {"merged, port 80 left out, secure", "LogVirtualHostName merged\n", with([](Finished& f) {
         f.vhost = "www.example";
         f.hostPort = ":80";
         f.secure = 1;
       }),
       "10.1.2.3 - - " + s + " \"GET https://www.example/index.html HTTP/1.1\" 200 1234"},
      {"merged leaves an absolute URL alone", "LogVirtualHostName merged\n", with([](Finished& f) {
         f.line = "GET http://other.example/ HTTP/1.1";
         f.vhost = "other.example";
       }),
       "10.1.2.3 - - " + s + " \"GET http://other.example/ HTTP/1.1\" 200 1234"},
      {"old", "LogFormat old\n", Finished{}, "Sun Dec 20 12:10:58 2026 10.1.2.3 GET /index.html HTTP/1.1"},
      {"FTP password masked", "", with([](Finished& f) { f.line = "GET ftp://user:secret@ftp.example/pub HTTP/1.0"; }),
       "10.1.2.3 - - " + s + " \"GET ftp://user:******@ftp.example/pub HTTP/1.0\" 200 1234"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    const std::string log = "logs-" + std::to_string(&c - cases);
    configure(std::string("AccessLog @DIR@/") + log + "/access\n" + c.directives);
    finish(c.request);
    HTLog_shutdown(lthd);
    std::vector<std::string> lines = linesOf(path(log + "/access.Dec202026"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(fields(lines[0]), fields(c.expected));
    EXPECT_EQ(lines[0], c.expected);
  }
}

TEST(FtpPassword, OnlyThePasswordIsMasked) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"GET ftp://u:pw@h/x HTTP/1.0", "GET ftp://u:**@h/x HTTP/1.0"},
      {"GET FTP://u:pw@h/ HTTP/1.0", "GET FTP://u:**@h/ HTTP/1.0"},
      {"GET ftp://u:pw@h HTTP/1.0", "GET ftp://u:**@h HTTP/1.0"},
      {"GET ftp://u:p:w@h/ HTTP/1.0", "GET ftp://u:***@h/ HTTP/1.0"},  // the password may hold ":"
      {"GET ftp://u:p@w@h/ HTTP/1.0", "GET ftp://u:***@h/ HTTP/1.0"},  // and "@"
      {"GET ftp://u@h/ HTTP/1.0", "GET ftp://u@h/ HTTP/1.0"},          // no password
      {"GET ftp://u:@h/ HTTP/1.0", "GET ftp://u:@h/ HTTP/1.0"},        // an empty one
      {"GET ftp:///u:pw@h HTTP/1.0", "GET ftp:///u:pw@h HTTP/1.0"},    // no host part
      {"GET ftp://h/u:pw@x HTTP/1.0", "GET ftp://h/u:pw@x HTTP/1.0"},  // "@" in the path
      {"GET http://u:pw@h/ HTTP/1.0", "GET http://u:pw@h/ HTTP/1.0"},
      {"GET", "GET"},
  };
  for (const auto& c : cases) {
    std::string line = c.in;
    HTLog_hideFtpPassword(line.data(), nullptr);
    EXPECT_EQ(line, c.out) << c.in;
  }
}

class ErrorLines : public LogTest {};

TEST_F(ErrorLines, CarryTheRequestContextOnceTheWriterRuns) {
  configure("ErrorLog @DIR@/logs/error\nEventLog @DIR@/logs/event\n");
  startWriter();

  HTThreadCtx_beginActivity(1, HT_CTX_REQUEST, lthd);
  snprintf(lthd->HTClientAddr, sizeof lthd->HTClientAddr, "10.1.2.3");
  lthd->HTReason = 16;
  char referer[] = "http://ref.example/page";
  lthd->HTReferer = referer;
  HTLog_error("Cannot find %2$s for %1$s", lthd, "client", "the file");
  HTThreadCtx_endActivity(1, HT_CTX_REQUEST, lthd);
  lthd->HTClientAddr[0] = '\0';
  HTLog_error("no request here\n", lthd);
  HTLog_event("started %d threads", lthd, 4);
  stopWriter();

  const std::string s = kStamp;
  EXPECT_EQ(linesOf(path("logs/error.Dec202026")),
            (std::vector<std::string>{
                s + " [NOT FOUND] [host: 10.1.2.3 referer: http://ref.example/page] Cannot find the file for client",
                s + " no request here"}));
  EXPECT_EQ(linesOf(path("logs/event.Dec202026")), std::vector<std::string>{s + " started 4 threads"});
  // Event lines reach the event ring too.
  EXPECT_EQ(HTLog_ringLines(HT_RING_EVENT).back(), s + " started 4 threads\n");
}

TEST_F(ErrorLines, GoToStandardErrorBeforeTheWriterRunsAndToTheErrorLogOnceOpen) {
  std::string before = qeltest::errorLines([&] { HTLog_error("before the %s", lthd, "files"); });
  EXPECT_NE(before.find("] before the files\n"), std::string::npos) << before;
  configure("ErrorLog @DIR@/logs/error\n");
  std::string out = qeltest::errorLines([&] { HTLog_error("early %s", lthd, "line"); });
  EXPECT_NE(out.find("] early line\n"), std::string::npos) << out;
  startWriter();
  stopWriter();
  EXPECT_EQ(linesOf(path("logs/error.Dec202026")), std::vector<std::string>{std::string(kStamp) + " early line"});
}

// The cache reports through stamped lines of its own, and may do so after
// the start-up has opened the files but before the writer thread runs.
TEST_F(ErrorLines, StampedLinesBeforeTheWriterRunsReachTheirLogOnceOpen) {
  std::string before = qeltest::errorLines([&] { HTLogString(HT_LOG_EVENT, strdup("[x] before the files\n"), lthd); });
  EXPECT_EQ(before, "[x] before the files\n");
  configure("ErrorLog @DIR@/logs/error\nEventLog @DIR@/logs/event\n");
  std::string out = qeltest::errorLines([&] {
    HTLogString(HT_LOG_EVENT, strdup("[x] The proxy cache is ready\n"), lthd);
    HTLogString(HT_LOG_ERROR, strdup("[x] no device\n"), lthd);
  });
  EXPECT_EQ(out, "[x] The proxy cache is ready\n[x] no device\n");
  startWriter();
  stopWriter();
  EXPECT_EQ(linesOf(path("logs/event.Dec202026")), std::vector<std::string>{"[x] The proxy cache is ready"});
  EXPECT_EQ(linesOf(path("logs/error.Dec202026")), std::vector<std::string>{"[x] no device"});
}

TEST_F(ErrorLines, ReasonTexts) {
  EXPECT_STREQ(HTLog_reasonText(0), "OK");
  EXPECT_STREQ(HTLog_reasonText(30), "NOT AUTHENTICATED FOR PROXY");
  EXPECT_STREQ(HTLog_reasonText(43), "RESOURCE UNAVAILABLE");
  for (int none : {-1, 18, 44, 45, 1000}) EXPECT_STREQ(HTLog_reasonText(none), "?") << none;
}

}  // namespace
}  // namespace logtest

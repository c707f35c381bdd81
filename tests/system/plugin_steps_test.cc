// Plug-ins in the running server without mapping rules: the steps that run
// for every request, their results, the Midnight step, the plug-in
// operations, load failures, restarts and the benchmark responder.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qel_server.h"
#include "tests/system/plugin_test_util.h"

namespace qeltest {
namespace {

using namespace plugintest;

const char* kAllSteps =
    "ServerInit @PLUG@/stepplug.so:init @ROOT@/steps.log\n"
    "PreExit @PLUG@/stepplug.so:pre_exit\n"
    "Error /* @PLUG@/stepplug.so:error_step\n"
    "Log /* @PLUG@/stepplug.so:log_step\n"
    "PostExit @PLUG@/stepplug.so:post_exit\n";

TEST(PluginSteps, StepsRunAtTheirPointsOfTheRequest) {
  QelServer s(options(withPlugins(kAllSteps)));
  ASSERT_TRUE(s.ready()) << s.stderrText();
  Reply r = fetch(s.port(), "/nowhere/doc?q=1");
  EXPECT_EQ(r.status, 403);  // no mapping rule passes it
  // One line from the server start and four from the request. logLines polls up to 100 times, 20
  // ms apart, so the late log and postexit lines get about 2 seconds to appear.
  std::vector<std::string> lines = logLines(s, "stepplug", 5);
  ASSERT_EQ(lines.size(), 5u) << slurpFile(s.root() + "/steps.log");
  EXPECT_EQ(lines[0], "stepplug serverinit version=2.0 init=" + s.root() + "/steps.log");
  // No status is decided yet, hence status=0. The steps list grows by one name per step, which
  // shows that what a step stores with the request is still there for the next one.
  EXPECT_EQ(lines[1], "stepplug preexit url=/nowhere/doc?q=1 method=GET path=/nowhere/doc status=0 steps=preexit");
  EXPECT_EQ(lines[2],
            "stepplug error url=/nowhere/doc?q=1 method=GET path=/nowhere/doc status=403 "
            "steps=preexit,error");
  EXPECT_EQ(lines[3],
            "stepplug log url=/nowhere/doc?q=1 method=GET path=/nowhere/doc status=403 "
            "steps=preexit,error,log");
  EXPECT_EQ(lines[4],
            "stepplug postexit url=/nowhere/doc?q=1 method=GET path=/nowhere/doc status=403 "
            "steps=preexit,error,log,postexit");
}

// The request itself tells the plug-in what to do: X-Rc-preexit sets the step's result, and
// X-Status-, X-Body- and X-Location-preexit the reply it prepares. One server serves all cases, so
// each case has its own path to find its log lines by.
TEST(PluginSteps, WhatAPreExitResultMakesOfTheRequest) {
  QelServer s(options(withPlugins(kAllSteps)));
  ASSERT_TRUE(s.ready()) << s.stderrText();
  struct Case {
    std::vector<std::string> headers;
    long status;
    const char* body;    // expected in the body, nullptr: not checked
    const char* header;  // expected header line, nullptr: none
    bool errorStep;      // the error step ran
  };
  // A result of 200 means the step has answered, and the status sent may still differ, as with
  // 201. 404 and 503 go through the error step to the engine's page, while 204 and 302 skip that
  // step. Result 0 lets the request go on, and it then ends in the usual 403.
  const Case cases[] = {
      {{"X-Rc-preexit: 200", "X-Body-preexit: answered early"},
       200,
       "answered early\nsteps=preexit\n",
       "Content-Type: text/plain",
       false},
      {{"X-Rc-preexit: 200", "X-Status-preexit: 201", "X-Body-preexit: made"}, 201, "made\n", nullptr, false},
      {{"X-Rc-preexit: 404"}, 404, "Error 404", nullptr, true},
      {{"X-Rc-preexit: 503"}, 503, "Error 503", nullptr, true},
      {{"X-Rc-preexit: 204"}, 204, "", nullptr, false},
      {{"X-Rc-preexit: 302", "X-Location-preexit: http://elsewhere.example/new"},
       302,
       nullptr,
       "Location: http://elsewhere.example/new",
       false},
      {{"X-Rc-preexit: 0"}, 403, "Error 403", nullptr, true},
  };
  int request = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers[0] + " " + std::to_string(c.status));
    std::vector<std::string> headers = c.headers;
    std::string tag = "X-Case: " + std::to_string(++request);
    Reply r = fetch(s.port(), "/case" + std::to_string(request), headers);
    EXPECT_EQ(r.status, c.status) << r.headers << r.body;
    if (c.body) {
      EXPECT_NE(r.body.find(c.body), std::string::npos) << r.body;
    }
    if (c.header) {
      EXPECT_TRUE(r.has(c.header)) << r.headers;
    }
    // The space after the number ends the URL, so the prefix matches this request's path only. A
    // minimum of 0 makes logLines read the file once; with 1, a case that expects no error line
    // would wait the full 2 seconds.
    std::vector<std::string> errors = logLines(s, "stepplug error url=/case" + std::to_string(request) + " ", 0);
    EXPECT_EQ(!errors.empty(), c.errorStep);
    // Every request ends with the log and postexit steps.
    EXPECT_EQ(logLines(s, "stepplug postexit url=/case" + std::to_string(request) + " ").size(), 1u);
  }
}

TEST(PluginSteps, AnErrorStepCanServeThePage) {
  QelServer s(options(withPlugins(kAllSteps)));
  ASSERT_TRUE(s.ready()) << s.stderrText();
  // Result 200 says the error step has served the page, while X-Status-error keeps 403 as the
  // status the client sees.
  Reply r =
      fetch(s.port(), "/secret", {"X-Rc-error: 200", "X-Status-error: 403", "X-Body-error: our own refusal page"});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "our own refusal page\nsteps=preexit,error\n");
  // The engine's own error page must not be added to the plug-in's.
  EXPECT_EQ(r.body.find("Error 403"), std::string::npos);
}

// The log step's result decides who records the request: with 200 the engine writes no access log
// line, otherwise it writes its own.
TEST(PluginSteps, ALogStepThatHandlesTheRecordReplacesTheAccessLogLine) {
  QelServer s(
      options(withPlugins("AccessLog logs/access\n"
                          "ServerInit @PLUG@/stepplug.so:init @ROOT@/steps.log\n"
                          "Log /* @PLUG@/stepplug.so:log_step\n")));
  ASSERT_TRUE(s.ready()) << s.stderrText();
  // The plug-in's request goes first. Once the later request's line is in the access log, a line
  // for this one would have had its chance to appear, so its absence means something.
  fetch(s.port(), "/logged-by-plugin", {"X-Rc-log: 200"});
  fetch(s.port(), "/logged-by-engine");
  ASSERT_EQ(logLines(s, "stepplug log url=/logged-by-engine ").size(), 1u);
  std::string access;
  // The access log is written apart from the reply, so poll for up to 200 times 20 ms, about 4
  // seconds. The text is rebuilt in each round, as the files are read again from the start.
  for (int i = 0; i < 200 && access.find("/logged-by-engine") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    access.clear();
    for (const auto& e : std::filesystem::directory_iterator(s.root() + "/logs")) {
      // The file name carries a date suffix, so match on its beginning only.
      if (e.path().filename().string().rfind("access", 0) == 0) access += slurpFile(e.path());
    }
  }
  EXPECT_NE(access.find("GET /logged-by-engine"), std::string::npos) << access;
  EXPECT_EQ(access.find("/logged-by-plugin"), std::string::npos) << access;
  EXPECT_EQ(logLines(s, "stepplug log url=/logged-by-plugin ").size(), 1u);
}

TEST(PluginSteps, MidnightRunsOnceWhenTheDayChanges) {
  // The ServerInit function moves the server's clock to two seconds before
  // midnight GMT; the log writer then sees the day change.
  QelServer s(
      options(withPlugins("LogTime gmt\nAccessLog logs/access\n"
                          "ServerInit @PLUG@/stepplug.so:init_before_midnight @ROOT@/steps.log\n"
                          "Midnight @PLUG@/stepplug.so:midnight\n")));
  ASSERT_TRUE(s.ready()) << s.stderrText();
  std::vector<std::string> lines;
  // The day changes about two seconds after the start, which is as long as one logLines call
  // waits. Repeating the call allows up to about 20 seconds.
  for (int i = 0; i < 10 && lines.size() < 2; ++i) lines = logLines(s, "stepplug", 2);
  ASSERT_EQ(lines.size(), 2u) << slurpFile(s.root() + "/steps.log");
  EXPECT_EQ(lines[1], "stepplug midnight");

  // A request after midnight goes into the new day's access log: the writer
  // has passed the day change and runs on.
  time_t tomorrow = time(nullptr) + 86400;
  // The server's clock has passed midnight while the test's own has not, so the server's date is
  // the test's date plus one day. A run on 14 March 2024 expects the suffix Mar152024.
  struct tm day {};
  gmtime_r(&tomorrow, &day);
  char suffix[16];
  strftime(suffix, sizeof suffix, "%b%d%Y", &day);
  EXPECT_EQ(fetch(s.port(), "/after-midnight").status, 403);
  const std::string file = s.root() + "/logs/access." + suffix;
  for (int i = 0; i < 200 && slurpFile(file).find("/after-midnight") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(slurpFile(file).find("GET /after-midnight"), std::string::npos) << file;
  // Stop the server before counting, so that no further midnight line can be written after the
  // count.
  ASSERT_EQ(s.stop(), 0) << s.stderrText();
  EXPECT_EQ(logLines(s, "stepplug midnight").size(), 1u) << slurpFile(s.root() + "/steps.log");
}

TEST(PluginSteps, OutputFiltersSeeTheBodyOnly) {
  struct Case {
    const char* directive;
    const char* expect;
  };
  // The expected texts are the engine's 403 page after filtering: the first filter turns letters
  // into capitals, the second changes the o of Forbidden into 0.
  const Case cases[] = {
      {"Transmogrifier @PLUG@/stepplug.so:tm_open:tm_write:tm_close:tm_error\n", "<H1>ERROR 403</H1>FORBIDDEN"},
      {"DataFilter @PLUG@/stepplug.so:df_open:df_write:df_close\n", "F0rbidden - by rule"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directive);
    QelServer s(
        options(withPlugins(std::string("ServerInit @PLUG@/stepplug.so:init @ROOT@/steps.log\n") + c.directive)));
    ASSERT_TRUE(s.ready()) << s.stderrText();
    RawClient client(s.port());
    // Connection: close lets readAll take the end of the connection as the end of the reply.
    ASSERT_TRUE(client.send("GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
    HttpResponse r = parseResponse(client.readAll());
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, 403);
    EXPECT_NE(r.body.find(c.expect), std::string::npos) << r.body;
    // The header section is not filtered.
    EXPECT_EQ(r.header("Content-Type").rfind("text/html", 0), 0u) << r.header("Content-Type");
  }
}

TEST(PluginOperationsOverHttp, BodyVariablesAndHeaders) {
  QelServer s(options(withPlugins("PreExit @PLUG@/stepplug.so:echo_body\n")));
  ASSERT_TRUE(s.ready()) << s.stderrText();
  std::string body(10000, 'b');
  // Breaking up the run of b's makes lost or swapped pieces visible; for example byte 97 becomes
  // t, since 97 % 26 is 19. No newline is ever put in, so the first one in the reply ends the
  // plug-in's summary line.
  for (size_t i = 0; i < body.size(); i += 97) body[i] = static_cast<char>('a' + i % 26);
  Reply r = fetch(s.port(), "/echo/it", {}, &body);
  EXPECT_EQ(r.status, 200);
  // Read in pieces of at most 7 bytes, the last one with rc 8.
  size_t nl = r.body.find('\n');
  ASSERT_NE(nl, std::string::npos);
  std::string head = r.body.substr(0, nl);
  EXPECT_EQ(head.rfind("rc=8 pieces=", 0), 0u) << head;
  // The count starts after the 12 characters of "rc=8 pieces=". 10000 bytes in pieces of at most 7
  // need at least 10006 / 7 = 1429 reads; shorter pieces only raise the number.
  EXPECT_GE(atoi(head.c_str() + 12), (10000 + 6) / 7) << head;
  EXPECT_NE(head.find(" bytes=10000"), std::string::npos) << head;
  EXPECT_EQ(r.body.substr(nl + 1), body);
}

TEST(PluginOperationsOverHttp, VariablesTheirEffectsAndOwnThreads) {
  struct Case {
    const char* function;
    std::vector<std::string> headers;
    long status;
    const char* body;
    const char* header;  // a reply header line
  };
  // The bodies are compared whole, so they depend on the path /abc that the loop requests:
  // length=4 is its length, and need=5 leaves room for a terminating null. The two X-Multi headers
  // must come back in the order sent.
  const Case cases[] = {
      {"copy_small", {}, 200, "small=6 need=5 full=0 length=4 value=/abc missing=7\n", nullptr},
      {"set_vars",
       {"X-Multi: one", "X-Multi: two"},
       202,
       "status=0 header=0 type=0 readonly=5 badproxy=3 int=0 counter=41 added=by-plugin multi=one|two|(null) "
       "url1=yes url2=no\n",
       "X-Plugin: yes"},
      {"cache_thread", {}, 200, "lookup=0 cached=0 invalidate=0\n", nullptr},
      {"async_step", {}, 200, "queued=0\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    // The function under test is named in the configuration, so each case needs a server of its
    // own.
    QelServer s(options(withPlugins(std::string("ServerInit @PLUG@/stepplug.so:init @ROOT@/steps.log\n"
                                                "PreExit @PLUG@/stepplug.so:") +
                                    c.function + "\n")));
    ASSERT_TRUE(s.ready()) << s.stderrText();
    Reply r = fetch(s.port(), "/abc", c.headers);
    EXPECT_EQ(r.status, c.status) << r.headers;
    EXPECT_EQ(r.body, c.body);
    if (c.header) {
      EXPECT_TRUE(r.has(c.header)) << r.headers;
    }
    if (std::string(c.function) == "set_vars") {
      EXPECT_TRUE(r.has("Content-Type: text/x-test")) << r.headers;
    }
    if (std::string(c.function) == "async_step") {
      // The reply only says that the work was queued. Its log lines may come later, so logLines
      // waits for them.
      EXPECT_EQ(logLines(s, "stepplug async work /abc").size(), 1u);
      EXPECT_EQ(logLines(s, "stepplug async done rc=7").size(), 1u);
    }
  }
}

TEST(PluginLoadFailures, AMissingModuleIsReportedAndTheServerGoesOn) {
  QelServer s(
      options(withPlugins("PreExit /nonexistent/plugins/gone.so:pre\n"
                          "ServerInit @PLUG@/stepplug.so:init @ROOT@/steps.log\n"
                          "Log /* @PLUG@/stepplug.so:log_step\n")));
  ASSERT_TRUE(s.ready()) << s.stderrText();
  Reply r = fetch(s.port(), "/doc");
  // The request takes its normal course to 403, as if the PreExit directive were not there.
  EXPECT_EQ(r.status, 403);
  std::string err = s.stderrText();
  EXPECT_NE(err.find("loading DLL module /nonexistent/plugins/gone.so."), std::string::npos) << err;
  EXPECT_NE(err.find("Serverinit Error: server did not load functions from DLL module  /nonexistent/plugins/gone.so"),
            std::string::npos)
      << err;
  // Directives after the unloadable one are still bound.
  EXPECT_EQ(logLines(s, "stepplug log url=/doc ").size(), 1u);
}

// One failing ServerInit must disable all steps of its module, here PreExit and PostExit of
// stepplug2, and leave the other module's steps alone. The space after the module name in the
// prefixes keeps stepplug from matching stepplug2.
TEST(PluginLoadFailures, AFailingServerInitTakesItsModuleOut) {
  QelServer s(
      options(withPlugins("ServerInit @PLUG@/stepplug.so:init @ROOT@/steps.log\n"
                          "ServerInit @PLUG@/stepplug2.so:init_fail @ROOT@/steps.log\n"
                          "PreExit @PLUG@/stepplug2.so:pre_exit\n"
                          "PreExit @PLUG@/stepplug.so:pre_exit\n"
                          "PostExit @PLUG@/stepplug2.so:post_exit\n")));
  ASSERT_TRUE(s.ready()) << s.stderrText();
  fetch(s.port(), "/doc");
  EXPECT_EQ(logLines(s, "stepplug preexit url=/doc ").size(), 1u);
  EXPECT_EQ(logLines(s, "stepplug2 serverinit failing").size(), 1u);
  EXPECT_TRUE(logLines(s, "stepplug2 preexit", 0).empty());
  EXPECT_TRUE(logLines(s, "stepplug2 postexit", 0).empty());
  EXPECT_NE(s.stderrText().find("did not load functions from DLL module  " + std::string(QEL_TEST_PLUGIN_DIR) +
                                "/stepplug2.so"),
            std::string::npos);
}

TEST(PluginLoadFailures, WithoutThePluginApiLibraryTheStartEnds) {
  // A copy of the build tree's programs and libraries without libhttpdapi.so.
  TempDir tree;
  namespace fs = std::filesystem;
  // Two steps up from the program: /b/bin/qelproxy gives /b/bin, then /b.
  std::string built = fs::path(buildProgram("qelproxy")).parent_path().parent_path();
  fs::create_directories(tree.path() + "/bin");
  fs::create_directories(tree.path() + "/lib");
  fs::copy_file(built + "/bin/qelproxy", tree.path() + "/bin/qelproxy");
  for (const char* lib : {"libproxycore.so", "libcorvlib.so"}) {
    fs::copy_file(built + "/lib/" + lib, tree.path() + "/lib/" + lib);
  }
  // These folders are used as they are, so links will do; lib has to be a real folder so that one
  // library can be left out of it.
  fs::create_directory_symlink(built + "/share", tree.path() + "/share");
  fs::create_directory_symlink(built + "/etc", tree.path() + "/etc");
  const char* old = getenv("QEL_BINARY_DIR");
  // Copy the value before setenv, which may invalidate the pointer from getenv. Afterwards old
  // only tells whether the variable was set at all.
  std::string saved = old ? old : "";
  setenv("QEL_BINARY_DIR", tree.path().c_str(), 1);
  ServerOptions o;
  o.config = withPlugins("PreExit @PLUG@/stepplug.so:pre_exit\n");
  // This server is meant to exit during its start, so waiting for it to become ready would be
  // pointless.
  o.waitReady = false;
  QelServer s(o);
  // Put the environment back as soon as the server is started, because later tests in this process
  // look up the build tree too.
  if (old) {
    setenv("QEL_BINARY_DIR", saved.c_str(), 1);
  } else {
    unsetenv("QEL_BINARY_DIR");
  }
  EXPECT_EQ(s.waitExit(15000), 1);
  std::string err = s.stderrText();
  EXPECT_NE(err.find("loading DLL module HTTPDAPI."), std::string::npos) << err;
  // The message is matched letter for letter, its spelling included.
  EXPECT_NE(err.find("Error encounted while loading DLL or function.\nServer terminated!"), std::string::npos) << err;
}

TEST(PluginRestart, ARestartBindsTheClassesOfTheNewConfiguration) {
  // The second start has no plug-in directive: the restart is the first to
  // need the plug-in API library, and the plug-in's output goes through it.
  for (const char* before : {"PreExit @PLUG@/stepplug.so:pre_exit\n", ""}) {
    SCOPED_TRACE(*before ? before : "no plug-ins at the start");
    QelServer s(options(withPlugins(before)));
    ASSERT_TRUE(s.ready()) << s.stderrText();
    EXPECT_EQ(fetch(s.port(), "/doc").status, 403);
    std::string next = withPlugins("PreExit @PLUG@/stepplug2.so:service\n");
    // For a configuration passed to QelServer, @ROOT@ is filled in at the start. This one is
    // written straight to the file, so the test has to do it.
    replaceAll(next, "@ROOT@", s.root());
    s.dir().write("etc/qelproxy.conf", next);
    s.signal(SIGHUP);
    ASSERT_TRUE(s.waitMessage(2035, 5000));
    // The old configuration's answer until the new one is in force.
    Reply r;
    // The new status starts at 0, so i == 0 forces the first fetch. After that only a 403, the old
    // configuration's answer, keeps the loop going, for about 2 seconds at most.
    for (int i = 0; i < 100 && (i == 0 || r.status == 403); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      r = fetch(s.port(), "/doc");
    }
    EXPECT_EQ(r.status, 200);
    // The steps list begins and ends with service: the pre_exit step of the first configuration no
    // longer runs.
    EXPECT_EQ(r.body.rfind("steps=service\nURL=/doc\n", 0), 0u) << r.body;
  }
}

TEST(PluginBenchResponder, BoneheadAnswersWithPagesOfTheTable) {
  QelServer s(options(withPlugins("Service /bench/* INTERNAL:BoneheadProxy\n")));
  ASSERT_TRUE(s.ready()) << s.stderrText();
  const std::vector<size_t> sizes = {2048,  3072,  1024,  5120,  4096,  6144,  7168,  8192,  9216,
                                     10240, 11264, 12288, 14336, 15360, 17408, 18432, 33792, 204800};
  // Requests on persistent connections: each reply has its length, and a
  // connection is closed after its last request.
  auto client = std::make_unique<RawClient>(s.port());
  std::map<size_t, std::string> bySize;
  // Enough requests to meet several page sizes and to go past the end of a persistent connection.
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(client->send("GET /bench/page HTTP/1.1\r\nHost: h\r\n\r\n"));
    HttpResponse r = parseResponse(client->readResponse());
    ASSERT_TRUE(r.ok) << r.error << " at request " << i;
    // The server announces the last reply on a connection, so a new one must be opened before the
    // next send.
    if (r.header("Connection") == "close") client = std::make_unique<RawClient>(s.port());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/html");
    EXPECT_EQ(r.header("Expires"), "Monday, 01 Jan 1993 08:00:00 GMT");
    EXPECT_NE(std::find(sizes.begin(), sizes.end(), r.body.size()), sizes.end()) << r.body.size();
    // emplace keeps the first body seen for a size and reports whether it was new; later bodies of
    // that size are compared with it.
    auto [it, fresh] = bySize.emplace(r.body.size(), r.body);
    if (!fresh) {
      EXPECT_EQ(it->second, r.body);  // one buffer, so one text per size
    }
  }
  // At least two sizes must turn up, or a responder that repeats one page would pass.
  EXPECT_GT(bySize.size(), 1u);
}

}  // namespace
}  // namespace qeltest

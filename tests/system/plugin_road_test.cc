// Plug-in steps along the request road with mapping rules: a request for a
// Service plug-in, a local document, a NameTrans plug-in, and what each
// step's result makes of the request.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "origin_server.h"
#include "qel_server.h"
#include "tests/system/plugin_test_util.h"

namespace qeltest {
namespace {

using namespace plugintest;

const char* kRoad =
    "ServerInit @PLUG@/stepplug.so:init @ROOT@/steps.log\n"
    "PreExit @PLUG@/stepplug.so:pre_exit\n"
    "NameTrans /nt/* @PLUG@/stepplug.so:translate\n"
    "NameTrans /nt2/* @PLUG@/stepplug.so:name_trans\n"
    "Authorization /* @PLUG@/stepplug.so:authorization\n"
    "ObjectType /* @PLUG@/stepplug.so:object_type\n"
    "PostAuth @PLUG@/stepplug.so:post_auth\n"
    "Service /svc/* @PLUG@/stepplug.so:service\n"
    "Pass /docs/* @ROOT@/docs/*\n"
    "Error /* @PLUG@/stepplug.so:error_step\n"
    "Log /* @PLUG@/stepplug.so:log_step\n"
    "PostExit @PLUG@/stepplug.so:post_exit\n";

// The steps log line of each step of one request, by its path.
std::vector<std::string> stepsOf(const QelServer& s, const std::string& path, size_t atLeast) {
  std::vector<std::string> steps;
  for (int i = 0; i < 100; ++i) {
    steps.clear();
    for (const std::string& line : logLines(s, "stepplug ", 1)) {
      size_t sp = line.find(' ', 9);
      if (line.find(" url=" + path + " ") == std::string::npos &&
          line.find(" url=" + path + "?") == std::string::npos) {
        continue;
      }
      steps.push_back(line.substr(9, sp - 9));
    }
    if (steps.size() >= atLeast) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return steps;
}

class PluginRoad : public testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<QelServer>(options(withPlugins(kRoad)));
    ASSERT_TRUE(server->ready()) << server->stderrText();
    server->dir().write("docs/a.txt", "a local document\n");
  }
  int port() const { return server->port(); }
  std::unique_ptr<QelServer> server;
};

TEST_F(PluginRoad, StepsOfAServiceRequestRunInTheOrderOfTheRoad) {
  Reply r = fetch(port(), "/svc/some/where?x=1", {"Authorization: Basic YWxpY2U6b3BlbiBzZXNhbWU="});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.rfind("steps=preexit,authorization,postauth,service\n", 0), 0u) << r.body;
  for (const char* line : {"URL=/svc/some/where?x=1\n", "PATH=/svc/some/where\n", "QUERY_STRING=x=1\n",
                           "REQUEST_METHOD=GET\n", "REMOTE_USER=alice\n", "PASSWORD=open sesame\n", "AUTH_TYPE=Basic\n",
                           "PROXY_ACCESS=NO\n", "REMOTE_ADDR=127.0.0.1\n", "SERVER_PROTOCOL=HTTP/1.1\n"}) {
    EXPECT_NE(r.body.find(line), std::string::npos) << line << r.body;
  }
  EXPECT_NE(r.body.find("SERVER_PORT=" + std::to_string(port()) + "\n"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("RULE_FILE_PATH=" + server->root() + "/etc/qelproxy.conf\n"), std::string::npos) << r.body;
  EXPECT_EQ(stepsOf(*server, "/svc/some/where", 6),
            (std::vector<std::string>{"preexit", "authorization", "postauth", "service", "log", "postexit"}));
}

TEST_F(PluginRoad, StepsOfALocalDocumentAndOfANameTransMapping) {
  Reply doc = fetch(port(), "/docs/a.txt");
  EXPECT_EQ(doc.status, 200);
  EXPECT_EQ(doc.body, "a local document\n");
  EXPECT_EQ(stepsOf(*server, "/docs/a.txt", 6),
            (std::vector<std::string>{"preexit", "objecttype", "authorization", "postauth", "log", "postexit"}));

  // The NameTrans plug-in maps the request to the document.
  Reply nt = fetch(port(), "/nt/any", {"X-Translate-nametrans: " + server->root() + "/docs/a.txt"});
  EXPECT_EQ(nt.status, 200);
  EXPECT_EQ(nt.body, "a local document\n");
  EXPECT_EQ(stepsOf(*server, "/nt/any", 7), (std::vector<std::string>{"preexit", "nametrans", "objecttype",
                                                                      "authorization", "postauth", "log", "postexit"}));
}

TEST_F(PluginRoad, WhatAServiceResultMakesOfTheRequest) {
  struct Case {
    std::vector<std::string> headers;
    long status;  // 0: the connection closed without a reply
    const char* body;
    const char* header;
  };
  const Case cases[] = {
      {{"X-Rc-service: 200", "X-Body-service: made by the plug-in"}, 200, "made by the plug-in\n", nullptr},
      {{"X-Rc-service: 200", "X-Status-service: 201", "X-Body-service: created"}, 201, "created\n", nullptr},
      // A Service plug-in that did nothing: message 420.
      {{"X-Rc-service: 0"}, 500, "Service handler performed no action", nullptr},
      {{"X-Rc-service: 204"}, 204, "", nullptr},
      {{"X-Rc-service: 404"}, 404, "Error 404", nullptr},
      {{"X-Rc-service: 302", "X-Location-service: http://elsewhere.example/x"},
       302,
       nullptr,
       "Location: http://elsewhere.example/x"},
      {{"X-Rc-service: -1"}, 0, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers[0]);
    Reply r = fetch(port(), "/svc/case", c.headers);
    EXPECT_EQ(r.status, c.status) << r.headers << r.body;
    if (c.body) {
      EXPECT_NE(r.body.find(c.body), std::string::npos) << r.body;
    }
    if (c.header) {
      EXPECT_TRUE(r.has(c.header)) << r.headers;
    }
  }
  // HEAD: the plug-in's reply without its body.
  Reply head = fetch(port(), "/svc/head", {"X-Rc-service: 200", "X-Body-service: not for HEAD"}, nullptr, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

TEST_F(PluginRoad, WhatTheOtherStepsResultsMakeOfTheRequest) {
  struct Case {
    const char* path;
    std::vector<std::string> headers;
    long status;
    const char* body;
    std::vector<std::string> steps;  // before log and postexit
  };
  const Case cases[] = {
      // NameTrans: an error status is the answer; -1 means the plug-in
      // answered, and the connection closes after its reply.
      {"/nt2/x", {"X-Rc-nametrans: 404"}, 404, nullptr, {"preexit", "nametrans", "error"}},
      {"/nt2/x",
       {"X-Rc-nametrans: -1", "X-Body-nametrans: answered while translating"},
       200,
       "answered while translating\n",
       {"preexit", "nametrans"}},
      // Authorization 200 grants the request, another code refuses it.
      {"/svc/x", {"X-Rc-authorization: 403"}, 403, nullptr, {"preexit", "authorization", "error"}},
      {"/svc/x", {"X-Rc-authorization: 401"}, 401, nullptr, {"preexit", "authorization", "error"}},
      {"/svc/x", {"X-Rc-authorization: 200"}, 200, nullptr, {"preexit", "authorization", "postauth", "service"}},
      // ObjectType: a code other than 200 is the answer.
      {"/docs/a.txt", {"X-Rc-objecttype: 404"}, 404, nullptr, {"preexit", "objecttype", "error"}},
      // PostAuth answers, or refuses.
      {"/docs/a.txt",
       {"X-Rc-postauth: 200", "X-Body-postauth: instead of the document"},
       200,
       "instead of the document\n",
       {"preexit", "objecttype", "authorization", "postauth"}},
      {"/docs/a.txt",
       {"X-Rc-postauth: 503"},
       503,
       nullptr,
       {"preexit", "objecttype", "authorization", "postauth", "error"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.headers[0]);
    std::string path = std::string(c.path) + "?case=" + std::to_string(++n);
    Reply r = fetch(port(), path, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.body) {
      EXPECT_EQ(r.body.rfind(c.body, 0), 0u) << r.body;
    }
    std::vector<std::string> want = c.steps;
    want.push_back("log");
    want.push_back("postexit");
    EXPECT_EQ(stepsOf(*server, path, want.size()), want);
  }
}

TEST(PluginRoadGuards, AnAuthorizationWhoseModuleIsMissingRefusesWith503) {
  QelServer s(
      options(withPlugins("Authorization /private/* /nonexistent/guard.so:authz\n"
                          "Service /private/* @PLUG@/stepplug.so:service\n"
                          "Service /public/* @PLUG@/stepplug.so:service\n")));
  ASSERT_TRUE(s.ready()) << s.stderrText();
  // The start-up message may reach standard error just after the port opens.
  EXPECT_TRUE(waitFor([&] {
    return s.stderrText().find("did not load functions from DLL module  /nonexistent/guard.so") != std::string::npos;
  })) << s.stderrText();
  EXPECT_EQ(fetch(s.port(), "/private/doc").status, 503);
  EXPECT_EQ(fetch(s.port(), "/public/doc").status, 200);
}

// carol-pw (traditional DES).
const char* kCarol = "carol:czzwWmi1oK54E\n";

std::string protectedTree(const TempDir& etc, const std::string& authentication) {
  return withPlugins("ServerInit @PLUG@/stepplug.so:init @ROOT@/steps.log\n" + authentication +
                     "Protection area {\n"
                     "  ServerId \"Plug-in area\"\n"
                     "  AuthType Basic\n"
                     "  PasswdFile " +
                     etc.path() +
                     "/passwd\n"
                     "  Mask All\n"
                     "}\n"
                     "Protect /secret/* area\n"
                     "Pass /secret/* @ROOT@/docs/*\n");
}

TEST(PluginRoadGuards, AnAuthenticationPluginDecidesTheCredentialsOfItsScheme) {
  TempDir etc;
  etc.write("passwd", kCarol);
  QelServer s(options(protectedTree(etc, "Authentication Basic @PLUG@/stepplug.so:authentication\n")));
  ASSERT_TRUE(s.ready()) << s.stderrText();
  s.dir().write("docs/page.html", "secret page\n");
  const std::string outsider = "Authorization: Basic b3V0c2lkZXI6YW55dGhpbmc=";  // outsider:anything
  const std::string carol = "Authorization: Basic Y2Fyb2w6Y2Fyb2wtcHc=";         // carol:carol-pw
  struct Case {
    std::vector<std::string> headers;
    long status;
    bool stepRuns;
  };
  const Case cases[] = {
      {{}, 401, false},                                     // no credentials: the challenge
      {{outsider, "X-Rc-authentication: 200"}, 200, true},  // the plug-in accepts a user the file does not know
      {{carol, "X-Rc-authentication: 401"}, 401, true},     // and refuses one it knows
      {{carol, "X-Rc-authentication: 0"}, 200, true},       // declined: the password file decides
      {{outsider, "X-Rc-authentication: 0"}, 401, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string path = "/secret/page.html?case=" + std::to_string(++n);
    SCOPED_TRACE(path);
    Reply r = fetch(s.port(), path, c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body, "secret page\n");
    }
    EXPECT_EQ(logLines(s, "stepplug authentication url=" + path + " ", c.stepRuns ? 1 : 0).size(),
              c.stepRuns ? 1u : 0u);
  }
}

// Basic credentials with and without their closing padding: the access
// check accepts both, and a plug-in sees the same user and password, on a
// protected path, on one without a check of its own, and in a step that
// runs before the access check.
TEST(PluginRoadGuards, PluginsSeeTheCredentialsTheAccessCheckAccepted) {
  TempDir etc;
  etc.write("passwd", kCarol);
  std::string config = protectedTree(etc, "") +
                       "Protect /svc/* area\nService /svc/* @PLUG@/stepplug.so:service\n"
                       "Service /open/* @PLUG@/stepplug.so:service\n"
                       "NameTrans /early/* @PLUG@/stepplug.so:name_trans\n";
  replaceAll(config, "@PLUG@", QEL_TEST_PLUGIN_DIR);
  QelServer s(options(config));
  ASSERT_TRUE(s.ready()) << s.stderrText();
  for (const char* encoded : {"Y2Fyb2w6Y2Fyb2wtcHc=", "Y2Fyb2w6Y2Fyb2wtcHc"}) {  // carol:carol-pw
    SCOPED_TRACE(encoded);
    for (const char* path : {"/svc/who", "/open/who", "/early/who"}) {
      Reply r = fetch(s.port(), path,
                      {std::string("Authorization: Basic ") + encoded, "X-Rc-nametrans: 200", "X-Body-nametrans: early",
                       "X-Who-nametrans: 1"});
      EXPECT_EQ(r.status, 200) << path << r.body;
      EXPECT_NE(r.body.find("\nREMOTE_USER=carol\n"), std::string::npos) << path << r.body;
      EXPECT_NE(r.body.find("\nPASSWORD=carol-pw\n"), std::string::npos) << path << r.body;
    }
  }
  EXPECT_EQ(fetch(s.port(), "/svc/who", {"Authorization: Basic Y2Fyb2w6d3Jvbmc"}).status, 401);  // carol:wrong
}

TEST(PluginRoadGuards, AnAuthenticationWhoseModuleIsMissingRefusesWith503) {
  TempDir etc;
  etc.write("passwd", kCarol);
  QelServer s(options(protectedTree(etc, "Authentication Basic /nonexistent/auth.so:authenticate\n")));
  ASSERT_TRUE(s.ready()) << s.stderrText();
  s.dir().write("docs/page.html", "secret page\n");
  // Credentials the password file would accept are not taken without the
  // plug-in: the request is refused as unavailable, not challenged again.
  Reply r = fetch(s.port(), "/secret/page.html", {"Authorization: Basic Y2Fyb2w6Y2Fyb2wtcHc="});
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body.find("secret page"), std::string::npos);
  EXPECT_FALSE(r.has("WWW-Authenticate: Basic realm=\"Plug-in area\"")) << r.headers;
  // Without credentials the step has nothing to decide: the challenge.
  EXPECT_EQ(fetch(s.port(), "/secret/page.html").status, 401);
}

TEST(PluginRoadGuards, AnEnableLineGivesTheMethodToThePlugin) {
  QelServer s(
      options(withPlugins("Enable GET @PLUG@/stepplug.so:enable_step\n"
                          "Enable PURGE @PLUG@/stepplug.so:enable_step\n"
                          "Pass /docs/* @ROOT@/docs/*\n")));
  ASSERT_TRUE(s.ready()) << s.stderrText();
  s.dir().write("docs/a.txt", "a local document\n");
  for (const char* method : {"GET", "PURGE"}) {
    SCOPED_TRACE(method);
    Reply r =
        fetch(s.port(), "/docs/a.txt", {"X-Rc-enable: 200", "X-Body-enable: taken by the plug-in"}, nullptr, method);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "taken by the plug-in\nsteps=enable\n");
  }
  // Declined: the engine's own GET serves the document.
  Reply r = fetch(s.port(), "/docs/a.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "a local document\n");
}

TEST(PluginRoadOutOfTree, APluginBuiltWithTheHeaderAloneServesAServiceRule) {
  TempDir src;
  std::string c = src.write("hello.c", R"(#include <string.h>
#include "httpdapi.h"
void hello(HTTPD_HANDLE h, long* rc) {
  long n = 0;
  const char* path = HTTPD_get_variable(h, "PATH", &n);
  char text[256] = "hello from outside, you asked for ";
  strncat(text, path ? path : "?", 200);
  strcat(text, "\n");
  long mode = 1;
  HTTPD_set_variable(h, "CONTENT_TYPE", "text/plain", &mode);
  unsigned long len = strlen(text);
  HTTPD_send_data(h, text, &len, rc);
  *rc = 200;
}
)");
  std::string so = src.path() + "/hello.so";
  std::string libDir = std::filesystem::path(buildProgram("qelproxy")).parent_path().parent_path().string() + "/lib";
  std::string cmd = "cc -shared -fPIC -Wall -Werror -o " + so + " " + c + " -I" QEL_HTTPDAPI_INCLUDE " -L" + libDir +
                    " -lhttpdapi 2>&1";
  ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
  QelServer s(options(BaseConfig::rootOnly().text() + "Service /hello/* " + so + ":hello\n"));
  ASSERT_TRUE(s.ready()) << s.stderrText();
  Reply r = fetch(s.port(), "/hello/world");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.has("Content-Type: text/plain")) << r.headers;
  EXPECT_EQ(r.body, "hello from outside, you asked for /hello/world\n");
  EXPECT_EQ(fetch(s.port(), "/other").status, 403);
}

// A plug-in that switches a potential 304 to a 200: the request's
// conditions do not reach the origin, which then sends the whole document.
// One worker serves every request, so a switch that outlived its request
// would show on the next one.
TEST(PluginConditional, A304To200SwitchGetsTheWholeDocument) {
  OriginServer origin([](const OriginRequest& rq) {
    bool conditional = rq.has("If-Modified-Since") || rq.has("If-None-Match");
    return OriginScript{send(conditional ? httpResponse(304, {"ETag: \"v1\""}, "", false)
                                         : httpResponse(200, {"ETag: \"v1\""}, "the whole document\n"))};
  });
  QelServer s(
      options(withPlugins("MaxActiveThreads 1\nCaching off\n"
                          "ServerInit @PLUG@/stepplug.so:init @ROOT@/steps.log\n"
                          "PreExit @PLUG@/stepplug.so:pre_exit\n"
                          "Proxy /o/* " +
                          origin.url("/*") + "\n")));
  ASSERT_TRUE(s.ready()) << s.stderrText();
  struct Case {
    const char* condition;
    bool to200;
  };
  const Case cases[] = {
      {"If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT", false},
      {"If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT", true},
      {"If-None-Match: \"v1\"", true},
      {"If-None-Match: \"v1\"", false},
  };
  int switched = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.condition) + (c.to200 ? " switched" : ""));
    std::vector<std::string> headers = {c.condition};
    if (c.to200) headers.push_back("X-To200-preexit: 1");
    Reply r = fetch(s.port(), "/o/doc", headers);
    OriginRequest seen = origin.last();
    const std::string name = std::string(c.condition).substr(0, std::string(c.condition).find(':'));
    if (c.to200) {
      ++switched;
      EXPECT_EQ(r.status, 200) << r.headers;
      EXPECT_EQ(r.body, "the whole document\n");
      EXPECT_FALSE(seen.has(name)) << seen.head;
    } else {
      EXPECT_EQ(r.status, 304) << r.headers;
      EXPECT_EQ(r.body, "");
      EXPECT_TRUE(seen.has(name)) << seen.head;
    }
  }
  // The plug-in read the switch back as set each time it set it.
  std::vector<std::string> lines = logLines(s, "stepplug to200 ", switched);
  EXPECT_EQ(lines, std::vector<std::string>(switched, "stepplug to200 on=1 rc=0,0"));
}

// On a stale cached copy the switch clears the client's conditions: the
// engine still revalidates the copy with the origin, but the client gets
// the whole document where it would have got a 304.
TEST(PluginConditional, A304To200SwitchOnAStaleCachedCopy) {
  const std::string lastModified = "Mon, 01 Dec 2025 10:00:00 GMT";
  OriginServer origin([&](const OriginRequest& rq) {
    if (rq.has("If-Modified-Since") || rq.has("If-None-Match")) {
      return OriginScript{send(httpResponse(304, {}, "", false))};
    }
    return OriginScript{
        send(httpResponse(200, {"Cache-Control: max-age=1", "Last-Modified: " + lastModified}, "cached document\n"))};
  });
  QelServer s(
      options(withPlugins("MaxActiveThreads 4\nEventLog var/log/event.log\nCaching on\n"
                          "CacheMemory 64 M\nCacheExpiryCheck on\nCacheTimeMargin 1\nORUEnabled off\n"
                          "ServerInit @PLUG@/stepplug.so:init @ROOT@/steps.log\n"
                          "PreExit @PLUG@/stepplug.so:pre_exit\n"
                          "Proxy /o/* " +
                          origin.url("/*") + "\n")));
  ASSERT_TRUE(s.ready()) << s.stderrText();
  for (const char* path : {"/o/a", "/o/b"}) ASSERT_EQ(fetch(s.port(), path).status, 200) << path;
  // Both copies go stale.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const std::string condition = "If-Modified-Since: " + lastModified;
  Reply switched = fetch(s.port(), "/o/a", {condition, "X-To200-preexit: 1"});
  EXPECT_EQ(switched.status, 200) << switched.headers;
  EXPECT_EQ(switched.body, "cached document\n");
  Reply plain = fetch(s.port(), "/o/b", {condition});
  EXPECT_EQ(plain.status, 304) << plain.headers;
  EXPECT_EQ(plain.body, "");
  // Each stale copy was revalidated: one full fetch and one conditional.
  int conditional = 0;
  for (const OriginRequest& rq : origin.requests()) conditional += rq.has("If-Modified-Since") ? 1 : 0;
  EXPECT_EQ(origin.requestCount(), 4);
  EXPECT_EQ(conditional, 2);
}

}  // namespace
}  // namespace qeltest

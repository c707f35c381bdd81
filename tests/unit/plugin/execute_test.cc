// Running the classes of a step: which classes run, in which order, and
// what each return code makes of the request.
#include "corvlib/lthd.h"
#include "httpdapi/api_abi.h"
#include "server/proxy/request/api_data.h"
#include "tests/unit/plugin/plugin_fixture.h"

namespace qeltest {
namespace {

class ApiExecute : public PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    ASSERT_NE(loadPlugins("ServerInit @PLUG@/stepplug.so:init @LOG@\n"
                          "ServerInit @PLUG@/stepplug2.so:init @LOG@\n"
                          "PreExit @PLUG@/stepplug.so:pre_exit\n"
                          "Service /a/* @PLUG@/stepplug.so:pre_exit\n"
                          "Service /a/* @PLUG@/stepplug2.so:service\n"
                          "Service /b/* @PLUG@/stepplug.so:service 10.*\n"
                          "Service /b/* @PLUG@/stepplug2.so:service 127.0.*\n"
                          "Authentication Basic @PLUG@/stepplug.so:authentication\n"
                          "Authentication Digest @PLUG@/stepplug2.so:authentication\n"),
              nullptr);
    ApiClassExecute("serverinit", lthd);
  }
};

TEST_F(ApiExecute, ReturnCodesOfAStep) {
  struct Case {
    const char* step;  // "preexit" for /x, "service" for /a/x (the same function)
    const char* headers;
    int result;
    const char* output;  // expected in what the client got ("" nothing at all)
  };
  const Case cases[] = {
      {"preexit", "", 0, ""},
      {"preexit", "X-Rc-preexit: 200\r\nX-Body-preexit: served by the plug-in\r\n", 200, "HTTP/1.1 200 OK\r\n"},
      // The header section is the whole reply: a PreExit caller, which
      // knows only 200 as "answered", gets 200; a Service caller the code.
      {"preexit", "X-Rc-preexit: 204\r\n", 200, "HTTP/1.1 204 "},
      {"service", "X-Rc-preexit: 204\r\n", 204, "HTTP/1.1 204 "},
      {"service", "X-Rc-preexit: 304\r\n", 304, "HTTP/1.1 304 "},
      {"preexit", "X-Rc-preexit: 404\r\n", 404, ""},
      // A local Location is the caller's to follow: nothing is sent.
      {"preexit", "X-Rc-preexit: 302\r\nX-Location-preexit: /elsewhere\r\n", 302, ""},
      // Any other Location is sent by the engine, and the step handled.
      {"preexit", "X-Rc-preexit: 302\r\nX-Location-preexit: http://elsewhere.example/x\r\n", 200, "HTTP/1.1 302 "},
      {"preexit", "X-Rc-preexit: 301\r\nX-Location-preexit: /page#part\r\n", 200, "HTTP/1.1 301 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.step) + " " + c.headers);
    bool service = strcmp(c.step, "service") == 0;
    ASSERT_NE(request(std::string("GET ") + (service ? "/a/x" : "/x") + " HTTP/1.1\r\nHost: h\r\n" + c.headers),
              nullptr);
    EXPECT_EQ(step(c.step, service ? HT_STEP_SERVICE : HT_STEP_PREEXIT), c.result);
    std::string out = reply();
    if (!*c.output) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_EQ(out.rfind(c.output, 0), 0u) << out;
    }
    EXPECT_EQ(lthd->HTErrorDepth, 0);
  }
  request("GET /x HTTP/1.1\r\nHost: h\r\nX-Rc-preexit: 302\r\nX-Location-preexit: /elsewhere\r\n");
  step("preexit", HT_STEP_PREEXIT);
  EXPECT_EQ(ApiData_get(lthd)->localRedirect, 0);
  EXPECT_STREQ(lthd->HTLocation, "/elsewhere");
}

TEST_F(ApiExecute, MinusOneClosesTheConnectionAfterTheRequest) {
  request("GET /a/x HTTP/1.1\r\nHost: h\r\nX-Rc-preexit: -1\r\n");
  ASSERT_EQ(session.keepAlive, HT_KA_PERSIST);
  EXPECT_EQ(step("service", HT_STEP_SERVICE), -1);
  EXPECT_EQ(session.keepAlive, HT_KA_CLOSE);
}

TEST_F(ApiExecute, AClassThatDeclinesHandsOnToTheNextOne) {
  request("GET /a/doc HTTP/1.1\r\nHost: h\r\n");
  EXPECT_EQ(step("service", HT_STEP_SERVICE), 200);
  std::string out = reply();
  EXPECT_NE(out.find("steps=preexit,service\n"), std::string::npos) << out;
  EXPECT_NE(out.find("URL=/a/doc\n"), std::string::npos) << out;
}

TEST_F(ApiExecute, TemplatesOfURLAndServerAddressSelectTheClass) {
  request("GET /b/doc HTTP/1.1\r\nHost: h\r\n");
  EXPECT_EQ(step("service", HT_STEP_SERVICE), 200);
  reply();
  std::string log = stepsLog();
  EXPECT_NE(log.find("stepplug2 service url=/b/doc"), std::string::npos) << log;
  EXPECT_EQ(log.find("stepplug service url=/b/doc"), std::string::npos) << log;

  request("GET /c/doc HTTP/1.1\r\nHost: h\r\n");
  EXPECT_EQ(step("service", HT_STEP_SERVICE), 0);
  EXPECT_EQ(reply(), "");
}

TEST_F(ApiExecute, OnlyTheAuthenticationClassOfTheRequestsSchemeRuns) {
  request("GET /x HTTP/1.1\r\nHost: h\r\nAuthorization: Digest username=\"a\"\r\nX-Rc-authentication: 200\r\n");
  EXPECT_EQ(step("authentication", HT_STEP_AUTHENTICATION), 200);
  request("GET /y HTTP/1.1\r\nHost: h\r\n");
  EXPECT_EQ(step("authentication", HT_STEP_AUTHENTICATION), 0);
  std::string log = stepsLog();
  EXPECT_NE(log.find("stepplug2 authentication url=/x"), std::string::npos) << log;
  EXPECT_EQ(log.find("stepplug authentication"), std::string::npos) << log;
  EXPECT_EQ(log.find("authentication url=/y"), std::string::npos) << log;
}

TEST_F(ApiExecute, TheHeaderSectionGoesOutOnce) {
  // Two classes write bodies in one step: one status line, both bodies.
  request("GET /a/doc HTTP/1.1\r\nHost: h\r\nX-Body-preexit: first body\r\n");
  EXPECT_EQ(step("service", HT_STEP_SERVICE), 200);
  HTAPIdata* d = ApiData_get(lthd);
  ASSERT_NE(d, nullptr);
  EXPECT_NE(d->flags & HT_APIDATA_HEADERS_SENT, 0u);
  std::string out = reply();
  EXPECT_EQ(occurrences(out, "HTTP/1.1 "), 1) << out;
  EXPECT_LT(out.find("first body"), out.find("URL=/a/doc")) << out;
  // A body of unknown length ends with the connection.
  EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos) << out;
  EXPECT_EQ(session.keepAlive, HT_KA_CLOSE);
}

}  // namespace
}  // namespace qeltest

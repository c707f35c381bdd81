// The callback table and the plug-in operations as a plug-in reaches them:
// through libhttpdapi.so, bound by name.
#include <stdlib.h>
#include <string.h>

#include "corvlib/dll.h"
#include "corvlib/pool.h"
#include "corvlib/token.h"
#include "httpdapi/api_abi.h"
#include "httpdapi/include/httpdapi.h"
#include "server/proxy/plugins/plugin_ops.h"
#include "server/proxy/request/api_data.h"
#include "server/proxy/startup/plugin_library.h"
#include "tests/unit/plugin/plugin_fixture.h"

namespace qeltest {
namespace {

TEST(ApiCallbackTable, EverySlotButTheEmptyOnesHoldsSomething) {
  ApiCallbackTable t;
  ApiLibrary_buildTable(t);
  for (int i = 0; i < API_CALLBACK_SLOTS; ++i) {
    if (i == API_SLOT_DataMaxActiveThreads || i == API_SLOT_DataQualityOfService) continue;  // numbers
    bool empty = i == 3 || i == 166 || i == 167 || i == 168;
    EXPECT_EQ(t[i] == nullptr, empty) << "slot " << i;
  }
  EXPECT_EQ(t[API_SLOT_ApiClassExecute], reinterpret_cast<void*>(ApiClassExecute));
  EXPECT_STREQ(static_cast<const char*>(t[API_SLOT_DataProtocol]), "HTTP/1.1");
  EXPECT_EQ(t[36], reinterpret_cast<void*>(ApiClassExecute));
  EXPECT_EQ(t[46], reinterpret_cast<void*>(HTPool_alloc));
}

class PluginOperations : public PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    ASSERT_NE(loadPlugins("PreExit @PLUG@/stepplug.so:pre_exit\n"), nullptr);
    library = HTDll_load("HTTPDAPI", nullptr, 0);
    ASSERT_NE(library, nullptr);
  }
  template <typename Fn>
  Fn op(const char* name) {
    return reinterpret_cast<Fn>(HTDll_symbol(library, name));
  }
  const char* get(const char* name, long n = 0) {
    return op<decltype(&HTTPD_get_variable)>("HTTPD_get_variable")(lthd, name, &n);
  }
  long set(const char* name, const char* value, long mode = 1) {
    return op<decltype(&HTTPD_set_variable)>("HTTPD_set_variable")(lthd, name, value, &mode);
  }
  void* library = nullptr;
};

TEST_F(PluginOperations, VariablesOfTheRequest) {
  // "alice:open sesame" in Basic credentials.
  ASSERT_NE(request("POST /docs/a%20b?x=1&y=2 HTTP/1.1\r\nHost: www.example.com:8080\r\nUser-Agent: tester/1.0\r\n"
                    "X-Multi: one\r\nX-Multi: two\r\nAuthorization: Basic YWxpY2U6b3BlbiBzZXNhbWU=\r\n"
                    "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 5\r\n"),
            nullptr);
  struct Case {
    const char* name;
    long n;
    const char* value;  // nullptr: none
  };
  const Case cases[] = {
      {"URL", 0, "/docs/a%20b?x=1&y=2"},
      {"url", 1, "/docs/a%20b?x=1&y=2"},  // a single value answers occurrence 0 and 1
      {"URL", 2, nullptr},
      {"PATH", 0, "/docs/a b"},
      {"QUERY_STRING", 0, "x=1&y=2"},
      {"REQUEST_METHOD", 0, "POST"},
      {"SERVER_PROTOCOL", 0, "HTTP/1.1"},
      {"SERVER_NAME", 0, "www.example.com"},
      {"HTTP_USER_AGENT", 0, "tester/1.0"},
      {"HTTP_X_MULTI", 0, "one"},
      {"HTTP_X_MULTI", 1, "two"},
      {"HTTP_X_MULTI", 2, nullptr},
      {"HTTP_X_ABSENT", 0, nullptr},
      {"REMOTE_USER", 0, "alice"},
      {"PASSWORD", 0, "open sesame"},
      {"AUTH_TYPE", 0, "Basic"},
      {"CONTENT_TYPE", 0, "text/plain; charset=utf-8"},
      {"CONTENT_LENGTH", 0, "5"},
      {"PROXY_ACCESS", 0, "NO"},
      {"TRACE", 0, "OFF"},
      {"SERVER_ADDR", 0, "127.0.0.1"},
      {"NO_SUCH_VARIABLE", 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.n));
    const char* v = get(c.name, c.n);
    if (!c.value) {
      EXPECT_EQ(v, nullptr) << v;
    } else {
      ASSERT_NE(v, nullptr);
      EXPECT_STREQ(v, c.value);
    }
  }
  const char* rules = get("RULE_FILE_PATH");
  ASSERT_NE(rules, nullptr);
  EXPECT_NE(strstr(rules, "qelproxy.conf"), nullptr) << rules;
}

TEST_F(PluginOperations, SettingAVariableActsOnTheRequest) {
  ASSERT_NE(request("GET /x HTTP/1.1\r\nHost: h\r\nX-Old: 1\r\n"), nullptr);
  EXPECT_EQ(set("CONTENT_TYPE", "text/x-test"), HTTPD_SUCCESS);
  EXPECT_STREQ(HTToken_text(static_cast<HTToken>(lthd->HTContentType)), "text/x-test");
  EXPECT_EQ(set("HTTP_STATUS", "202"), HTTPD_SUCCESS);
  EXPECT_EQ(lthd->HTOut.status, 202);
  EXPECT_EQ(set("HTTP_STATUS", "99"), HTTPD_PARAMETER_ERROR);
  EXPECT_EQ(set("CONTENT_LENGTH", "12"), HTTPD_SUCCESS);
  EXPECT_EQ(lthd->HTOut.content_length, 12);
  EXPECT_EQ(set("LOCATION", "/a\r\nSet-Cookie: x=1"), HTTPD_PARAMETER_ERROR);
  EXPECT_EQ(lthd->HTLocation, nullptr);
  EXPECT_EQ(set("REMOTE_ADDR", "1.2.3.4"), HTTPD_READ_ONLY);
  EXPECT_EQ(set("USE_PROXY", "http://proxy.example:3128"), HTTPD_SUCCESS);
  EXPECT_STREQ(ApiData_useProxy(lthd), "http://proxy.example:3128");
  for (const char* bad :
       {"proxy.example:3128", "http://proxy.example", "http://p:0", "http://p:99999", "http://p:80/x"}) {
    EXPECT_EQ(set("USE_PROXY", bad), HTTPD_PARAMETER_ERROR) << bad;
  }
  EXPECT_EQ(set("REQUEST_METHOD", "DELETE"), HTTPD_SUCCESS);
  EXPECT_EQ(ApiData_methodOverride(lthd), HT_METHOD_DELETE);
  EXPECT_EQ(set("PATH_TRANSLATED", "/srv/www/x.html"), HTTPD_SUCCESS);
  EXPECT_STREQ(lthd->HTReqTranslated, "/srv/www/x.html");
  EXPECT_STREQ(ApiData_get(lthd)->translatedPath, "/srv/www/x.html");

  // Request headers: mode 0 adds a line, mode 1 replaces them all.
  EXPECT_EQ(set("HTTP_X_OLD", "2", 0), HTTPD_SUCCESS);
  EXPECT_STREQ(get("HTTP_X_OLD", 1), "2");
  EXPECT_EQ(set("HTTP_X_OLD", "3", 1), HTTPD_SUCCESS);
  EXPECT_STREQ(get("HTTP_X_OLD", 0), "3");
  EXPECT_EQ(get("HTTP_X_OLD", 1), nullptr);
  // Reply headers, and the plug-ins' own variables.
  EXPECT_EQ(set("PROXY_X_REPLY", "yes"), HTTPD_SUCCESS);
  EXPECT_STREQ(get("PROXY_X_REPLY"), "yes");
  EXPECT_NE(strstr(get("CLIENT_RESPONSE_HEADERS"), "X-REPLY: yes\r\n"), nullptr);
  EXPECT_STREQ(get("PROXY_CONTENT_TYPE"), "text/x-test");
  EXPECT_EQ(set("APPSTEER_OFFLOAD", "on"), HTTPD_SUCCESS);
  EXPECT_STREQ(get("appsteer_offload"), "on");
  long value = 0;
  EXPECT_EQ(op<decltype(&HTTPD_set_int_variable)>("HTTPD_set_int_variable")(lthd, "COUNT", 41), HTTPD_SUCCESS);
  EXPECT_EQ(op<decltype(&HTTPD_get_int_variable)>("HTTPD_get_int_variable")(lthd, "COUNT", &value), HTTPD_SUCCESS);
  EXPECT_EQ(value, 41);
}

TEST_F(PluginOperations, CopyingAVariableTellsTheSizeNeeded) {
  ASSERT_NE(request("GET /a/rather/long/path HTTP/1.1\r\nHost: h\r\n"), nullptr);
  auto copy = op<decltype(&HTTPD_copy_variable)>("HTTPD_copy_variable");
  char small[4];
  unsigned long size = sizeof small, nameLength = 3;  // "URL" of "URLX"
  long rc = -1;
  copy(lthd, "URLX", &nameLength, small, &size, &rc);
  EXPECT_EQ(rc, HTTPD_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, strlen("/a/rather/long/path") + 1);
  std::string big(size, '\0');
  copy(lthd, "URL", nullptr, big.data(), &size, &rc);
  EXPECT_EQ(rc, HTTPD_SUCCESS);
  EXPECT_EQ(size, strlen("/a/rather/long/path"));
  EXPECT_STREQ(big.c_str(), "/a/rather/long/path");
  copy(lthd, "NOT_THERE", nullptr, big.data(), &size, &rc);
  EXPECT_EQ(rc, HTTPD_VARIABLE_NOT_FOUND);
}

TEST_F(PluginOperations, TheBodyIsReadInPiecesToTheLastOne) {
  request("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\nhello world");
  auto read = op<decltype(&HTTPD_read_body)>("HTTPD_read_body");
  std::string body;
  long rc = HTTPD_SUCCESS;
  int calls = 0;
  while (rc == HTTPD_SUCCESS && calls < 20) {
    char piece[4];
    unsigned long n = sizeof piece;
    read(lthd, piece, &n, &rc);
    body.append(piece, n);
    ++calls;
  }
  EXPECT_EQ(rc, HTTPD_EOF);
  EXPECT_EQ(body, "hello world");
  EXPECT_EQ(calls, 3);
  char more[4];
  unsigned long n = sizeof more;
  read(lthd, more, &n, &rc);
  EXPECT_EQ(rc, HTTPD_EOF);
  EXPECT_EQ(n, 0u);
}

TEST_F(PluginOperations, OperationsWithoutTheirArgumentsFailCleanly) {
  auto send = op<decltype(&HTTPD_send_data)>("HTTPD_send_data");
  auto lookup = op<decltype(&HTTPD_cache_lookup)>("HTTPD_cache_lookup");
  auto rewrite = op<decltype(&HTTPD_rewrite_urls)>("HTTPD_rewrite_urls");
  long rc = 0;
  unsigned long len = 3;
  send(nullptr, "abc", &len, &rc);
  EXPECT_EQ(rc, HTTPD_PARAMETER_ERROR);
  send(lthd, nullptr, &len, &rc);
  EXPECT_EQ(rc, HTTPD_PARAMETER_ERROR);
  long cached = 5;
  lookup(nullptr, &len, &cached, &rc);
  EXPECT_EQ(rc, HTTPD_PARAMETER_ERROR);
  EXPECT_EQ(cached, 0);
  // A transformed reply gets no Warning while the engine has no text for it.
  EXPECT_EQ(op<const char* (*)(LTHD*)>("HTTransmogrify_makeWarning")(lthd), nullptr);
  // Outside a request, send has nowhere to go.
  send(lthd, "abc", &len, &rc);
  EXPECT_EQ(rc, HTTPD_STATE_CHECK);
  char* out = reinterpret_cast<char*>(1);
  unsigned long outLen = 9;
  request("GET /x HTTP/1.1\r\nHost: h\r\n");
  rewrite(lthd, "<a href=/x>", &len, "/j", nullptr, &outLen, &rc);
  EXPECT_EQ(rc, HTTPD_PARAMETER_ERROR);
  EXPECT_EQ(outLen, 0u);
  // Three bytes of a tag: carried to the next block, nothing out yet.
  rewrite(lthd, "<a href=/x>", &len, "/j", &out, &outLen, &rc);
  EXPECT_EQ(rc, HTTPD_SUCCESS);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(outLen, 0u);
  free(out);
}

}  // namespace
}  // namespace qeltest

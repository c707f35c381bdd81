// The engine's own plug-in pieces: the benchmark responder, the SSIAPI
// stream and the "/API" page.
#include <string.h>

#include <set>

#include "corvlib/pool.h"
#include "corvlib/token.h"
#include "server/proxy/plugins/plugin_ssiapi.h"
#include "server/proxy/status/plugin_bonehead.h"
#include "server/proxy/status/plugin_status.h"
#include "tests/unit/plugin/plugin_fixture.h"

namespace qeltest {
namespace {

TEST(Bonehead, SizesFollowTheTable) {
  struct Case {
    int selector, size;
  };
  const Case cases[] = {{1, 2048},    {200, 2048},  {201, 3072},  {400, 3072}, {401, 1024},
                        {526, 5120},  {900, 14336}, {931, 33792}, {990, 33792}, {991, 204800},
                        {1000, 204800}};
  for (const Case& c : cases) EXPECT_EQ(Bonehead_sizeFor(c.selector), c.size) << c.selector;
  const char* body = Bonehead_body();
  std::set<char> seen(body, body + 256000);
  EXPECT_LE(seen.size(), 89u);
  for (char ch : seen) {
    EXPECT_NE(strchr("qwertyuiopasdfghjklzxcvbnm1234567890~!@#$%^&*()_+-=[]{};:,./<>?ABCDEFGHIJKLMNOPQRSTUVWXYZ", ch),
              nullptr);
  }
}

class BoneheadReply : public PluginTest {};

TEST_F(BoneheadReply, ARequestGetsAPrefixOfTheBodyBuffer) {
  ASSERT_NE(loadPlugins("PreExit INTERNAL:BoneheadProxy\n"), nullptr);
  for (int i = 0; i < 5; ++i) {
    request("GET /anything HTTP/1.1\r\nHost: h\r\n");
    EXPECT_EQ(step("preexit", HT_STEP_PREEXIT), 200);
    std::string out = reply();
    size_t end = out.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << out;
    std::string head = out.substr(0, end + 2), body = out.substr(end + 4);
    EXPECT_NE(head.find("Content-Type: text/html\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Expires: Monday, 01 Jan 1993 08:00:00 GMT\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << head;
    EXPECT_EQ(body, std::string(Bonehead_body(), body.size()));
  }
}

// A stream that keeps what it gets and counts its frees.
struct Sink {
  HTRespStream base;
  std::string* data;
  int* frees;
};
int sinkBlock(HTRespStream* s, const char* d, int n) {
  reinterpret_cast<Sink*>(s)->data->append(d, static_cast<size_t>(n));
  return HT_STREAM_OK;
}
int sinkFree(HTRespStream* s) {
  ++*reinterpret_cast<Sink*>(s)->frees;
  return HT_STREAM_OK;
}
int sinkString(HTRespStream* s, const char* t) { return sinkBlock(s, t, static_cast<int>(strlen(t))); }
const HTRespStreamClass kSink = {"Sink", sinkFree, sinkFree, nullptr, sinkString, sinkBlock, nullptr, nullptr, nullptr};

class SsiApi : public PluginTest {};

TEST_F(SsiApi, PluginOutputIsParsedOnlyWhileIncludesAreOn) {
  struct Case {
    int imbeds;    // off 0, on 1, noexec 2, cgi 5
    int htmlOnly;  // the html option
    const char* type;
    int parsed;
  };
  const Case cases[] = {
      {0, 0, "text/x-ssi-html", 0},  // includes off: not even the include type
      {5, 0, "text/x-ssi-html", 0},
      {1, 0, "text/x-ssi-html", 1},
      {1, 0, "text/html", 0},
      {1, 1, "text/html", 1},
      {2, 1, "text/html", 1},
      {1, 1, "text/plain", 0},
  };
  HTConfigData* cfg = loadPlugins("PreExit @PLUG@/stepplug.so:pre_exit\n");
  ASSERT_NE(cfg, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.imbeds) + " " + std::to_string(c.htmlOnly) + " " + c.type);
    cfg->imbeds = c.imbeds;
    cfg->imbedsHtmlOnly = c.htmlOnly;
    lthd->HTContentType = HTToken_for(c.type);
    EXPECT_EQ(SSIAPI_parsesOutput(lthd), c.parsed);
  }
}

TEST_F(SsiApi, TheTargetBelongsToTheIncludeProcessor) {
  loadPlugins("PreExit @PLUG@/stepplug.so:pre_exit\n");
  request("GET /x HTTP/1.1\r\nHost: h\r\n");
  std::string data;
  int frees = 0;
  Sink sink{{&kSink, nullptr}, &data, &frees};
  HTRespStream* s = SSIAPI_new(req, &sink.base, lthd);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(HTRespStream_free(s), 0);  // never written to: nothing made, nothing freed
  s = SSIAPI_new(req, &sink.base, lthd);
  lthd->HTContentType = HTToken_html();
  EXPECT_EQ(HTRespStream_putString(s, "<p>plug-in output</p>"), HT_STREAM_OK);
  EXPECT_EQ(HTRespStream_free(s), 0);
  EXPECT_EQ(data, "<p>plug-in output</p>");
  EXPECT_EQ(frees, 0);
  int out = -1;
  s->cls->query(s, &out);
  EXPECT_EQ(out, 0);
}

class ApiPage : public PluginTest {};

TEST_F(ApiPage, OneRowPerClassWithItsCondition) {
  loadPlugins(
      "ServerInit @PLUG@/stepplug.so:init @LOG@\n"
      "Authentication Basic @PLUG@/stepplug.so:authentication\n"
      "Service /svc/<b>* @PLUG@/stepplug.so:service\n"
      "Transmogrifier @PLUG@/stepplug.so:tm_open:tm_write:tm_close:tm_error\n"
      "PostExit @PLUG@/stepplug.so:post_exit\n");
  std::string page;
  int frees = 0;
  Sink sink{{&kSink, nullptr}, &page, &frees};
  lthd->HTStatusStream = &sink.base;
  ApiStatusPage(lthd);
  lthd->HTStatusStream = nullptr;
  EXPECT_EQ(page.rfind("<p>Library path:<pre>\n", 0), 0u) << page;
  EXPECT_NE(page.find("<td>serverinit</td><td>" + plugin("stepplug") + "</td><td>init</td><td>" + logPath), std::string::npos) << page;
  EXPECT_NE(page.find("<td>authentication</td>"), std::string::npos);
  EXPECT_NE(page.find("<td>Basic</td>"), std::string::npos);
  EXPECT_NE(page.find("<td>/svc/&lt;b&gt;*</td>"), std::string::npos) << page;
  EXPECT_NE(page.find("<td>tm_open<br>\ntm_write<br>\ntm_close<br>\ntm_error<br>\n</td><td>n/a</td>"),
            std::string::npos) << page;
  EXPECT_NE(page.find("<td>post_exit</td><td>n/a</td>"), std::string::npos);
}

}  // namespace
}  // namespace qeltest

// The engine's own plug-in pieces: the benchmark responder, the SSIAPI
// stream and the "/API" page; every plug-in step from its directive to its
// class list, the page and its run.
#include <ctype.h>
#include <string.h>

#include <set>
#include <utility>

#include "corvlib/pool.h"
#include "corvlib/token.h"
#include "server/proxy/plugins/plugin_ssiapi.h"
#include "server/proxy/status/plugin_bonehead.h"
#include "server/proxy/status/plugin_status.h"
#include "server/utils/plugin_step_table.h"
#include "tests/unit/plugin/plugin_fixture.h"

namespace qeltest {
namespace {

// The tests put plug-in directives into a configuration, run steps against a request and compare
// what comes out with the directive that went in. Stream and page output is collected by Sink, a
// small stream that appends to a caller's string. The table-driven test at the end joins the
// parts: for each row of HTApiStepTable it builds a directive, loads it, looks at the class list
// and the page, then runs the step and reads the shared g_stepCalls counters. Those counters must
// be registered as internal functions before a directive names them.
TEST(Bonehead, SizesFollowTheTable) {
  struct Case {
    int selector, size;
  };
  // Selectors sit on both sides of several limits: 200 still gives 2048 and 201 gives 3072; 990
  // gives 33792 and 991 gives 204800. Sizes do not simply grow with the selector, since 401 drops
  // to 1024.
  const Case cases[] = {{1, 2048},    {200, 2048},  {201, 3072},  {400, 3072},   {401, 1024},   {526, 5120},
                        {900, 14336}, {931, 33792}, {990, 33792}, {991, 204800}, {1000, 204800}};
  for (const Case& c : cases) EXPECT_EQ(Bonehead_sizeFor(c.selector), c.size) << c.selector;
  const char* body = Bonehead_body();
  // The buffer must hold at least 256000 bytes, more than the largest size in the table, 204800.
  // The limit of 89 is the length of the alphabet below: 52 letters, 10 digits and 27 marks.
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
  // No particular size is expected, so each round ties the header, the length and the bytes to one
  // another.
  for (int i = 0; i < 5; ++i) {
    request("GET /anything HTTP/1.1\r\nHost: h\r\n");
    EXPECT_EQ(step("preexit", HT_STEP_PREEXIT), 200);
    std::string out = reply();
    size_t end = out.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << out;
    // The head keeps the CR LF of its last line (end + 2), so the searches below, which include CR
    // LF, also find a header that comes last. The body starts after the empty line (end + 4).
    std::string head = out.substr(0, end + 2), body = out.substr(end + 4);
    EXPECT_NE(head.find("Content-Type: text/html\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Expires: Monday, 01 Jan 1993 08:00:00 GMT\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << head;
    EXPECT_EQ(body, std::string(Bonehead_body(), body.size()));
  }
}

// A stream that keeps what it gets and counts its frees.
struct Sink {
  // Must stay the first member: the functions below cast the HTRespStream pointer they receive
  // back to a Sink.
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
// Strings go through sinkBlock, so text and blocks land in the same string in the order they were
// written.
int sinkString(HTRespStream* s, const char* t) { return sinkBlock(s, t, static_cast<int>(strlen(t))); }
// The first two function slots both hold sinkFree, so ending the stream through either one is
// counted.
const HTRespStreamClass kSink = {"Sink", sinkFree, sinkFree, nullptr, sinkString, sinkBlock, nullptr, nullptr, nullptr};

class SsiApi : public PluginTest {};

TEST_F(SsiApi, PluginOutputIsParsedOnlyWhileIncludesAreOn) {
  struct Case {
    int imbeds;    // off 0, on 1, noexec 2, cgi 5
    int htmlOnly;  // the html option
    const char* type;
    int parsed;
  };
  // Without the html option the include type is parsed and text/html is not; with it text/html is
  // parsed too, but text/plain still is not. Mode 5 leaves even the include type alone, while mode
  // 2 parses as mode 1 does.
  const Case cases[] = {
      {0, 0, "text/x-ssi-html", 0},  // includes off: not even the include type
      {5, 0, "text/x-ssi-html", 0}, {1, 0, "text/x-ssi-html", 1}, {1, 0, "text/html", 0},
      {1, 1, "text/html", 1},       {2, 1, "text/html", 1},       {1, 1, "text/plain", 0},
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
  // Freeing the SSIAPI stream must not free its target, which still belongs to whoever passed it
  // in.
  EXPECT_EQ(frees, 0);
  int out = -1;
  s->cls->query(s, &out);
  EXPECT_EQ(out, 0);
}

// The "/API" page of the thread's configuration.
std::string apiPage(LTHD* lthd) {
  std::string page;
  int frees = 0;
  Sink sink{{&kSink, nullptr}, &page, &frees};
  // ApiStatusPage takes no stream argument; it writes to the one set on the thread. The pointer is
  // cleared afterwards because the sink is a local and dies on return.
  lthd->HTStatusStream = &sink.base;
  ApiStatusPage(lthd);
  lthd->HTStatusStream = nullptr;
  return page;
}

class ApiPage : public PluginTest {};

TEST_F(ApiPage, OneRowPerClassWithItsCondition) {
  loadPlugins(
      "ServerInit @PLUG@/stepplug.so:init @LOG@\n"
      "Authentication Basic @PLUG@/stepplug.so:authentication\n"
      "Service /svc/<b>* @PLUG@/stepplug.so:service\n"
      "Transmogrifier @PLUG@/stepplug.so:tm_open:tm_write:tm_close:tm_error\n"
      "PostExit @PLUG@/stepplug.so:post_exit\n");
  std::string page = apiPage(lthd);
  // rfind with position 0 can match only at the start, so this asks whether the page begins with
  // the library path.
  EXPECT_EQ(page.rfind("<p>Library path:<pre>\n", 0), 0u) << page;
  EXPECT_NE(page.find("<td>serverinit</td><td>" + plugin("stepplug") + "</td><td>init</td><td>" + logPath),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<td>authentication</td>"), std::string::npos);
  EXPECT_NE(page.find("<td>Basic</td>"), std::string::npos);
  // The template comes from the configuration and goes into HTML, so its angle brackets must
  // appear escaped.
  EXPECT_NE(page.find("<td>/svc/&lt;b&gt;*</td>"), std::string::npos) << page;
  // A class with several functions lists them in one cell, in directive order, each followed by a
  // break.
  EXPECT_NE(page.find("<td>tm_open<br>\ntm_write<br>\ntm_close<br>\ntm_error<br>\n</td><td>n/a</td>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<td>post_exit</td><td>n/a</td>"), std::string::npos);
}

// One internal function per step, counting its calls by step.
int g_stepCalls[HT_API_STEP_COUNT];
std::string g_counterNames[HT_API_STEP_COUNT];  // kept: the functions keep the names

// An internal function receives just the thread and the return code, not the step it runs for, so
// every step gets its own instantiation.
template <size_t I>
void countStep(LTHD*, int* rc) {
  ++g_stepCalls[I];
  *rc = 0;
}

// The comma fold runs left to right, and within each element the name is stored before its c_str()
// is handed over.
template <size_t... I>
void addStepCounters(std::index_sequence<I...>) {
  ((g_counterNames[I] = std::string("StepCounter_") + HTApiStepTable[I].name,
    AddInternalFunction(g_counterNames[I].c_str(), countStep<I>)),
   ...);
}

// The directive line that gives a step one class calling its counter.
std::string stepLine(const HTApiStepRow& row) {
  // The function name is built before the word is put in upper case, so it keeps the table's
  // spelling and matches the registered name.
  std::string word = row.name, fn = "INTERNAL:StepCounter_" + word;
  for (char& ch : word) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  if (row.functionOnly) return word + " " + fn;
  switch (row.id) {
    case HT_API_STEP_AUTHENTICATION: return word + " * " + fn;
    // The extra names fill the write, close and error places; the counter stands in the open
    // place.
    case HT_API_STEP_TRANSMOGRIFIER: return word + " " + fn + ":w:c:e";
    case HT_API_STEP_DATAFILTER: return word + " " + fn + ":w:c";
    case HT_API_STEP_ENABLE: return "Enable GET " + fn;
    default: return word + " /* " + fn;
  }
}

// "pReExIt": the name as a plug-in might pass it.
std::string mixedCase(const char* name) {
  std::string out = name;
  // Even positions go to upper case: "preexit" becomes "PrEeXiT".
  for (size_t i = 0; i < out.size(); i += 2) out[i] = static_cast<char>(toupper(static_cast<unsigned char>(out[i])));
  return out;
}

class ApiStepTable : public PluginTest {};

TEST_F(ApiStepTable, EveryStepGoesFromItsDirectiveToItsListItsPageRowAndItsRun) {
  addStepCounters(std::make_index_sequence<HT_API_STEP_COUNT>());
  for (const HTApiStepRow& row : HTApiStepTable) {
    const std::string line = stepLine(row);
    SCOPED_TRACE(line);
    finish();
    reset();
    std::string errors;
    HTConfigData* cfg = loadPlugins(line + "\n", &errors);
    ASSERT_NE(cfg, nullptr) << errors;
    // Equality, not a bit test: no other step's bit may be set.
    EXPECT_EQ(cfg->apiSteps, row.bit);
    ASSERT_EQ(classesOf(cfg).size(), 1u) << errors;
    const ApiClass* c = classesOf(cfg)[0];
    EXPECT_EQ(c->stepId, row.id);
    EXPECT_STREQ(c->step, row.name);
    for (const HTApiStepRow& other : HTApiStepTable) {
      EXPECT_EQ(HTList_length(ApiClass_ofStep(cfg, other.id)), other.id == row.id ? 1 : 0) << other.name;
    }

    std::string page = apiPage(lthd);
    EXPECT_NE(page.find(std::string("<tr><td>") + row.name + "</td><td>INTERNAL</td><td>StepCounter_" + row.name),
              std::string::npos)
        << page;

    // The step runs by its name in any case, and only its own class runs.
    request("GET /x HTTP/1.1\r\nHost: h\r\nAuthorization: Basic dTpw\r\n");
    // The counters are never set back between rows, so calls are measured as the difference from
    // this snapshot.
    int before[HT_API_STEP_COUNT];
    std::copy(std::begin(g_stepCalls), std::end(g_stepCalls), before);
    EXPECT_EQ(ApiClassExecute(mixedCase(row.name).c_str(), lthd), 0);
    for (const HTApiStepRow& other : HTApiStepTable) {
      EXPECT_EQ(g_stepCalls[other.id] - before[other.id], other.id == row.id ? 1 : 0) << other.name;
    }
    // A name that is no step's runs nothing.
    for (const char* name : {"", "pre", "preexits", "service ", "nosuchstep"}) {
      // A prefix, a longer word and a trailing blank must all miss: only case is ignored in the
      // match.
      EXPECT_EQ(ApiClassExecute(name, lthd), 0) << name;
    }
    EXPECT_EQ(ApiClassExecute(nullptr, lthd), 0);
    EXPECT_EQ(g_stepCalls[row.id] - before[row.id], 1);
  }
}

}  // namespace
}  // namespace qeltest

// API directives into classes: what each directive keeps, the step mask,
// the order of the classes and the refusals.
#include "corvlib/methods.h"
#include "corvlib/template.h"
#include "server/config/static_config.h"
#include "tests/unit/plugin/plugin_fixture.h"

namespace qeltest {
namespace {

std::string text(const HTTemplate* t) { return t ? HTTemplate_pattern(t) : "-"; }
std::string text(const char* s) { return s ? s : "-"; }

struct ParseCase {
  const char* line;
  unsigned bits;     // step-mask bits afterwards
  const char* step;  // nullptr: no class
  const char* module;
  const char* function;
  const char* url;
  const char* address;
  const char* extra;  // init string or scheme
};

class ApiDirectives : public PluginTest {};

TEST_F(ApiDirectives, EachDirectiveKeepsItsWords) {
  const ParseCase cases[] = {
      {"ServerInit /p/m.so:init /tmp/init.txt", HT_API_SERVERINIT, "serverinit", "/p/m.so", "init", "-", "-",
       "/tmp/init.txt"},
      {"PreExit /p/m.so:pre 10.1.*", HT_API_PREEXIT, "preexit", "/p/m.so", "pre", "-", "10.1.*", "-"},
      {"Authentication Basic /p/m.so:auth", HT_API_AUTHENTICATION, "authentication", "/p/m.so", "auth", "-", "-",
       "Basic"},
      {"NameTrans /a/* /p/m.so:nt", HT_API_NAMETRANS, "nametrans", "/p/m.so", "nt", "/a/*", "-", "-"},
      {"Authorization /p/* /p/m.so:authz 9.*", HT_API_AUTHORIZATION, "authorization", "/p/m.so", "authz", "/p/*", "9.*",
       "-"},
      {"Service /svc/* /p/m.so:svc", HT_API_SERVICE, "service", "/p/m.so", "svc", "/svc/*", "-", "-"},
      {"Log /* /p/m.so:lg", HT_API_LOG, "log", "/p/m.so", "lg", "/*", "-", "-"},
      // A drive letter stays in the module; the name ends at "/" or "*".
      {"PostAuth C:/plugins/m.dll:fn", HT_API_POSTAUTH, "postauth", "C:/plugins/m.dll", "fn", "-", "-", "-"},
      {"PostExit m.so:fn/more/text", HT_API_POSTEXIT, "postexit", "m.so", "fn", "-", "-", "-"},
      {"ServerTerm m.so:fn*", HT_API_SERVERTERM, "serverterm", "m.so", "fn", "-", "-", "-"},
      {"Midnight INTERNAL:Tick", HT_API_MIDNIGHT, "midnight", "INTERNAL", "Tick", "-", "-", "-"},
      // Without a colon the class is dropped; the bit was set first.
      {"PreExit nocolon", HT_API_PREEXIT, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
      // Too few words: nothing at all.
      {"Service /only-a-template", 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
      {"Authentication Basic", 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.line);
    reset();
    HTConfigData* cfg = loadText(std::string(c.line) + "\n");
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(cfg->apiSteps, c.bits);
    std::vector<ApiClass*> classes = classesOf(cfg);
    if (!c.step) {
      EXPECT_TRUE(classes.empty());
      continue;
    }
    ASSERT_EQ(classes.size(), 1u);
    const ApiClass* a = classes[0];
    EXPECT_STREQ(a->step, c.step);
    EXPECT_EQ(text(a->module), c.module);
    EXPECT_EQ(text(a->function), c.function);
    EXPECT_EQ(text(a->url), c.url);
    EXPECT_EQ(text(a->address), c.address);
    EXPECT_EQ(a->scheme ? text(a->scheme) : text(a->initString), c.extra);
  }
}

TEST_F(ApiDirectives, TooFewWordsAreReportedWithTheirPlace) {
  std::string errors;
  loadText("Service /svc/*\n", &errors);
  EXPECT_NE(errors.find("Invalid number of parameters to API directive"), std::string::npos) << errors;
  EXPECT_NE(errors.find("qelproxy.conf"), std::string::npos) << errors;
}

TEST_F(ApiDirectives, TransmogrifiersComeInReverseOrderOthersInFileOrder) {
  HTConfigData* cfg = loadText(
      "PreExit a.so:first\n"
      "Transmogrifier t1.so:o1:w1:c1:e1\n"
      "PreExit b.so:second\n"
      "Transmogrifier \"t2.so: o2: w2: c2: e2\"\n");
  std::vector<std::string> order;
  for (const ApiClass* a : classesOf(cfg)) order.push_back(a->function);
  EXPECT_EQ(order, (std::vector<std::string>{"o2", "o1", "first", "second"}));
  const ApiClass* t2 = classesOf(cfg)[0];
  EXPECT_EQ(text(t2->module), "t2.so");
  EXPECT_EQ(std::vector<std::string>(t2->names, t2->names + 4), (std::vector<std::string>{"o2", "w2", "c2", "e2"}));
  EXPECT_EQ(cfg->apiSteps, HT_API_PREEXIT | HT_API_TRANSMOGRIFIER);
}

TEST_F(ApiDirectives, OutputFiltersExcludeEachOther) {
  struct Case {
    const char* text;
    const char* message;  // expected in the error log
    std::vector<std::string> steps;
    unsigned bits;
  };
  const Case cases[] = {
      {"Transmogrifier t.so:o:w\n", "Deleting API class", {}, 0},
      {"DataFilter d.so:o\n", "Deleting DataFilter", {}, 0},
      {"DataFilter d.so:o:w:c\nTransmogrifier t.so:o:w:c:e\n",
       "Transmogrifier disabled!  There is a DataFilter defined.",
       {"datafilter"},
       HT_API_DATAFILTER},
      {"DataFilter d.so:o:w:c\nDataFilter e.so:o:w:c\n",
       "DataFilter disabled! There is already",
       {"datafilter"},
       HT_API_DATAFILTER},
      {"Transmogrifier t.so:o:w:c:e\nDataFilter d.so:o:w:c\n",
       "DataFilter disabled! There is already",
       {"transmogrifier"},
       HT_API_TRANSMOGRIFIER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    reset();
    std::string errors;
    HTConfigData* cfg = loadText(c.text, &errors);
    ASSERT_NE(cfg, nullptr);
    EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
    std::vector<std::string> steps;
    for (const ApiClass* a : classesOf(cfg)) steps.push_back(a->step);
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(cfg->apiSteps, c.bits);
  }
}

TEST_F(ApiDirectives, ServerInitOfAContentRouterStartsTheLoopBreaker) {
  HTMyStaticConfig.breakRequestLoop = -1;
  loadText("ServerInit /p/cbrplug.so:init\n");
  EXPECT_EQ(HTMyStaticConfig.breakRequestLoop, 0);
}

TEST_F(ApiDirectives, QueriesOfTheClasses) {
  HTConfigData* cfg = loadText(
      "Authentication Bas* /p/m.so:auth\n"
      "Transmogrifier t.so:ci_open:w:c:e\n"
      "Service /x/* d.so:exec_dynacmd\n");
  ASSERT_NE(cfg, nullptr);
  setCurrentConfig(lthd);
  EXPECT_EQ(ApiClassHasFunction("exec_dynacmd", cfg, lthd), 1);
  EXPECT_EQ(ApiClassHasFunction("ci_open", cfg, lthd), 1);
  EXPECT_EQ(ApiClassHasFunction("exec", cfg, lthd), 0);
  EXPECT_EQ(ApiAuthSchemeHandled("basic", lthd), 1);
  EXPECT_EQ(ApiAuthSchemeHandled("Digest", lthd), 0);

  // Enable with a plug-in function: the class carries the method number.
  EXPECT_EQ(ApiEnable_define(HT_METHOD_PUT, "/p/m.so:put_handler", cfg, lthd), 0);
  EXPECT_EQ(ApiEnableMethodPlugin(lthd, HT_METHOD_PUT), 1);
  EXPECT_EQ(ApiEnableMethodPlugin(lthd, HT_METHOD_DELETE), 0);
  EXPECT_NE(ApiEnable_define(HT_METHOD_GET, "no-function-here", cfg, lthd), 0);

  // Freeing keeps the bits of ServerInit, Midnight, ServerTerm and from 17 up.
  cfg->apiSteps = 0x1FFFFF;
  ApiClassListFree(cfg, lthd);
  EXPECT_EQ(cfg->apiSteps, HT_API_SERVERINIT | HT_API_MIDNIGHT | HT_API_SERVERTERM | (0xFu << 17));
  EXPECT_TRUE(classesOf(cfg).empty());
}

}  // namespace
}  // namespace qeltest

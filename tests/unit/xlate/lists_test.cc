// The small rule lists and tables: ReversePass, InvalidateRewrite and
// cache-name rules, per-URL values, port ranges and address masks,
// Application blocks, user records and user directories.
#include <signal.h>
#include <unistd.h>

#include "corvlib/apptable.h"
#include "corvlib/list.h"
#include "corvlib/template.h"
#include "server/config/application.h"
#include "server/config/pattern_values.h"
#include "server/config/rule_db.h"
#include "server/utils/user_dirs.h"
#include "tests/unit/xlate/xlate_fixture.h"

namespace qeltest {
namespace {

class Lists : public XlateTest {};

TEST_F(Lists, ReversePassRewritesLocations) {
  ASSERT_TRUE(
      loadText("ReversePass http://backend/* http://proxy/app/*\n"
               "ReversePass http://other/* http://proxy/port81/* backhost:81\n"
               "ReversePass https://secure/* https://proxy/s/*\n"));
  begin("GET", "/app/x");
  lthd->HTReqTranslated = strdupPool("http://backend/x");
  request->host = strdupPool("backhost");
  char* url = strdupPool("http://backend/y");
  EXPECT_EQ(HTRevTranslateRes(&url, lthd), 1);
  EXPECT_STREQ(url, "http://proxy/app/y");
  url = strdupPool("/z");  // made absolute with the translated request's host first
  EXPECT_EQ(HTRevTranslateRes(&url, lthd), 1);
  EXPECT_STREQ(url, "http://proxy/app/z");
  url = strdupPool("http://other/q");  // the rule wants port 81, the server text has none
  EXPECT_EQ(HTRevTranslateRes(&url, lthd), 0);
  EXPECT_STREQ(url, "http://other/q");
  request->hostPort = strdupPool(":81");
  EXPECT_EQ(HTRevTranslateRes(&url, lthd), 1);
  EXPECT_STREQ(url, "http://proxy/port81/q");
  // A relative Location of an https back end stays https.
  lthd->HTReqTranslated = strdupPool("https://secure/a");
  url = strdupPool("/b");
  EXPECT_EQ(HTRevTranslateRes(&url, lthd), 1);
  EXPECT_STREQ(url, "https://proxy/s/b");
}

TEST_F(Lists, InvalidateRewriteAndItsRefusals) {
  std::string errors;
  HTConfigData* c = loadText(
      "InvalidateRewrite http://a/* http://b/*\n"
      "InvalidateRewrite http://p/* http://q/* 10.0.0.9\n"
      "InvalidateRewrite http://missing/*\n",
      &errors);
  ASSERT_TRUE(c);
  int n = 0;
  for (const HTRuleEntry* r = c->invalidateRules; r; r = r->next) ++n;
  EXPECT_EQ(n, 2);  // the rule without a replacement is refused
  begin("GET", "/");
  EXPECT_STREQ(HTInvTranslateRes("http://a/x", lthd), "http://b/x");
  EXPECT_EQ(HTInvTranslateRes("http://p/x", lthd), nullptr);  // the local address is 127.0.0.1
  EXPECT_EQ(HTInvTranslateRes("http://none/x", lthd), nullptr);
  EXPECT_EQ(HTAppendRevRule(HT_RULE_INVREWRITE, "/a", "/b", nullptr, nullptr, c, lthd), nullptr);
}

TEST_F(Lists, CacheNamesAreCutAtTheFirstTerminator) {
  ASSERT_TRUE(loadText("SignificantUrlTerminator ?\nSignificantUrlTerminator ;jsessionid\nProxy http:* http:*\n"));
  begin("GET", "http://h/a;jsessionid=1?x=2");
  lthd->HTReqTranslated = strdupPool("http://h/a;jsessionid=1?x=2");
  EXPECT_EQ(CacheTranslateReq(request, lthd), 1);
  EXPECT_STREQ(lthd->HTCacheName, "http://h/a;jsessionid=1");  // rules are tried in order
  lthd->HTReqTranslated = strdupPool("http://h/plain");
  EXPECT_EQ(CacheTranslateReq(request, lthd), 0);
  EXPECT_STREQ(lthd->HTCacheName, "http://h/plain");
  // With CacheByIncomingUrl the name comes from the URL as it came in.
  HTConfig_current(lthd)->cacheByIncomingUrl = 1;
  lthd->HTIncomingUrl = strdupPool("/app/x?y");
  CacheTranslateReq(request, lthd);
  EXPECT_STREQ(lthd->HTCacheName, "/app/x");
}

TEST_F(Lists, PerUrlValuesAndTheirDefaults) {
  HTConfigData* c = loadText("Pass /* /r/*\n");
  ASSERT_TRUE(c);
  c->unusedExpiry = pt_new(HTTemplate_compile("http://a/*"), 2 * 86400, nullptr);
  c->unusedExpiry = pt_new(HTTemplate_compile("http://*"), 5 * 86400, c->unusedExpiry);
  EXPECT_EQ(get_unused_expiry("http://a/x", lthd), 2 * 86400);
  EXPECT_EQ(get_unused_expiry("http://b/x", lthd), 5 * 86400);
  EXPECT_EQ(get_unused_expiry("ftp://b/x", lthd), 1209600);
  c->refreshInterval = pt_new(HTTemplate_compile("http://*"), 999, nullptr);
  begin("GET", "/");
  EXPECT_EQ(get_refresh_interval("http://a/x", lthd), 999);
  lthd->HTReqMaxAgeSet = 1;
  lthd->HTReqMaxAge = 60;
  EXPECT_EQ(get_refresh_interval("http://a/x", lthd), 60);
  EXPECT_DOUBLE_EQ(get_lm_factor("http://a/x", lthd), 0.1);
  c->externalCacheManagers = HTList_new();
  auto* m = static_cast<HTExternalCacheManager*>(calloc(1, sizeof(HTExternalCacheManager)));
  m->name = strdup("Edge");
  m->maxExpiry = 77;
  HTList_append(c->externalCacheManagers, m);
  EXPECT_STREQ(get_extcache_manager("Edge", lthd), "Edge");
  EXPECT_EQ(get_extcache_manager("edge", lthd), nullptr);
  EXPECT_EQ(get_extcache_max_expiry("Edge", lthd), 77);
  EXPECT_EQ(get_extcache_max_expiry(nullptr, lthd), 0);
}

TEST(PortRanges, ParsingAndMembership) {
  struct Case {
    const char* text;
    std::vector<unsigned> in, out;
  } cases[] = {
      {"all", {0, 443, 999999}, {1000000}},
      {"443,8000-", {443, 8000, 655360}, {442, 444, 7999, 655361}},
      {"900-800", {800, 850, 900}, {799, 901}},
      {"", {}, {0, 443}},  // none by default: CONNECT reaches no port
  };
  for (const Case& c : cases) {
    HTPortRange* list = nullptr;
    std::string text = c.text;
    HTPortRange_parse(&list, text.data());
    EXPECT_EQ(text, c.text);  // the text is given back as it was
    for (unsigned p : c.in) EXPECT_EQ(HTPortRange_contains(list, p), 1) << c.text << " " << p;
    for (unsigned p : c.out) EXPECT_EQ(HTPortRange_contains(list, p), 0) << c.text << " " << p;
    HTPortRange_freeList(list);
  }
}

TEST(AddressMasks, NegationsAndNumericTemplates) {
  struct Case {
    const char* masks;
    const char* address;
    const char* host;
    int allowed;
  } cases[] = {
      {"!127.*", "127.0.0.1", nullptr, 0},
      {"!127.*", "10.1.2.3", nullptr, 1},
      {"9.*,!9.1.*", "9.1.2.3", nullptr, 0},
      {"9.*,!9.1.*", "9.2.3.4", nullptr, 1},
      {"9.*", "10.0.0.1", nullptr, 0},
      {"!10.*", "11.0.0.1", nullptr, 1},
      {"10.*", "192.0.2.1", "10.attacker.example", 0},  // a reverse name never satisfies a numeric mask
      {"*.corp.example", "192.0.2.1", "Host.CORP.example", 1},
  };
  for (const Case& c : cases) {
    HTIpMask* list = nullptr;
    std::string text = c.masks;
    HTIpMask_parse(&list, text.data());
    EXPECT_EQ(HTIpMask_match(list, c.address, c.host, nullptr), c.allowed) << c.masks << " " << c.address;
    HTIpMask_freeList(list);
  }
  EXPECT_EQ(HTIpMask_match(nullptr, "1.2.3.4", nullptr, nullptr), 1);
}

// A client's host name comes from a reverse lookup: it satisfies a name mask
// only when it resolves back to the client's address. A target's name (the
// one its address was resolved from) is taken as given.
TEST(AddressMasks, ClientNamesMustResolveBack) {
  struct Case {
    const char* masks;
    const char* address;
    const char* host;
    int client, target;
  } cases[] = {
      {"*.invalid", "203.0.113.5", "trusted.invalid", 0, 1},  // the name does not resolve
      {"localhost", "127.0.0.1", "localhost", 1, 1},
      {"localhost", "203.0.113.5", "localhost", 0, 1},          // the name is someone else's
      {"203.0.113.*", "203.0.113.5", "trusted.invalid", 1, 1},  // an address mask tests the address
      {"*.invalid,!203.*", "203.0.113.5", "trusted.invalid", 0, 0},
  };
  for (const Case& c : cases) {
    HTIpMask* list = nullptr;
    std::string text = c.masks;
    HTIpMask_parse(&list, text.data());
    EXPECT_EQ(HTIpMask_matchClient(list, c.address, c.host, nullptr), c.client) << c.masks << " " << c.host;
    EXPECT_EQ(HTIpMask_match(list, c.address, c.host, nullptr), c.target) << c.masks << " " << c.host;
    HTIpMask_freeList(list);
  }
}

TEST_F(Lists, ApplicationBlocks) {
  HTConfigData* c = loadText(
      "Application low {\nThreadLimit 5\nReadTimeout 2 Minutes\nAction 302 http://busy.example/\n}\n"
      "Application high {\nThreadLimit 95\n}\n"
      "Application teapot {\nAction 418 x\n}\n"
      "Application zero {\nAction 0\n}\n"
      "Application gone {\nAction nosuchmodule:fn\n}\n"
      "Proxy /low/* http://low.example/* APPLICATION:low\n");
  ASSERT_TRUE(c);
  HTAppTable* table = c->libConfig->runtime.applications;
  HTApplication* low = HTAppTable_find(table, "low");
  HTApplication* high = HTAppTable_find(table, "HIGH");
  ASSERT_TRUE(low && high);
  EXPECT_EQ(HTApplication_limit(low), 10);
  EXPECT_EQ(HTApplication_readTimeout(low), 120);
  EXPECT_EQ(HTApplication_limit(high), 89);
  EXPECT_EQ(HTApplication_readTimeout(high), 300);
  EXPECT_EQ(c->rules->application, low);

  struct Case {
    const char* app;
    int result, reason, status;
  } cases[] = {
      {"low", 1, 2, 0},       {"high", 0, 43, 0},  // no Action: overloaded
      {"teapot", 0, 44, 418}, {"zero", 0, 43, 0},  // Action 0 is no usable action
      {"gone", 0, 43, 0},                          // a function that does not load leaves the default
  };
  for (const Case& k : cases) {
    begin("GET", "/");
    EXPECT_EQ(HTApplication_runAction(HTAppTable_find(table, k.app), lthd), k.result) << k.app;
    EXPECT_EQ(lthd->HTReason, k.reason) << k.app;
    if (k.status) {
      EXPECT_EQ(lthd->HTOut.status, k.status);
    }
  }
  EXPECT_EQ(text(lthd->HTLocation), "");
  begin("GET", "/");
  HTApplication_runAction(low, lthd);
  EXPECT_EQ(text(lthd->HTLocation), "http://busy.example/");
}

TEST_F(Lists, ApplicationLimitCountsRequestsUntilTheyEnd) {
  HTConfigData* c =
      loadText("Application one {\nThreadLimit 10\n}\nProxy /one/* http://one.example/* APPLICATION:one\n");
  ASSERT_TRUE(c);
  HTApplication* app = HTAppTable_find(c->libConfig->runtime.applications, "one");
  HTLib_setThreads(10);  // 10 % of 10 workers: one request at a time
  HTThreadCtx_beginActivity(1, 2, lthd);
  lthd->session = &session;
  memcpy(lthd->HTLocalAddr, "127.0.0.1", 10);
  HTThreadCtx_resetRequestFields(lthd);
  begin("GET", "/one/a");
  EXPECT_EQ(HTTranslateReq(request, 0, lthd), 1);
  EXPECT_EQ(HTApplication_inFlight(app), 1);
  // A second request while the first still runs is refused by the action.
  EXPECT_EQ(HTAppTable_acquire(app, lthd), app);
  endRequest();
  HTThreadCtx_endActivity(1, 2, lthd);
  EXPECT_EQ(HTApplication_inFlight(app), 0);  // the end of the request gave the place back
  HTLib_setThreads(0);
}

TEST(UserRecords, UserAndGroupTexts) {
  struct Case {
    const char* user;
    const char* group;
    const char* uname;
    const char* gname;
    int uid, gid;
  } cases[] = {
      {"web.staff", nullptr, "web", "staff", -1, -1},
      {"100.20", nullptr, nullptr, nullptr, 100, 20},
      {".staff", nullptr, nullptr, "staff", -1, -1},
      {"web", "wheel", "web", "wheel", -1, -1},
  };
  for (const Case& c : cases) {
    std::string user = c.user;
    HTUidGid* r = HTUidGid_new(user.data(), c.group, nullptr);
    ASSERT_TRUE(r) << c.user;
    EXPECT_EQ(text(r->userName), text(c.uname)) << c.user;
    EXPECT_EQ(text(r->groupName), text(c.gname)) << c.user;
    EXPECT_EQ(r->uid, c.uid);
    EXPECT_EQ(r->gid, c.gid);
    HTUidGid_free(r);
  }
  std::string empty = ".";
  EXPECT_EQ(HTUidGid_new(empty.data(), nullptr, nullptr), nullptr);
  EXPECT_EQ(HTProcess_kill(getpid(), SIGKILL), -1);  // not a signal that ends scripts: left alone
}

TEST_F(Lists, UserDirectoryMapping) {
  ASSERT_TRUE(loadText("HomeDir /home\nUserDir public_html\n"));
  begin("GET", "/");
  struct Case {
    const char* path;
    const char* mapped;
  } cases[] = {
      {"/~anna/pub/a.html", "/home/anna/public_html/pub/a.html"},
      {"/~anna", "/home/anna/public_html"},
      {"/~/x", nullptr},
      {"/~../etc/passwd", nullptr},
  };
  for (const Case& c : cases) {
    std::string p = c.path;
    EXPECT_EQ(text(HTUserDir_map(p.data(), lthd)), text(c.mapped)) << c.path;
  }
}

}  // namespace
}  // namespace qeltest

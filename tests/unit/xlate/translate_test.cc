// Translation through the mapping rules: each rule kind, first-match order,
// wildcards, server conditions, user directories, Exec PATH_INFO, the rule
// tree, and the load-time refusals and copies of rules.
#include <sys/stat.h>

#include <fstream>

#include "server/config/rule_db.h"
#include "server/config/static_config.h"
#include "tests/unit/xlate/xlate_fixture.h"

namespace qeltest {
namespace {

// Rule text is loaded as a configuration, request paths are translated with it, and the outcome is
// compared: success, reason code, translated path, redirect location or script. Other tests
// inspect the loaded configuration itself, such as the rules kept, their options, the method table
// and the messages. Rules have to be loaded before a path is translated. Further details are left
// in lthd and are read before the next translation, and the session's port and localAddress feed
// the rules' server conditions.
class Translate : public XlateTest {};

TEST_F(Translate, RuleKindsOrderAndWildcards) {
  ASSERT_TRUE(
      loadText("Redirect /old/* http://elsewhere.example/new/*\n"
               "Redirect /nowhere/*\n"
               "Map /alias/* /docs/*\n"
               "MapQuery /q?id=* /docs/item-*.html\n"
               "Fail /docs/secret/*\n"
               "Pass /docs/a/* /first/*\n"
               "Pass /docs/* /root/*\n"
               "Pass /x/*/y/* /r/*/s/*\n"
               "Proxy /app/* http://backend.example/*\n"
               "Proxy http:* http:*\n"));
  // In these rows reason 0 goes with a local file, 1 with a proxied request, 2 with a redirect, 7
  // with a refusal by Fail or for want of a rule, and 13 with a Redirect that names no target.
  struct Case {
    const char* arg;
    int result, reason;
    const char* translated;
    const char* location;
  } cases[] = {
      {"/docs/index.html", 1, 0, "/root/index.html", ""},
      {"/docs/a/b.html", 1, 0, "/first/b.html", ""},  // the first matching rule wins
      {"/alias/z.txt", 1, 0, "/root/z.txt", ""},      // Map goes on to the later Pass
      {"/docs/secret/key", 0, 7, "", ""},
      {"/x/1/y/2", 1, 0, "/r/1/s/2", ""},  // every wildcard is substituted
      {"/old/page?a=1", 1, 2, "http://elsewhere.example/new/page?a=1", "http://elsewhere.example/new/page?a=1"},
      {"/nowhere/x", 0, 13, "", ""},
      {"/q?id=42", 1, 0, "/root/item-42.html", ""},
      {"/app/cart?n=2", 1, 1, "http://backend.example/cart?n=2", ""},
      {"http://origin.example/x", 1, 1, "http://origin.example/x", ""},
      {"/unmapped", 0, 7, "", ""},                         // no Pass rule: default fail
      {"/DOCS/upper.html", 1, 0, "/root/upper.html", ""},  // RuleCaseSense is off
  };
  for (const Case& c : cases) {
    Outcome o = translate(c.arg);
    EXPECT_EQ(o.result, c.result) << c.arg;
    EXPECT_EQ(o.reason, c.reason) << c.arg;
    EXPECT_EQ(o.translated, c.translated) << c.arg;
    EXPECT_EQ(o.location, c.location) << c.arg;
  }
  // A local path sent to a backend sets both the reverse and the hidden proxy flag. A full URL
  // passed on by "http:*" must leave both at 0, even right after a request that set them.
  translate("/app/cart");
  EXPECT_EQ(lthd->HTReverseProxy, 1);
  EXPECT_EQ(lthd->HTHiddenProxy, 1);
  EXPECT_EQ(lthd->HTProxyRuleKind, HT_RULE_PROXY);
  translate("http://origin.example/x");
  EXPECT_EQ(lthd->HTReverseProxy, 0);
  EXPECT_EQ(lthd->HTHiddenProxy, 0);
}

TEST_F(Translate, ServerAddressAndPortConditions) {
  ASSERT_TRUE(
      loadText("Pass /v/* /other/* 10.9.9.9\n"
               "Pass /v/* /port81/* 127.0.0.1:81\n"
               "Pass /v/* /mine/* 127.0.0.*\n"
               "Pass /p/* /any-address-8080/* :8080\n"
               "Pass /p/* /fallback/*\n"));
  // The first rule wants another address and the second wants port 81, so "/v/a" falls through to
  // the third. For "/p/a" the condition ":8080" checks the port alone.
  session.conn.port = 8080;
  EXPECT_EQ(translate("/v/a").translated, "/mine/a");
  EXPECT_EQ(translate("/p/a").translated, "/any-address-8080/a");
  // The same paths now choose other rules: "/v/a" stops at the second line, and "/p/a" misses
  // ":8080" and reaches the unconditional fallback.
  session.conn.port = 81;
  EXPECT_EQ(translate("/v/a").translated, "/port81/a");
  EXPECT_EQ(translate("/p/a").translated, "/fallback/a");
  // The first rule names no port, so the address alone satisfies it while the port is still 81.
  localAddress = "10.9.9.9";
  EXPECT_EQ(translate("/v/a").translated, "/other/a");
  // A full URL is matched by its own host.
  session.conn.port = 0;
  localAddress = "127.0.0.1";
  EXPECT_EQ(translate("/v/a").translated, "/port81/a");  // an unknown server port is not checked
}

// The file path is built from HomeDir, the user's name, UserDir and the rest of the URL, so
// "/~anna/pub/a.html" becomes "/home/anna" plus "/public_html" plus "/pub/a.html".
TEST_F(Translate, UserDirectories) {
  ASSERT_TRUE(
      loadText("HomeDir /home\n"
               "UserDir public_html\n"
               "Fail /~*\n"
               "Pass /docs/* /root/*\n"));
  Outcome o = translate("/~anna/pub/a.html");
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(o.reason, 0);
  EXPECT_EQ(o.translated, "/home/anna/public_html/pub/a.html");  // Fail does not refuse a user directory
  // Without a slash after the name the client is redirected, and the slash goes in before the
  // query, not at the end of the URL.
  o = translate("/~anna?x=1");
  EXPECT_EQ(o.reason, 2);
  EXPECT_EQ(o.location, "/~anna/?x=1");
  // An empty user name is refused with its own reason, 14, not the 7 of a Fail rule.
  o = translate("/~/x");
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.reason, 14);
}

// With neither HomeDir nor UserDir set, "~" has no special meaning. The first path meets the Fail
// rule and the second matches no rule at all, and both end with reason 7.
TEST_F(Translate, WithoutUserDirectoriesFailAndDefaultDenyApply) {
  ASSERT_TRUE(loadText("Fail /~secret/*\nPass /docs/* /root/*\n"));
  EXPECT_EQ(translate("/~secret/x").reason, 7);
  Outcome o = translate("/~anna/x");
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.reason, 7);
}

// The program is the first part of the path that is a file: "progs/a" is a directory, "progs/a/b"
// is a file, and the remaining "/c/d" becomes PATH_INFO.
TEST_F(Translate, ExecFindsTheProgramAndItsPathInfo) {
  std::string progs = dir.path() + "/progs";
  mkdir(progs.c_str(), 0755);
  mkdir((progs + "/a").c_str(), 0755);
  // The unnamed stream closes at the end of this statement, so the file is on disk before the
  // first translation looks for it.
  std::ofstream(progs + "/a/b") << "#!/bin/sh\n";
  ASSERT_TRUE(loadText("Exec /cgi-bin/* " + progs + "/*\nPass /c/* /root/*\n"));
  Outcome o = translate("/cgi-bin/a/b/c/d");
  EXPECT_EQ(o.result, 1);
  EXPECT_EQ(o.script, progs + "/a/b");
  EXPECT_EQ(o.pathInfo, "/c/d");
  EXPECT_EQ(text(lthd->HTScriptPathTrans), "/root/d");  // the PATH_INFO is translated too
  // A PATH_INFO that no rule maps does not fail the request; the script is still found and only
  // its translated path stays empty.
  o = translate("/cgi-bin/a/b/z");
  EXPECT_EQ(o.pathInfo, "/z");
  EXPECT_EQ(text(lthd->HTScriptPathTrans), "");  // no rule passes "/z"
  EXPECT_EQ(o.reason, 0);
  o = translate("/cgi-bin/a/b");
  EXPECT_EQ(o.script, progs + "/a/b");
  EXPECT_EQ(o.pathInfo, "");
  o = translate("/cgi-bin/a");  // a directory: ExecDirPass is off
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.reason, 7);
}

TEST_F(Translate, RuleTreeFindsWhatThePlainWalkFinds) {
  const std::string rules =
      "Pass /a/b/* /ab/*\n"
      "Fail /a/b/c/*\n"
      "Map /m/* /a/*\n"
      "Pass /a/* /a/*\n"
      "Pass /A/x* /upper/*\n"
      "Pass /* /root/*\n";
  const char* paths[] = {"/a/b/c/d", "/a/x", "/m/b/q", "/A/xy", "/zzz", "/", "/a/b/"};
  std::vector<Outcome> plain;
  ASSERT_TRUE(loadText(rules));
  for (const char* p : paths) plain.push_back(translate(p));
  reset();
  // Set after reset() and before the load, since the tree has to be present once the rules are
  // loaded.
  HTMyStaticConfig.optimizeRuleMapping = 1;
  ASSERT_TRUE(loadText(rules + "OptimizeRuleMapping on\n"));
  // Without this check the loop could compare the plain walk with itself and pass without testing
  // the tree.
  ASSERT_NE(HTConfig_current(lthd)->ruleTree, nullptr);
  for (size_t i = 0; i < std::size(paths); ++i) {
    Outcome o = translate(paths[i]);
    EXPECT_EQ(o.reason, plain[i].reason) << paths[i];
    EXPECT_EQ(o.translated, plain[i].translated) << paths[i];
  }
}

TEST_F(Translate, ProxyRulesAreCheckedWhenAdded) {
  std::string errors;
  HTConfigData* c = loadText(
      "Proxy /ftp/* ftp://files.example/*\n"
      "Proxy /news/* news:group\n"
      "ProxyDNX /dnx/* gopher://x/*\n"
      "Proxy /shop/* http://b.example/* NOCACHING;JUNCTIONPREFIX:/shop;USESESSION\n"
      "Redirect /r/* http://x/* REDIRECTCODE:301\n",
      &errors);
  ASSERT_TRUE(c);
  EXPECT_NE(errors.find("Rule \"Proxy /news/*\" specifies an unrecognized protocol."), std::string::npos) << errors;
  EXPECT_NE(errors.find("Rule \"ProxyDNX /dnx/*\" specifies an unrecognized protocol."), std::string::npos);
  std::vector<std::string> templates;
  const HTRuleEntry* shop = nullptr;
  const HTRuleEntry* redirect = nullptr;
  // Collecting the templates in list order lets one comparison prove that the two refused rules
  // are absent and that the others kept their order.
  for (const HTRuleEntry* r = c->rules; r; r = r->next) {
    templates.push_back(r->templateText);
    if (templates.back() == "/shop/*") shop = r;
    if (templates.back() == "/r/*") redirect = r;
  }
  EXPECT_EQ(templates, (std::vector<std::string>{"/ftp/*", "/shop/*", "/r/*"}));
  ASSERT_TRUE(shop && redirect);
  // Options are separated by semicolons, and one the line does not mention keeps its unset value,
  // as noCacheOnRange does with -1.
  EXPECT_EQ(shop->noCaching, 1);
  EXPECT_EQ(shop->useSession, 1);
  EXPECT_EQ(shop->noCacheOnRange, -1);
  EXPECT_STREQ(shop->junctionPrefix, "/shop");
  EXPECT_EQ(redirect->redirectCode, 301);
  EXPECT_EQ(c->hiddenProxyRules, 1);
  // A flag, not a count: two Proxy rules were kept.
  EXPECT_EQ(c->proxyRulesPresent, 1);
}

// Fixed answers for the name lookups of rule copies.
int fakeToAddress(const char* name, char* out, unsigned size) {
  // Knows a single name; for others it returns 0 and leaves the output buffer untouched.
  if (strcmp(name, "www.example") != 0) return 0;
  snprintf(out, size, "10.1.1.1");
  return 1;
}
// The reverse of the lookup above, so address and name lead to each other without a real name
// service.
int fakeToName(const char* address, char* out, unsigned size) {
  if (strcmp(address, "10.1.1.1") != 0) return 0;
  snprintf(out, size, "www.example");
  return 1;
}

TEST_F(Translate, CopiesForOtherSpellingsOfTheServer) {
  // Installed before the rule is appended, because the copies are made during the append.
  HTRuleDB_setLookups(fakeToAddress, fakeToName);
  HTConfigData* c = HTConfigData_new();
  c->populateAbsUri = 3;
  // One call leaves four rules: the original, its http and https forms under the server's address,
  // and the plain path again under the looked-up name. The port is split off the address and stays
  // 81 in all four.
  HTRuleEntry* r =
      HTAppendRule_wrap(HT_RULE_PASS, "/docs/*", "/root/*", "10.1.1.1:81", nullptr, nullptr, nullptr, nullptr, c, lthd);
  ASSERT_TRUE(r);
  EXPECT_STREQ(r->serverAddress, "10.1.1.1");
  EXPECT_EQ(r->serverPort, 81);
  std::vector<std::string> rules;
  for (const HTRuleEntry* e = c->rules; e; e = e->next) {
    rules.push_back(std::string(e->templateText) + " " + e->serverAddress + ":" + std::to_string(e->serverPort));
  }
  EXPECT_EQ(rules, (std::vector<std::string>{"/docs/* 10.1.1.1:81", "http://10.1.1.1/docs/* 10.1.1.1:81",
                                             "https://10.1.1.1/docs/* 10.1.1.1:81", "/docs/* www.example:81"}));
  // The lookups are set without reference to a configuration or thread, so they are put back here
  // to keep the fakes out of later tests.
  HTRuleDB_setLookups(nullptr, nullptr);
  HTConfigData_delete(c, lthd);
}

TEST_F(Translate, ConflictingRulesAreReported) {
  std::string errors;
  ASSERT_TRUE(
      loadText("Pass /a/* /one/* 10.0.0.1\nPass /a/* /two/* 10.0.0.1\nPass /b/* /x/*\nPass /b/* /y/*\n", &errors));
  EXPECT_EQ(occurrences(errors, "conflicts with"), 1) << errors;
  EXPECT_NE(errors.find("Rule \"Pass........ /a/*\" conflicts with Rule \"Pass........ /a/*\""), std::string::npos);
}

TEST_F(Translate, AReloadReplacesRulesMethodsAndConnectLists) {
  ASSERT_TRUE(loadText("Enable PUT\nEnable CONNECT outgoingports 443,8000- incomingips 10.*\nPass /docs/* /r/*\n"));
  HTConfigData* c = HTConfig_current(lthd);
  EXPECT_EQ(HTMethodTab_isEnabledIn(c->libConfig->runtime.methods, HT_METHOD_PUT), HT_METHOD_IS_ENABLED);
  EXPECT_TRUE(c->connectPorts);
  // Overwrites the file that load() reads, so the second load sees none of the first one's lines.
  dir.write("qelproxy.conf", "Pass /other/* /o/*\n");
  HTConfigData* next = load();
  ASSERT_NE(next, c);
  // Switches the thread to the new configuration; the translations at the end depend on it.
  setCurrentConfig(lthd);
  ASSERT_EQ(HTConfig_current(lthd), next);
  EXPECT_EQ(HTMethodTab_isEnabledIn(next->libConfig->runtime.methods, HT_METHOD_PUT), HT_METHOD_IS_DISABLED);
  EXPECT_EQ(next->connectPorts, nullptr);
  // With no CONNECT line left, the target list falls back to the single mask "127.*" and does not
  // keep the earlier "10.*".
  ASSERT_TRUE(next->connectTargets);
  EXPECT_STREQ(next->connectTargets->mask, "127.*");
  EXPECT_EQ(next->connectTargets->next, nullptr);
  EXPECT_EQ(translate("/docs/x").reason, 7);
  EXPECT_EQ(translate("/other/x").translated, "/o/x");
}

// The flag values add up: withbody alone gives PROPFIND 1, withbody and responsebuffering together
// give DELETE 3, and noresponsebuffering leaves PUT at 0.
TEST_F(Translate, EnableAndDisableLines) {
  std::string errors;
  HTConfigData* c = loadText(
      "Enable PUT noresponsebuffering\n"
      "Enable DELETE withbody,responsebuffering\n"
      "Enable PROPFIND withbody\n"
      "Enable BREW coffee extra\n"
      "Disable TRACE\n"
      "Disable BOGUS\n",
      &errors);
  ASSERT_TRUE(c);
  HTMethodTab* t = c->libConfig->runtime.methods;
  EXPECT_EQ(HTMethodTab_flagsIn(t, HT_METHOD_PUT), 0u);
  EXPECT_EQ(HTMethodTab_flagsIn(t, HT_METHOD_DELETE), 3u);
  // PROPFIND gets its number when the Enable line is read, above HT_METHOD_CONNECT, so it is
  // looked up by name. The refused BREW has none, which shows as 0.
  int propfind = HTMethodTab_numberIn(t, "PROPFIND");
  ASSERT_GT(propfind, HT_METHOD_CONNECT);
  EXPECT_EQ(HTMethodTab_flagsIn(t, propfind), 1u);
  EXPECT_EQ(HTMethodTab_numberIn(t, "BREW"), 0);
  EXPECT_NE(errors.find("Invalid method to enable: BREW"), std::string::npos) << errors;
  EXPECT_NE(errors.find("Invalid method to disable: BOGUS"), std::string::npos);
  EXPECT_EQ(HTMethodTab_isEnabledIn(t, HT_METHOD_TRACE), HT_METHOD_IS_DISABLED);
  // The process-wide table is left alone.
  EXPECT_EQ(HTMethodTab_isEnabledIn(HTMethodTab_default(), HT_METHOD_TRACE), HT_METHOD_IS_ENABLED);
}

}  // namespace
}  // namespace qeltest

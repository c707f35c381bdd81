// The content-filter core: its directives as a configuration load reads
// them, the SOCKS rule file, and the numbered rules of plug-ins.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "corvlib/httime.h"
#include "corvlib/libconfig.h"
#include "corvlib/list.h"
#include "corvlib/socks.h"
#include "corvlib/template.h"
#include "server/config/config_data.h"
#include "server/config/pattern_values.h"
#include "server/pics/filter_state.h"
#include "server/sorvel/rule_handles.h"
#include "server/sorvel/socks_config.h"
#include "server/utils/host_services.h"
#include "server/utils/log_cache_agent.h"
#include "tests/unit/pics/pics_fixture.h"

namespace {

// Expects a list of C strings and copies each one, so the result stays valid after the list and
// its strings are freed. socksRules below depends on that.
std::vector<std::string> texts(HTList* list) {
  std::vector<std::string> out;
  HTList* cur = list;
  while (void* o = HTList_nextObject(&cur)) out.emplace_back(static_cast<const char*>(o));
  return out;
}

// The same walk for lists that hold templates. The cast is unchecked, so the caller must pass a
// list of HTTemplate objects.
std::vector<std::string> patterns(HTList* templates) {
  std::vector<std::string> out;
  HTList* cur = templates;
  while (void* o = HTList_nextObject(&cur)) out.emplace_back(HTTemplate_pattern(static_cast<HTTemplate*>(o)));
  return out;
}

using Strings = std::vector<std::string>;

class SorvelDirectives : public qeltest::SorvelConfigTest {
 protected:
  // Some directives are stored in the configuration itself and others in the runtime settings of
  // its library part. This reaches the latter and needs a configuration that isn't null.
  HTRuntimeConfig& runtime(HTConfigData* c) { return c->libConfig->runtime; }
};

// The value has one hexadecimal digit per direction, replies in the high one and requests in the
// low one: 0 is block, 1 off or pass, 2 on or set, 3 full. "off forreply" with "on forrequest"
// therefore gives 0x12.
TEST_F(SorvelDirectives, ProxyViaModesAndScopes) {
  // A line with a scope changes one digit and leaves the other: "block forreply" turns the default
  // 0x33 into 0x03, and 0x22 after an "on" into 0x02. Without a scope, or with forall, both digits
  // change. An unknown word ends up as 0x33.
  const struct {
    const char* lines;
    int via;
  } cases[] = {
      {"", 0x33},
      {"ProxyVia full\n", 0x33},
      {"ProxyVia Block forReply\n", 0x03},
      {"ProxyVia block for-request\n", 0x30},
      {"ProxyVia off\n", 0x11},
      {"ProxyVia pass forall\n", 0x11},
      {"ProxyVia on\nProxyVia block forreply\n", 0x02},
      {"ProxyVia set\n", 0x22},
      {"ProxyVia whatever\n", 0x33},
      {"ProxyVia off forreply\nProxyVia on forrequest\n", 0x12},
  };
  for (const auto& c : cases) {
    // Called before each load so that a case doesn't build on the mode left by the one before it.
    // The first case, with no directive at all, needs the default.
    restart();
    HTConfigData* config = loadText(c.lines);
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->proxyVia, c.via) << c.lines;
  }
}

// Gives many directives in one load and checks where each value lands. Single texts are replaced
// by a later line, while NoProxyHeader lines add up.
TEST_F(SorvelDirectives, HeaderTextsAndSwitches) {
  std::string errors;
  HTConfigData* c = loadText(
      "ProxySendClientAddress X-Client\n"
      "ProxySendClientAddress Client-IP:\n"
      "ProxyUserAgent Agent/1.0\n"
      "ProxyFrom admin@example.org\n"
      "NoProxyHeader Cookie\n"
      "NoProxyHeader Referer\n"
      "CacheLocalDomain off\n"
      "ProxyIgnoreNoCache yes\n"
      "ProxyPersistence off\n"
      "OutboundProxyPersistence no\n"
      "PureProxy off\n"
      "AutoCacheRefresh off\n"
      "FlexibleSocks off\n"
      "HttpsCheckRoot off\n"
      "CacheByIncomingUrl on\n"
      "PacFilePath /anything\n"
      "DNSCache off\n"
      "FTPUrlPath relative\n"
      "SocksConfigFile /etc/qel-socks.cnf\n"
      "CacheMinHold http://a.example/* 2 days\n"
      "CacheForceExpiry http://b.example/* 3 hours\n"
      "ContinueCaching 40\n",
      &errors);
  ASSERT_NE(c, nullptr);
  // This also covers directives whose values aren't looked at below, such as PacFilePath: they
  // must at least be known words.
  EXPECT_EQ(errors.find("Bad configuration directive"), std::string::npos) << errors;
  // The second line replaces the first, and the text is brought into header form: "Client-IP:"
  // gets a blank after its colon, ready for the value.
  EXPECT_STREQ(c->proxySendClientAddress.text, "Client-IP: ");
  EXPECT_EQ(c->proxySendClientAddress.on, 1);
  EXPECT_STREQ(c->proxyUserAgent.text, "Agent/1.0");
  EXPECT_STREQ(c->proxyFrom.text, "admin@example.org");
  // Repeated NoProxyHeader lines are kept in the order they were read.
  EXPECT_EQ(texts(c->noProxyHeader), (Strings{"Cookie", "Referer"}));
  // From here the switches are checked. Both "off" and "no" read as 0, both "on" and "yes" as 1.
  EXPECT_EQ(c->cacheLocalDomain, 0);
  EXPECT_EQ(c->proxyIgnoreNoCache, 1);
  EXPECT_EQ(c->proxyPersistence, 0);
  EXPECT_EQ(c->outboundPersistence, 0);
  EXPECT_EQ(c->pureProxy, 0);
  EXPECT_EQ(c->autoCacheRefresh, 0);
  EXPECT_EQ(c->flexibleSocks, 0);
  EXPECT_EQ(c->httpsCheckRoot, 0);
  EXPECT_EQ(c->cacheByIncomingUrl, 1);
  EXPECT_EQ(runtime(c).dnsCache, 0);
  // "relative" clears the flag, and the test of bad values shows it set when the word isn't
  // understood.
  EXPECT_EQ(runtime(c).ftpUrlPathAbsolute, 0);
  EXPECT_STREQ(c->socksConfigFile, "/etc/qel-socks.cnf");
  EXPECT_EQ(runtime(c).continueCachingPercent, 40);
  int forced = 0;
  // CacheMinHold and CacheForceExpiry feed the same chain, so one line of each gives two entries.
  for (pt* p = c->forcedExpiry; p; p = p->next) ++forced;
  EXPECT_EQ(forced, 2);
}

// A wrong value costs a log line and not the load. Each of the five lines is reported by itself,
// so an early error must not stop the reading of the later ones.
TEST_F(SorvelDirectives, BadValuesAreLoggedAndReplacedByTheDefaults) {
  std::string errors;
  HTConfigData* c = loadText(
      "ContinueCaching 150\n"
      "FTPUrlPath sideways\n"
      "CacheQueries sometimes\n"
      "CacheMinHold http://a.example/*\n"
      "CacheRefreshTime whenever\n",
      &errors);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(errors.find("ContinueCaching invalid value: 150"), std::string::npos) << errors;
  // 150 is out of range and isn't cut down to a limit; the setting becomes 75.
  EXPECT_EQ(runtime(c).continueCachingPercent, 75);
  EXPECT_NE(errors.find("FTPUrlPath invalid value: sideways"), std::string::npos) << errors;
  EXPECT_EQ(runtime(c).ftpUrlPathAbsolute, 1);
  EXPECT_NE(errors.find("CacheQueries invalid value: sometimes"), std::string::npos) << errors;
  // The unknown mode creates no list at all, not an empty one.
  EXPECT_EQ(c->cacheQueries, nullptr);
  // The template was given without a time, and the message quotes what was there.
  EXPECT_NE(errors.find("Invalid forced expiry time spec: http://a.example/*"), std::string::npos) << errors;
  EXPECT_NE(errors.find("Invalid Cache Agent time spec: whenever"), std::string::npos) << errors;
  // 0 stands for no refresh time, as it does after "CacheRefreshTime off".
  EXPECT_EQ(c->cacheRefreshTime, 0);
  // Each message is followed by the place of its line.
  EXPECT_NE(errors.find("at line 1 of " + dir.path() + "/qelproxy.conf"), std::string::npos) << errors;
  // The fifth line is the last one of the text, so the place is counted per message and not taken
  // from the first error.
  EXPECT_NE(errors.find("at line 5 of " + dir.path() + "/qelproxy.conf"), std::string::npos) << errors;
}

TEST_F(SorvelDirectives, TemplateListsRefuseBadAndDuplicateTemplates) {
  std::string errors;
  HTConfigData* c = loadText(
      "CacheQueries public\n"
      "CacheQueries public\n"
      "CacheQueries always http://q.example/* HTTPS://s.example/* www.example.com/* gopher://g/*\n"
      "SendHTTP10Outbound on\n"
      "SendHTTP10Outbound http://old.example/* www.example.com/* http://old.example/*\n"
      "AggressiveCaching norevalidate http://agg.example/*\n"
      "AggressiveCaching on\n"
      "AggressiveCaching ftp://f.example/* nothttp://x/*\n",
      &errors);
  ASSERT_NE(c, nullptr);
  // CacheQueries: "*" once, in mode 2 (public); the others in mode 1.
  EXPECT_EQ(texts(c->cacheQueryPatterns), (Strings{"*", "http://q.example/*", "HTTPS://s.example/*", "gopher://g/*"}));
  // The modes are gathered in list order, so the entry at each position belongs to the pattern at
  // the same position in the check above: "*" has 2, the three named templates have 1.
  std::vector<int> modes;
  HTList* cur = c->cacheQueries;
  while (void* o = HTList_nextObject(&cur)) modes.push_back(static_cast<HTCacheQuery*>(o)->mode);
  EXPECT_EQ(modes, (std::vector<int>{2, 1, 1, 1}));
  // The second "public" line would add "*" again, so it is dropped as a duplicate like any written
  // template.
  EXPECT_NE(errors.find("CacheQueries duplicate URL template: * (ignored)"), std::string::npos) << errors;
  EXPECT_NE(errors.find("CacheQueries invalid URL template: www.example.com/* (ignored)"), std::string::npos);
  EXPECT_EQ(patterns(runtime(c).http10Templates), (Strings{"*", "http://old.example/*"}));
  EXPECT_NE(errors.find("SendHTTP10Outbound invalid URL template: www.example.com/* (ignored)"), std::string::npos);
  EXPECT_NE(errors.find("SendHTTP10Outbound duplicate URL template: http://old.example/* (ignored)"),
            std::string::npos);
  // The words "norevalidate" and "on" aren't kept as templates under their own names; "on" becomes
  // "*", placed where its line stood.
  EXPECT_EQ(patterns(c->noRevalidate), (Strings{"http://agg.example/*", "*", "ftp://f.example/*"}));
  EXPECT_EQ(c->aggressiveNoRevalidate, 1);
  EXPECT_NE(errors.find("AggressiveCaching invalid URL template: nothttp://x/* (ignored)"), std::string::npos);
}

// Turning a directive off leaves no list behind, so code that reads these fields meets a null
// pointer and not an empty list.
TEST_F(SorvelDirectives, OffSwitchesAreRecordedWhereTheyStand) {
  std::string errors;
  HTConfigData* c = loadText("SendHTTP10Outbound off\nAggressiveCaching off\nCacheQueries never\n", &errors);
  ASSERT_NE(c, nullptr);
  // This directive has a flag of its own for off, apart from its missing template list.
  EXPECT_EQ(runtime(c).http10Off, 1);
  EXPECT_EQ(runtime(c).http10Templates, nullptr);
  EXPECT_EQ(c->noRevalidate, nullptr);
  EXPECT_EQ(c->cacheQueries, nullptr);
  // The second half needs a fresh start, because the first load has already read an "off" line for
  // the same directive.
  restart();
  // Off with templates elsewhere: the off line is the one ignored.
  c = loadText("AggressiveCaching off\nAggressiveCaching http://a.example/*\n", &errors);
  ASSERT_NE(c, nullptr);
  // The template stays although "off" was read before it.
  EXPECT_EQ(patterns(c->noRevalidate), (Strings{"http://a.example/*"}));
  EXPECT_NE(errors.find("AggressiveCaching OFF in file"), std::string::npos) << errors;
}

// Three orders of the two directives are tried, because the result depends on which one is read
// first. Both values are stored in seconds.
TEST_F(SorvelDirectives, TheCacheAgentScheduleTakesOneOfItsTwoForms) {
  HTConfigData* c = loadText("CacheRefreshTime 03:30\nCacheReloadInterval 90\n");
  ASSERT_NE(c, nullptr);
  // The time of day is counted from midnight: 03:30 gives 10800 + 1800 = 12600.
  EXPECT_EQ(c->cacheRefreshTime, 3 * 3600 + 30 * 60);
  EXPECT_EQ(c->cacheReloadInterval, 0);  // ignored after a refresh time
  EXPECT_EQ(c->cacheAgentSchedule, HT_CACHE_AGENT_AT_TIME);
  restart();
  c = loadText("CacheReloadInterval 90\nCacheRefreshTime 01:00\n");
  ASSERT_NE(c, nullptr);
  // A number without a unit counts as minutes, so 90 becomes 5400 seconds.
  EXPECT_EQ(c->cacheReloadInterval, 90 * 60);  // a refresh time read later leaves it
  EXPECT_EQ(c->cacheRefreshTime, 3600);
  restart();
  // A refresh time that is off doesn't block the interval, which is then taken and selects the
  // other form of schedule.
  c = loadText("CacheRefreshTime off\nCacheReloadInterval 2 hours\n");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->cacheRefreshTime, 0);
  EXPECT_EQ(c->cacheReloadInterval, 7200);
  EXPECT_EQ(c->cacheAgentSchedule, HT_CACHE_AGENT_INTERVAL);
}

// At namespace scope because the start hook is a lambda without captures and has no other way to
// reach a counter.
int g_agentStarts = 0;

// The schedule a configuration brings is the process's only once the
// configuration is put in force: a reload that is discarded leaves it.
TEST_F(SorvelDirectives, OnlyAConfigurationPutInForceSetsTheCacheAgentSchedule) {
  HTCacheAgentHooks hooks{};
  // With no agent running and the server reported online, neither answer holds back a start, so
  // the outcome depends on the schedule alone.
  hooks.running = [] { return 0; };
  hooks.online = [](LTHD*) { return 1; };
  hooks.start = [](LTHD*) {
    ++g_agentStarts;
    return 0;
  };
  // The hooks are a local object, so they are taken out again at the end, before it goes out of
  // scope.
  HTLog_setCacheAgentHooks(&hooks);
  // The schedule state belongs to the process, and what an earlier test left there would decide
  // whether a run is due.
  HTLog_cacheAgentReset();
  // The old value is kept for the end of the test, since this is a global setting. With caching
  // on, the agent has something to do.
  const int cachingOff = HTMyStaticConfig.cachingOff;
  HTMyStaticConfig.cachingOff = 0;
  struct tm now;
  HTTime_local(&now);
  // The time of day in seconds, used below to place the last run at this same time on the day
  // before.
  const int second = now.tm_hour * 3600 + now.tm_min * 60 + now.tm_sec;

  // Two files are registered so that removing the second can make a later load fail after the
  // first, with its interval, has been read.
  HTConfig_addConfigFile(dir.write("a.conf", "CacheReloadInterval 1 hour\n").c_str(), lthd);
  const std::string b = dir.write("b.conf", "Port 8080\n");
  HTConfig_addConfigFile(b.c_str(), lthd);
  HTConfigData* c = load();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(HTLog_cacheAgentSchedule(c, lthd), 0);  // the first run comes an interval after the load
  // A run a day ago: one is due now.
  HTLog_cacheAgentRan(HTTime_today(0) - 1, second);
  // A reload that reads the interval again but is discarded (its second
  // file has gone) does not move the last run to now.
  ASSERT_EQ(unlink(b.c_str()), 0);
  HTConfigData* kept = load();
  // The same pointer proves that the reload was discarded and the old configuration stays in
  // force.
  EXPECT_EQ(kept, c);
  // Cleared just before the call so that the count below belongs to it alone.
  g_agentStarts = 0;
  // Had the discarded load set the last run to the present, the next one would be an hour away and
  // this would be 0, as after the first load.
  EXPECT_EQ(HTLog_cacheAgentSchedule(kept, lthd), 1);
  EXPECT_EQ(g_agentStarts, 1);
  // Puts the global setting, the hooks and the schedule state back, so later tests don't start
  // from this one's values.
  HTMyStaticConfig.cachingOff = cachingOff;
  HTLog_setCacheAgentHooks(nullptr);
  HTLog_cacheAgentReset();
}

TEST_F(SorvelDirectives, CacheAgentWordsAreClaimedAndOnlyLoadTopCachedKept) {
  std::string errors;
  HTConfigData* c = loadText(
      "LoadTopCached 25\nLoadURL http://a.example/\nDelveDepth 3\nNumClients 4\nCacheAgentHTTPVersion 1.1\n"
      "CATraceLog /tmp/x\nMaxRuntime 10\nCacheLabel on\n",
      &errors);
  ASSERT_NE(c, nullptr);
  // For the other seven words this is the whole check: they are accepted as directives and no
  // value is looked for.
  EXPECT_EQ(errors.find("Bad configuration directive"), std::string::npos) << errors;
  EXPECT_EQ(c->loadTopCached, 25);
}

// ---- The SOCKS rule file ----

std::vector<std::string> socksRules(const std::string& text) {
  // Zeroed, so the rule list holds nothing from elsewhere and belongs to this function, which has
  // to free it.
  HTRuntimeConfig settings{};
  // Reads the text from memory without a real file. The cast drops const just to suit the
  // signature, since the stream is opened for reading.
  FILE* file = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
  int n = HTSocks_parseConfig(file, &settings);
  fclose(file);
  // Copied out now, because the list's own strings are freed a few lines below.
  std::vector<std::string> out = texts(settings.socksRules);
  // Ties the return value to the list on every call: lines that were dropped must not be counted.
  EXPECT_EQ(n, static_cast<int>(out.size()));
  while (void* t = HTList_pop(settings.socksRules)) free(t);
  // Deletes the list after the loop has popped and freed its strings one by one, as the two are
  // released separately.
  HTList_delete(settings.socksRules);
  return out;
}

TEST(SocksRuleFile, LinesBecomeCanonicalRules) {
  EXPECT_EQ(socksRules("# comment\n"
                       "\n"
                       "DIRECT 127.0.0.1 255.255.255.255\r\n"
                       "deny\t10.0.0.0 255.0.0.0 EQ 25   # no mail\n"
                       "sockd @=10.1.1.1:1080,10.1.1.2 0.0.0.0 0.0.0.0\n"
                       "sockd @= 10.1.1.3 *=joe,ann 192.168.0.0 255.255.0.0 ge 1024\n"
                       "sockd localhost 255.255.255.255\n"
                       "bogus 1.2.3.4 255.0.0.0\n"
                       "deny 1.2.3.4\n"
                       "deny 1.2.3.4 255.0.0.0 eq\n"
                       "deny 1.2.3.4 255.0.0.0 about 80\n"
                       "deny 1.2.3.4 notamask\n"
                       "deny 1.2.3.4 255.0.0.0 eq 99999\n"
                       "direct 5.6.7.8 255.255.255.255"),
            (Strings{"direct 127.0.0.1 255.255.255.255", "deny 10.0.0.0 255.0.0.0 eq 25",
                     "sockd @=10.1.1.1:1080,10.1.1.2 0.0.0.0 0.0.0.0",
                     "sockd @=10.1.1.3 *=joe,ann 192.168.0.0 255.255.0.0 ge 1024", "sockd 127.0.0.1 255.255.255.255",
                     "direct 5.6.7.8 255.255.255.255"}));
  EXPECT_EQ(socksRules(""), Strings{});
  // No file gives -1, which differs from the 0 of an empty file, and the null settings aren't
  // touched.
  EXPECT_EQ(HTSocks_parseConfig(nullptr, nullptr), -1);
}

class SocksConfigFile : public qeltest::SorvelConfigTest {
 protected:
  // The rules the configuration holds after a load of `text`.
  Strings rulesAfterLoad(const std::string& text, std::string* errors = nullptr) {
    // A fresh start for each load keeps the rules of the previous one from being taken for the
    // result of this one.
    restart();
    HTConfigData* c = loadText(text, errors);
    // A failed load returns a text that is no rule, so it can't be mistaken for a configuration
    // without rules.
    return c ? texts(c->libConfig->runtime.socksRules) : Strings{"no configuration"};
  }
};

// The places are filled from the lowest rank to the highest, and the earlier files stay where they
// are. Each later check therefore proves that the new place wins over the ones before it.
TEST_F(SocksConfigFile, FoundBesideTheConfigurationInTheEtcDirectoryOrWhereNamed) {
  qeltest::TempDir etc;
  setenv("QELPROXY_ETC", etc.path().c_str(), 1);
  // Has to follow setenv, so that the new directory is the one in use.
  HTDaemon_initEtc();
  std::string errors;
  // Nowhere: no rules and not a word.
  EXPECT_EQ(rulesAfterLoad("Port 8080\n", &errors), Strings{});
  // A file that is found in neither default place is normal and must not be reported, unlike a
  // named one.
  EXPECT_EQ(errors.find("SOCKS"), std::string::npos) << errors;
  // In the etc directory.
  etc.write("socks.cnf", "deny 10.0.0.0 255.0.0.0\n");
  EXPECT_EQ(rulesAfterLoad("Port 8080\n"), (Strings{"deny 10.0.0.0 255.0.0.0"}));
  // Beside the configuration file, before the etc directory.
  dir.write("socks.cnf", "direct 0.0.0.0 0.0.0.0\n");
  // The deny rule in the etc directory is still there but isn't added: one file is used, not both.
  EXPECT_EQ(rulesAfterLoad("Port 8080\n"), (Strings{"direct 0.0.0.0 0.0.0.0"}));
  // Named, before both; named and missing logs 951.
  std::string named = dir.write("other.cnf", "sockd @=10.9.9.9 0.0.0.0 0.0.0.0\n");
  EXPECT_EQ(rulesAfterLoad("SocksConfigFile " + named + "\n"), (Strings{"sockd @=10.9.9.9 0.0.0.0 0.0.0.0"}));
  // There is no falling back: both default files exist at this point, and a named file that is
  // missing still gives no rules.
  EXPECT_EQ(rulesAfterLoad("SocksConfigFile " + dir.path() + "/missing.cnf\n", &errors), Strings{});
  EXPECT_NE(errors.find("Unable to load SOCKS configuration file \"" + dir.path() + "/missing.cnf\"."),
            std::string::npos)
      << errors;
  // Only with FlexibleSocks on.
  EXPECT_EQ(rulesAfterLoad("FlexibleSocks off\n"), Strings{});
  // The variable goes first and the directory is then set up again, so later tests don't look in a
  // temporary directory that is gone.
  unsetenv("QELPROXY_ETC");
  HTDaemon_initEtc();
}

// ---- Numbered rules of plug-ins ----

class RuleHandles : public testing::Test {
 protected:
  // The rule numbers need the API to be set up, and supplying a rule needs a request under way on
  // this thread. The context returned by setKind is what the activity is begun on, so that call
  // comes first.
  void SetUp() override {
    HTSRegisterDaemon();
    SorvelAPI_init(1);
    lthd = HTThreadCtx_setKind(HT_KIND_REQUEST);
    HTThreadCtx_beginActivity(0, HT_CTX_REQUEST, lthd);
  }
  // Parses through the plug-in entry point and returns its result code. The code starts at -1, so
  // a call that writes no result can't pass for a success.
  long parse(const std::string& text, unsigned long* handle) {
    unsigned long length = text.size();
    long rc = -1;
    HTTPD_parse_rule(nullptr, text.data(), &length, handle, &rc);
    return rc;
  }
  LTHD* lthd = nullptr;
};

// Follows two numbers through their life. The codes are 0 for success, 1 for a text that doesn't
// parse or a number that isn't found, and 3 for a missing argument or a text that is too short.
TEST_F(RuleHandles, ParseSupplyAndFreeGiveTheirCodes) {
  const std::string text = "(PicsRule-1.0 (name (rulename \"plug\")))";
  unsigned long a = 0, b = 0;
  // Later counts are compared with this one, so rules left by other tests don't matter.
  const int before = SorvelAPI_ruleCount();
  ASSERT_EQ(parse(text, &a), 0);
  ASSERT_EQ(parse(text, &b), 0);
  EXPECT_NE(a, 0u);
  // Numbers are handed out one after the other, and the first isn't 0, so 0 can stand for no rule.
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(SorvelAPI_ruleCount(), before + 2);
  // Arguments missing, a text too short, a text that is no rule.
  unsigned long length = text.size(), h = 0;
  long rc = -1;
  HTTPD_parse_rule(nullptr, nullptr, &length, &h, &rc);
  EXPECT_EQ(rc, 3);
  HTTPD_parse_rule(nullptr, text.data(), nullptr, &h, &rc);
  EXPECT_EQ(rc, 3);
  HTTPD_parse_rule(nullptr, text.data(), &length, nullptr, &rc);
  EXPECT_EQ(rc, 3);
  // Cut off inside the version, this is too short to be tried at all. The next text is long enough
  // to reach the parser and fails there with 1.
  EXPECT_EQ(parse("(PicsRule-1", &h), 3);
  EXPECT_EQ(parse("(PicsRule-1.0 (oops", &h), 1);
  HTTPD_parse_rule(nullptr, text.data(), &length, &h, nullptr);  // no result pointer: nothing done
  // None of the failed calls, nor the one without a result pointer, has left a rule behind.
  EXPECT_EQ(SorvelAPI_ruleCount(), before + 2);
  // Only the first *length bytes are the text.
  std::string longer = text + "garbage";
  // The length leaves out "garbage". Text after the last parenthesis would make the rule fail, so
  // success shows that the bytes past the length weren't read as part of it.
  length = text.size();
  HTTPD_parse_rule(nullptr, longer.data(), &length, &h, &rc);
  EXPECT_EQ(rc, 0);
  // Freed at once to keep the count at the two rules the rest of the test works with.
  HTTPD_free_rule(nullptr, &h, &rc);
  EXPECT_EQ(rc, 0);

  // Supplying makes the rule the request's; a freed or unknown number is not found.
  HTTPD_supply_rule(nullptr, &a, &rc);
  EXPECT_EQ(rc, 0);
  // The state is looked up from the same thread context that the request was begun on in SetUp.
  HTPicsState* state = HTPics_state(lthd);
  ASSERT_NE(state, nullptr);
  ASSERT_NE(state->ruleOfRequest, nullptr);
  EXPECT_STREQ(HTToken_text(state->ruleOfRequest->name), "plug");
  // Freeing ends the number, not the rule itself while a request still uses it, as the check of
  // the name below confirms.
  HTTPD_free_rule(nullptr, &a, &rc);
  EXPECT_EQ(rc, 0);
  // The request keeps its rule after the number is freed.
  EXPECT_STREQ(HTToken_text(state->ruleOfRequest->name), "plug");
  // A second free of the same number finds nothing and does no harm.
  HTTPD_free_rule(nullptr, &a, &rc);
  EXPECT_EQ(rc, 1);
  HTTPD_supply_rule(nullptr, &a, &rc);
  EXPECT_EQ(rc, 1);
  unsigned long zero = 0;
  HTTPD_supply_rule(nullptr, &zero, &rc);
  EXPECT_EQ(rc, 1);
  // A null pointer is a missing argument and gives 3, where a pointer to an unknown number gives
  // 1.
  HTTPD_supply_rule(nullptr, nullptr, &rc);
  EXPECT_EQ(rc, 3);
  HTTPD_free_rule(nullptr, nullptr, &rc);
  EXPECT_EQ(rc, 3);
  // Supplying another rule gives the first back; the request's end drops it.
  HTTPD_supply_rule(nullptr, &b, &rc);
  EXPECT_EQ(rc, 0);
  // Ending the request clears its rule but leaves the number valid, so freeing b afterwards still
  // succeeds.
  HTThreadCtx_endActivity(0, HT_CTX_REQUEST, lthd);
  EXPECT_EQ(state->ruleOfRequest, nullptr);
  HTTPD_free_rule(nullptr, &b, &rc);
  EXPECT_EQ(rc, 0);
  // Back at the starting count: each number that was given out has been freed once.
  EXPECT_EQ(SorvelAPI_ruleCount(), before);
}

}  // namespace

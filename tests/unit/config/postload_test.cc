// Post-load processing: clamps, conflict reports and the start-up values it
// computes; the worker-pool start and the log day.
#include <time.h>

#include <functional>
#include <string>

#include "config_fixture.h"
#include "corvlib/libconfig.h"
#include "corvlib/list.h"
#include "corvlib/socket.h"
#include "corvlib/template.h"
#include "corvlib/workpool.h"
#include "server/config/config_values.h"
#include "server/config/pattern_values.h"
#include "server/config/postload.h"
#include "server/proxy/startup/workers.h"

namespace {

using qeltest::ConfigTest;
using qeltest::errorLines;
using qeltest::occurrences;

// The static block is one global shared by all configurations, so a value set through S() does not
// belong to the HTConfigData handed to the same case.
HTStaticConfig& S() { return HTMyStaticConfig; }
// Expiry values in these tables are in seconds; 40 * kDay is 3456000, well within an int.
constexpr int kDay = 86400;

// One table row: `set` prepares the input, post-load runs, then `check` looks at the result.
// Fields that live in the static block are reached through S(), the others through the pointer
// passed in.
struct Case {
  const char* what;
  std::function<void(HTConfigData*)> set;    // fields before post-load
  std::function<void(HTConfigData*)> check;  // fields after it
  const char* message;                       // logged once (nullptr: none expected)
  // The default lets rows leave the count out. A row that gives 0 together with a message asserts
  // that the text is absent from the log.
  int messageCount = 1;
};

// Runs post-load directly on fields filled by hand, without a configuration file, so a row can
// supply values no matter what the directive parsers would accept.
class PostLoad : public ConfigTest {
 protected:
  // Post-processes the start-up configuration after `set` filled it.
  void run(const Case& c) {
    // Rows share one test body, so the trace is what names the failing row in the output.
    SCOPED_TRACE(c.what);
    // Without a reset, static fields such as the ports or cachingOff would carry over from the row
    // before. The configuration is looked up only afterwards, so that `set` fills the one the
    // reset left in place.
    reset();
    HTConfigData* config = HTConfig_newest();
    c.set(config);
    // Only lines logged during post-load are collected; whatever reset() or `set` logs is not
    // counted.
    std::string errors = errorLines([&] { HTConfig_postLoad(config, lthd); });
    if (c.message) {
      // The count is of text fragments, so a row can give just the part of a message that matters
      // to it.
      EXPECT_EQ(occurrences(errors, c.message), c.messageCount) << errors;
    }
    c.check(config);
  }
};

// Returns the head of the list, with the new entry at its end. Nested calls therefore list the
// inner pattern first: entry(entry(nullptr, a, 40 days), b, 1 day) gives a, then b.
pt* entry(pt* list, const char* pattern, int value) { return pt_new(HTTemplate_compile(pattern), value, list); }

// Additional ports, owned by the static block (freed by its next reset).
void addPorts(int n, int first) {
  // Port numbers are consecutive from `first`: addPorts(16, 8001) adds 8001 to 8016. The main port
  // is not in this list and counts separately. Any earlier list is overwritten, so call this once
  // per reset.
  S().ports = HTList_new();
  for (int i = 0; i < n; ++i) {
    auto* e = static_cast<HTPortEntry*>(calloc(1, sizeof(HTPortEntry)));
    *e = HTPortEntry{first + i, 1};
    HTList_append(S().ports, e);
  }
}

TEST_F(PostLoad, PortsAndIdentity) {
  const Case cases[] = {
      {"no Port: 80", [](HTConfigData*) { S().port = 0; },
       [](HTConfigData*) {
         // Port 0 stands for "not configured". The number, its text and the text's length must
         // agree after the default is filled in: 80, "80" and 2.
         EXPECT_EQ(S().port, 80);
         EXPECT_STREQ(S().portText, "80");
         EXPECT_EQ(S().portTextLength, 2);
       },
       nullptr},
      {"AdminPort equal to Port", [](HTConfigData*) { S().adminPort = S().port = 8080; },
       [](HTConfigData*) { EXPECT_EQ(S().adminPort, 0); },
       "Port 8080 already configured. Use different port for AdminPort. Ignoring AdminPort"},
      {"AdminPort equal to an additional port",
       [](HTConfigData*) {
         // The main port differs from AdminPort here, so only a search of the additional ports can
         // find the clash on 8090.
         S().port = 8080;
         addPorts(1, 8090);
         S().adminPort = 8090;
       },
       [](HTConfigData*) { EXPECT_EQ(S().adminPort, 0); }, "Ignoring AdminPort"},
      {"17 ports",
       [](HTConfigData*) {
         // The main port counts too: 1 + 16 = 17, one over the limit, so the warning appears.
         S().port = 8000;
         addPorts(16, 8001);
       },
       [](HTConfigData*) {}, "it is not recommended defining more than 16 ports"},
      {"16 ports",
       [](HTConfigData*) {
         // The boundary from the other side: 1 + 15 = 16 is still allowed, hence a message count
         // of 0.
         S().port = 8000;
         addPorts(15, 8001);
       },
       [](HTConfigData*) {}, "more than 16 ports", 0},
      {"ports below 1024",
       [](HTConfigData*) {
         // Port 81 causes the warning. The additional port 80 is also below 1024 but exempt, and
         // the message is expected once.
         S().port = 81;
         addPorts(1, 80);
       },
       [](HTConfigData*) {}, "Listening on a port less than 1024 other than 80"},
      {"webmaster from the host name",
       [](HTConfigData*) {
         // "ops" has no host part, so post-load joins it to the host name. The host name must be
         // set before post-load runs, since the time stamp id is built from it as well.
         HTHostName_set("proxy.example");
         HTConfig_setText(&S().webMasterEMail, "ops");
       },
       [](HTConfigData*) {
         EXPECT_STREQ(S().hostname, "proxy.example");
         EXPECT_STREQ(S().webMasterAddress, "ops@proxy.example");
         EXPECT_STREQ(S().timeStampId, "TS-ZKT-proxy.example");
       },
       nullptr},
      // There is no built-in community: SNMP stays off without one.
      {"SNMP without a community", [](HTConfigData*) { S().snmp = 1; },
       [](HTConfigData*) {
         EXPECT_EQ(S().snmp, 0);
         EXPECT_EQ(S().snmpCommunity, nullptr);
       },
       "no SNMPCommunity is configured; the SNMP subagent stays off"},
      {"SSL V3 time-out 0",
       [](HTConfigData*) {
         S().sslEnable = 1;
         S().sslV3Timeout = 0;
       },
       [](HTConfigData*) {
         // An invalid 0 is replaced by 1000, not kept as "no time-out". The V2 value is not
         // touched by this row and must come out as 50.
         EXPECT_EQ(S().sslV3Timeout, 1000);
         EXPECT_EQ(S().sslV2Timeout, 50);
       },
       "Invalid SSL V3 Timeout 0."},
  };
  for (const Case& c : cases) run(c);
}

TEST_F(PostLoad, CachingAndExpiry) {
  const Case cases[] = {
      {"CacheUnused above CacheClean",
       [](HTConfigData* c) { c->unusedExpiry = entry(entry(nullptr, "http://a/*", 40 * kDay), "http://b/*", kDay); },
       [](HTConfigData* c) {
         // 40 days is cut to the 30 days of CacheClean, while the 1-day entry behind it stays.
         // Each entry is thus compared by itself, and only the first is reported.
         EXPECT_EQ(c->unusedExpiry->value, 30 * kDay);
         EXPECT_EQ(c->unusedExpiry->next->value, kDay);
       },
       "CacheUnused for \"http://a/*\" changed to match CacheClean."},
      {"CacheDefaultExpiry for http:*", [](HTConfigData* c) { c->defaultExpiry = entry(nullptr, "http:*", kDay); },
       [](HTConfigData* c) { EXPECT_EQ(c->defaultExpiry->value, kDay); },
       "Setting CacheDefaultExpiry to other than 0 for http:*"},
      {"CacheDefaultExpiry with reverse proxying",
       [](HTConfigData* c) {
         // The pattern covers http, as in the row before the last, but with hiddenProxyRules set
         // the warning must stay away.
         c->defaultExpiry = entry(nullptr, "http://*", kDay);
         c->hiddenProxyRules = 1;
       },
       [](HTConfigData*) {}, "Setting CacheDefaultExpiry", 0},
      {"CacheDefaultExpiry above CacheClean",
       [](HTConfigData* c) { c->defaultExpiry = entry(nullptr, "http://c/*", 40 * kDay); },
       [](HTConfigData* c) { EXPECT_EQ(c->defaultExpiry->value, 30 * kDay); },
       "CacheDefaultExpiry for \"http://c/*\" changed to match CacheClean."},
      {"CacheMinSize above CacheFileSizeLimit",
       [](HTConfigData* c) {
         c->libConfig->runtime.cacheFileSizeLimit = 100;
         c->cacheMinSize = 200 * 1024;
         c->gcFileMax = 200 * 1024;
       },
       [](HTConfigData* c) {
         // Both sizes fall to 0 instead of being lowered to the limit, so no minimum is left in
         // force.
         EXPECT_EQ(c->cacheMinSize, 0u);
         EXPECT_EQ(c->gcFileMax, 0u);
       },
       "CacheMinSize must not be set greater than CacheFileSizeLimit"},
      {"CacheFileSizeLimit above its maximum",
       [](HTConfigData* c) { c->libConfig->runtime.cacheFileSizeLimit = 5000000; },
       [](HTConfigData* c) { EXPECT_EQ(c->libConfig->runtime.cacheFileSizeLimit, HT_CACHE_FILE_SIZE_LIMIT_MAX); },
       nullptr},
      {"GC marks", [](HTConfigData* c) { c->gcLowWater = 95; },
       [](HTConfigData* c) {
         // A low mark of 95 lies above the high mark of 90, so it goes back to 60. The high mark
         // and the algorithm are not set by this row.
         EXPECT_EQ(c->gcLowWater, 60);
         EXPECT_EQ(c->gcHighWater, 90u);
         EXPECT_STREQ(c->cacheAlgorithm, "bandwidth");
       },
       nullptr},
      {"Caching on without CacheMemory", [](HTConfigData*) {}, [](HTConfigData*) {},
       "Caching is set to ON, but no CacheMemory is defined."},
      {"Caching off with CacheMemory",
       [](HTConfigData* c) {
         // The two halves of this conflict live in different places: the caching switch in the
         // static block, the memory size in the configuration.
         S().cachingOff = 1;
         c->cacheMemory = 1024;
       },
       [](HTConfigData*) {}, "Caching is set to OFF, but CacheMemory is defined."},
  };
  for (const Case& c : cases) run(c);
}

TEST_F(PostLoad, TimeoutsTunnelsAndConflicts) {
  const Case cases[] = {
      {"script time-out above output time-out",
       [](HTConfigData* c) {
         // With flexible time-outs off, the conflict is settled by raising the output time-out
         // from 600 to 900; the script time-out is not cut.
         c->flexibleTimeouts = 0;
         c->scriptTimeout = 900;
         c->outputTimeout = 600;
       },
       [](HTConfigData* c) { EXPECT_EQ(c->outputTimeout, 900); },
       "Output timeout must not be less than the script timeout"},
      {"SSLTunneling with CONNECT disabled", [](HTConfigData*) {}, [](HTConfigData*) {},
       "SSLTunneling is ON, but the CONNECT method is disabled"},
      {"CONNECT without tunnelling",
       [](HTConfigData* c) {
         c->sslTunneling = 0;
         c->enabledMethods = 1u << 8;
       },
       [](HTConfigData*) {}, "The CONNECT method is enabled, but no ports are allowed for SSL tunneling."},
      {"SendHTTP10Outbound *",
       [](HTConfigData* c) {
         HTLibConfig_addText(&c->http10Patterns, "*");
         auto& r = c->libConfig->runtime;
         r.http10Templates = HTList_new();
         HTList_append(r.http10Templates, HTTemplate_compile("*"));
         HTConfigData_addSite(&c->http10OffSites, "/etc/q.conf", 12);
       },
       [](HTConfigData* c) {
         // A "*" covers all sites, so one switch replaces the lists: persistence goes off and both
         // the patterns and the OFF sites are dropped.
         EXPECT_EQ(c->outboundPersistence, 0);
         EXPECT_EQ(c->http10Patterns, nullptr);
         EXPECT_EQ(c->http10OffSites, nullptr);
       },
       "SendHTTP10Outbound OFF in file /etc/q.conf Line : 12 conflicts"},
      {"SendHTTP10Outbound OFF alone",
       [](HTConfigData* c) { HTConfigData_addSite(&c->http10OffSites, "/etc/q.conf", 3); },
       [](HTConfigData* c) { EXPECT_EQ(c->outboundPersistence, 1); }, "SendHTTP10Outbound OFF", 0},
      {"log step: responses are parsed", [](HTConfigData* c) { c->apiSteps = 1u << 10; },
       [](HTConfigData* c) {
         // The bit in apiSteps alone must turn response parsing on. The other two flags show that
         // the library settings were applied, and as a first load.
         EXPECT_EQ(c->libConfig->runtime.alwaysParse, 1);
         EXPECT_EQ(c->libConfig->applied, 1);
         EXPECT_EQ(c->libConfig->firstLoad, 1);
       },
       nullptr},
  };
  for (const Case& c : cases) run(c);
}

TEST_F(PostLoad, ExternalCacheManagersNeedTheAdapterAtARestart) {
  loadText("Port 8080\n");
  // The load above has already made a start-up configuration, so post-load treats this second one
  // as a restart.
  HTConfigData* next = HTConfigData_new();
  auto* manager = static_cast<HTExternalCacheManager*>(calloc(1, sizeof(HTExternalCacheManager)));
  manager->name = HTConfig_strdup("adapter");
  next->externalCacheManagers = HTList_new();
  HTList_append(next->externalCacheManagers, manager);
  std::string errors = errorLines([&] { HTConfig_postLoad(next, lthd); });
  EXPECT_EQ(next->externalCacheManagers, nullptr);
  EXPECT_EQ(occurrences(errors, "Invalid extcache manager directive: External cache adapter plugin not registered"), 1)
      << errors;
  // A restart leaves the static block alone.
  EXPECT_EQ(S().port, 8080);
  // The test created this configuration itself and so deletes it itself.
  HTConfigData_delete(next, lthd);
}

TEST_F(PostLoad, TheWorkerPoolIsSizedFromTheConfiguration) {
  // Without a cache array RCAThreads reserves nothing: all four threads
  // serve ordinary work (and a tenth of 4 adds none for the health monitor).
  loadText("MaxActiveThreads 4\nHealthMonitor on\nRCAThreads 9\n");
  HTConfig_startWorkers(lthd);
  // The expected 5 is one more than MaxActiveThreads. The integer tenth of 4 is 0, so
  // HealthMonitor does not raise it, and RCAThreads 9 does not change it either.
  EXPECT_EQ(HTWorkPool_maxPersist(), 5);
  // The pool's threads are stopped here so that they do not run on into later tests.
  EXPECT_EQ(HTWorkPool_stop(1, 5000), 0);
}

TEST_F(PostLoad, TheLogDayIsToday) {
  loadText("Port 8080\n");
  // No real day of the year is -1 (tm_yday runs from 0 to 365), so a match below proves that the
  // call stored a value.
  S().dayOfYear = -1;
  EXPECT_EQ(HTConfig_startNewDay(lthd), 1);
  time_t now = time(nullptr);
  struct tm tm {};
  // The log day follows local time, not UTC, so the expected value is computed the same way.
  localtime_r(&now, &tm);
  EXPECT_EQ(S().dayOfYear, tm.tm_yday);
}

}  // namespace

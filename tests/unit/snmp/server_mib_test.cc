// The server MIB: GET of the listed instances, GETNEXT answers, a whole
// walk in increasing order, and which group texts name the MIB.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "corvlib/lthd.h"
#include "server/config/static_config.h"
#include "server/snmp/server_mib.h"
#include "server/snmp/snmp_stats.h"
#include "server/utils/server_stats.h"
#include "snmpsdk/dpi/dpi_packet.h"

namespace {

// What one GET or GETNEXT wrote. The -1 in type and length stays until the call sets them.
struct Value {
  int type = -1;
  int length = -1;
  const void* value = nullptr;
  // Reads a four-byte value as a number in the machine's order, by memcpy because a void pointer
  // promises no alignment. Without a value, or with another length, it gives 0.
  uint32_t word() const {
    uint32_t w = 0;
    if (value && length == 4) memcpy(&w, value, 4);
    return w;
  }
  // The length decides where the text ends, not a zero. It must be set whenever value is, since -1
  // would turn into a huge size.
  std::string text() const { return value ? std::string(static_cast<const char*>(value), length) : ""; }
};

Value get(const char* instance) {
  Value v;
  GetHttpMIB(instance, &v.type, &v.length, &v.value);
  return v;
}

// Returns the name of the object that answered, empty at the end of the MIB. When the caller
// leaves v out, scratch receives the outputs.
std::string next(const char* instance, Value* v = nullptr) {
  Value scratch;
  if (!v) v = &scratch;
  return GetNextHttpMIB(instance, &v->type, &v->length, &v->value);
}

// Names have to be compared as numbers: as text "1.1.1.10.1" sorts before "1.1.1.2.1", as arcs 10
// comes after 2. Each part must be digits, or stoull throws.
std::vector<uint64_t> arcs(const std::string& text) {
  std::vector<uint64_t> out;
  size_t at = 0;
  while (at < text.size()) {
    // Without a further dot find gives npos; substr then takes the rest of the text, and setting
    // at to the size ends the loop.
    size_t dot = text.find('.', at);
    out.push_back(std::stoull(text.substr(at, dot - at)));
    at = dot == std::string::npos ? text.size() : dot + 1;
  }
  return out;
}

class ServerMib : public testing::Test {
 protected:
  // Runs once for the whole suite. The counters are shared by its tests and not reset, so the ones
  // bumped here are checked with "at least". The configuration is filled in before
  // InitSNMPVariables, and counting starts after it.
  static void SetUpTestSuite() {
    HTMyStaticConfig.webMasterEMail = strdup("webmaster@example.org");
    HTMyStaticConfig.port = 8080;
    HTMyStaticConfig.maxActiveThreads = 40;
    InitSNMPVariables(HTThreadCtx_setKind(HT_KIND_MAIN));
    SNMPVariables_setIdentity("QEL-ZKT", "8.0.0.13", "HTTP/1.1");
    for (int i = 0; i < 3; ++i) HTStats_bump(HT_STAT_302);
    HTStats_bump(HT_STAT_POST);
    for (int i = 0; i < 7; ++i) CountSNMPTimeout(nullptr);
    // Given in bytes and counted in kilobytes with rounding: 1999 must count as 2, where dropping
    // the remainder would leave 1.
    AddSNMPCacheKBytes(1999);
  }
};

TEST_F(ServerMib, GetOfTheListedInstances) {
  // The two refusals differ. A status that isn't listed, 2.8.1.2.1.301, is noSuchInstance, while
  // one arc too many, 2.8.1.2.1.302.1, or malformed text such as "1x1" is noSuchObject. Some names
  // are matched loosely: 1.1.1.3.1.77 and 2.4.9 still get a value.
  struct Case {
    const char* instance;
    int type;
  } cases[] = {
      {"1.1.1.3.1", SNMP_TYPE_DisplayString},
      {"1.1.1.13.1", SNMP_TYPE_noSuchInstance},
      {"1.1.1.3.2", SNMP_TYPE_noSuchObject},
      {"1.1.1.3.1.77", SNMP_TYPE_DisplayString},
      {"1.1.1.2.1", SNMP_TYPE_OBJECT_IDENTIFIER},
      {"1.1.1.7.1", SNMP_TYPE_IpAddress},
      {"1.1.1.8.1", SNMP_TYPE_Integer32},
      {"2.4.0", SNMP_TYPE_Counter32},
      {"2.4.9", SNMP_TYPE_Counter32},
      {"2.4", SNMP_TYPE_noSuchObject},
      {"2.8.1.2.1.302", SNMP_TYPE_Counter32},
      {"2.8.1.2.1.301", SNMP_TYPE_noSuchInstance},
      {"2.8.1.2.1.302.1", SNMP_TYPE_noSuchObject},
      {"2.1.1.0.1", SNMP_TYPE_noSuchObject},
      {"2.1.1.5.1", SNMP_TYPE_noSuchInstance},
      {"2.1.1.4.2", SNMP_TYPE_noSuchObject},
      {"2.2.1.2.1.5", SNMP_TYPE_noSuchInstance},
      {"2.2.1.3.1.1", SNMP_TYPE_noSuchObject},
      {"2.3.1.1.1", SNMP_TYPE_Counter32},
      {"2.7.1.2.1.3", SNMP_TYPE_Counter32},
      {"2.5.1.1.1", SNMP_TYPE_noSuchObject},
      {"3.1.1.1.1", SNMP_TYPE_Integer32},
      {"3.1.1.4.1", SNMP_TYPE_TimeTicks},
      {"3.1.1.6.1", SNMP_TYPE_Gauge32},
      {"3.1.1.11.1", SNMP_TYPE_noSuchInstance},
      {"3.1.1", SNMP_TYPE_noSuchObject},
      {"3.1.1.4", SNMP_TYPE_noSuchObject},
      {"3.1.1.4.2", SNMP_TYPE_noSuchObject},
      {"4.1", SNMP_TYPE_noSuchObject},
      {"1", SNMP_TYPE_noSuchObject},
      {"x.1", SNMP_TYPE_noSuchObject},
      {"1x1", SNMP_TYPE_noSuchObject},
      {"", SNMP_TYPE_noSuchObject},
  };
  for (const Case& c : cases) EXPECT_EQ(get(c.instance).type, c.type) << c.instance;
  EXPECT_EQ(get(nullptr).type, SNMP_TYPE_noSuchObject);

  EXPECT_EQ(get("1.1.1.3.1").text(), "webmaster@example.org");
  // Product and version from SNMPVariables_setIdentity are joined with " V" here, while 3.1.1.2.1
  // gives the product alone.
  EXPECT_EQ(get("1.1.1.1.1").text(), "QEL-ZKT V8.0.0.13");
  EXPECT_EQ(get("1.1.1.2.1").text(), "1.3.6.1.4.1.32473.10.1");
  EXPECT_EQ(get("1.1.1.4.1").text(), "1.3.6.1.4.1.32473.12.1");
  EXPECT_EQ(get("1.1.1.8.1").word(), 8080u);
  EXPECT_EQ(get("1.1.1.10.1").word(), 40u);
  EXPECT_EQ(get("2.4.0").word(), get("2.4.9").word());
  EXPECT_GE(get("2.4.0").word(), 7u);
  EXPECT_GE(get("2.8.1.2.1.302").word(), 3u);
  EXPECT_GE(get("2.7.1.2.1.3").word(), 1u);
  EXPECT_GE(get("2.3.1.1.1").word(), 2u) << "1999 bytes from the cache count 2 kilobytes";
  EXPECT_EQ(get("2.3.1.3.1").word(), 0u);
  EXPECT_EQ(get("3.1.1.1.1").word(), 1u);
  EXPECT_EQ(get("3.1.1.2.1").text(), "QEL-ZKT");
  // TimeTicks are hundredths of a second, so a remainder of 0 means the value moves in whole
  // seconds.
  EXPECT_EQ(get("3.1.1.4.1").word() % 100, 0u);
  EXPECT_EQ(get("3.1.1.5.1").word(), 1u);
}

TEST_F(ServerMib, GetNextAnswersTheNextObjectOfTheWalk) {
  // The instance asked for need not exist: 2.8.1.2.1.250 lies between the statuses 200 and 302 and
  // is answered with 302. GET reads 3.1.1.1.1, but GETNEXT passes over it and goes to 3.1.1.2.1.
  // Malformed text such as "1.x" ends the walk and doesn't restart it.
  struct Case {
    const char* instance;
    const char* decided;  // "" for endOfMibView
  } cases[] = {
      {"", "1.1.1.1.1"},
      {"0.5", "1.1.1.1.1"},
      {".0.1", "1.1.1.1.1"},
      {"1", "1.1.1.1.1"},
      {"1.1.1.5", "1.1.1.5.1"},
      {"1.1.1.5.0", "1.1.1.5.1"},
      {"1.1.1.3.1.5", "1.1.1.4.1"},
      {"1.1.1.12.1", "2.1.1.1.1"},
      {"2.1.1.3.0", "2.1.1.3.1"},
      {"2.1.1.4.1", "2.2.1.2.1.1"},
      {"2.3.1.6.1", "2.4.0"},
      {"2.4", "2.4.0"},
      {"2.4.0", "2.7.1.2.1.1"},
      {"2.5", "2.7.1.2.1.1"},
      {"2.7.1.2.1.5", "2.8.1.2.1.200"},
      {"2.8.1.2.1.150", "2.8.1.2.1.200"},
      {"2.8.1.2.1.250", "2.8.1.2.1.302"},
      {"2.8.1.2.1.404", "2.8.1.2.1.407"},
      {"2.8.1.2.1.500", "3.1.1.2.1"},
      {"2.9", "3.1.1.2.1"},
      {"3.1.1.1", "3.1.1.2.1"},
      {"3.1.1.1.1", "3.1.1.2.1"},
      {"3.1.1.10.1", ""},
      {"4", ""},
      {"1.x", ""},
      {"1..1", ""},
  };
  for (const Case& c : cases) {
    Value v;
    EXPECT_EQ(next(c.instance, &v), c.decided) << c.instance;
    // With an empty name the type must say endOfMibView as well.
    if (!*c.decided) {
      EXPECT_EQ(v.type, SNMP_TYPE_endOfMibView) << c.instance;
    }
  }
  EXPECT_EQ(next(nullptr), "1.1.1.1.1");
}

TEST_F(ServerMib, AWalkVisitsEveryObjectOnceInIncreasingOrder) {
  std::vector<std::string> walked;
  std::string at;
  // Each answer becomes the next question, starting from the empty text, and an empty answer ends
  // the loop.
  for (;;) {
    Value v;
    const std::string decided = next(at.c_str(), &v);
    if (decided.empty()) break;
    // Stops a walk that runs in circles. The expected total is 12 + 14 + 1 + 5 + 7 + 9 = 48, well
    // below 100.
    ASSERT_LT(walked.size(), 100u);
    if (!walked.empty()) {
      EXPECT_LT(arcs(walked.back()), arcs(decided)) << decided;
    }
    // The value is the object's own, as GET gives it.
    const Value g = get(decided.c_str());
    // Types are compared and not values, because a value such as the time ticks can change between
    // the two calls.
    EXPECT_EQ(v.type, g.type) << decided;
    EXPECT_NE(v.type, SNMP_TYPE_noSuchObject) << decided;
    EXPECT_NE(v.type, SNMP_TYPE_noSuchInstance) << decided;
    walked.push_back(decided);
    at = decided;
  }
  // 12 system columns, 4 + 4 + 6 statistics, the time-outs, 5 request
  // kinds, 7 statuses and applTable columns 2 to 10.
  EXPECT_EQ(walked.size(), 48u);
  EXPECT_EQ(walked.front(), "1.1.1.1.1");
  EXPECT_EQ(walked.back(), "3.1.1.10.1");
}

TEST_F(ServerMib, OnlyTheRegisteredSubtreeNamesTheMib) {
  // 0 means a match and -1 none. The closing dot is optional, but neither the parent subtree nor
  // one below the MIB matches.
  EXPECT_EQ(lookupGroup("1.3.6.1.4.1.32473.2.1."), 0);
  EXPECT_EQ(lookupGroup("1.3.6.1.4.1.32473.2.1"), 0);
  EXPECT_EQ(lookupGroup("1.3.6.1.4.1.32473.2."), -1);
  EXPECT_EQ(lookupGroup("1.3.6.1.4.1.32473.2.1.5."), -1);
  EXPECT_EQ(lookupGroup("1.3.6.1.4.1.32473.2.2."), -1);
  EXPECT_EQ(lookupGroup(""), -1);
  EXPECT_EQ(lookupGroup(nullptr), -1);
}

}  // namespace

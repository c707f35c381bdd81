// The server MIB: values, GET instance parsing and the GETNEXT walk.
#include "server/snmp/server_mib.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "corvlib/httime.h"
#include "corvlib/trace.h"
#include "server/snmp/snmp_stats.h"
#include "server/snmp/subagent.h"
#include "server/utils/server_stats.h"
#include "server/utils/session_pool.h"
#include "snmpsdk/dpi/dpi_packet.h"

// Answers SNMP GET and GETNEXT requests for the server's own subtree from its live counters and
// settings. saGet and saNext both go through answer, which finds the group in this table, calls
// its handler for each requested entry and chains the results into one response. A GET is split by
// its first arc to a parser and then to a value function; a GETNEXT picks the first greater
// instance in a fixed walk list and runs the GET on that. Numbers and decided instances sit in
// unlocked globals that the next lookup overwrites, so lookups must not overlap.
MIBGroup MIBGroupTable[] = {
    {HTTP_MIB_SUBTREE, 0, GetHttpMIB, GetNextHttpMIB},
};
const int MIBGroupCount = static_cast<int>(sizeof MIBGroupTable / sizeof MIBGroupTable[0]);

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_INTERNAL;

// The statuses of the response table, in walk order, with their counters.
struct ResponseCode {
  int status;
  int word;
};
// Must stay in ascending status order, because walkOrder copies it and the walk depends on
// increasing instances.
const ResponseCode kResponseCodeList[] = {
    {200, HT_STAT_200}, {302, HT_STAT_302}, {401, HT_STAT_401}, {403, HT_STAT_403},
    {404, HT_STAT_404}, {407, HT_STAT_407}, {500, HT_STAT_500},
};

// What a handler reports; numbers go through one scratch word.
struct Answer {
  int* type;
  int* length;
  const void** value;
};

// Holds the last number reported; word hands out its address, so the value lasts until the next
// call of word.
uint32_t g_scratch;

void none(const Answer& a, int type) {
  *a.type = type;
  *a.length = 0;
  *a.value = nullptr;
}

// The value is the four bytes of a uint32_t in the host's byte order.
void word(const Answer& a, int type, uint32_t v) {
  g_scratch = v;
  *a.type = type;
  *a.length = 4;
  *a.value = &g_scratch;
}

// The text is not copied, so it must outlive the answer. The length leaves out the terminator, and
// a null pointer is reported as an empty string.
void text(const Answer& a, int type, const char* t) {
  if (!t) t = "";
  *a.type = type;
  *a.length = static_cast<int>(strlen(t));
  *a.value = t;
}

// Each counter is read by itself and nothing else depends on its order, so relaxed loads are
// enough; two counters in one response may be from slightly different moments.
uint32_t load(const std::atomic<uint32_t>& v) { return v.load(std::memory_order_relaxed); }
uint32_t statWord(int w) { return HTStats_word(w); }

// A decimal number at p (advancing it); false when there is none.
bool readNumber(const char*& p, unsigned long* out) {
  if (*p < '0' || *p > '9') return false;
  unsigned long v = 0;
  while (*p >= '0' && *p <= '9') {
    // Further digits are passed over once the value has reached this bound, which prevents
    // overflow: "1000000000005" gives 100000000000, its last digit dropped. No column, row or
    // status is that large, so the lookup still fails as it should.
    if (v < 100000000000UL) v = v * 10 + static_cast<unsigned long>(*p - '0');
    ++p;
  }
  *out = v;
  return true;
}

// Column 0 or one past the last ends in noSuchInstance, unlike an instance that fails to parse,
// which keeps the noSuchObject set by GetHttpMIB.
void HttpSystemValue(unsigned long column, const Answer& a) {
  const SNMPVariables& v = g_SNMPVariables;
  switch (column) {
    case 1: return text(a, SNMP_TYPE_DisplayString, v.entityDescription);
    case 2: return text(a, SNMP_TYPE_OBJECT_IDENTIFIER, HTTP_MIB_PRODUCT_OID);
    case 3: return text(a, SNMP_TYPE_DisplayString, v.contact);
    case 4: return text(a, SNMP_TYPE_OBJECT_IDENTIFIER, HTTP_MIB_SECOND_OID);
    case 5: return text(a, SNMP_TYPE_DisplayString, v.protocol);
    case 6: return text(a, SNMP_TYPE_DisplayString, v.localHostName);
    case 7:
      *a.type = SNMP_TYPE_IpAddress;
      *a.length = 4;
      *a.value = v.hostAddress;
      return;
    case 8: return word(a, SNMP_TYPE_Integer32, static_cast<uint32_t>(v.serverPort));
    case 9: return word(a, SNMP_TYPE_Integer32, static_cast<uint32_t>(v.cachingStatus));
    case 10: return word(a, SNMP_TYPE_Integer32, static_cast<uint32_t>(v.maxActiveThreads));
    case 11: {
      // getSessionStats fills four values, of which only the second is reported.
      int sessions[4] = {0, 0, 0, 0};
      getSessionStats(sessions);
      return word(a, SNMP_TYPE_Integer32, static_cast<uint32_t>(sessions[1]));
    }
    case 12: return word(a, SNMP_TYPE_Integer32, load(v.throughput));
    default: return none(a, SNMP_TYPE_noSuchInstance);
  }
}

void HttpSummaryValue(unsigned long column, const Answer& a) {
  const SNMPVariables& v = g_SNMPVariables;
  switch (column) {
    case 1: return word(a, SNMP_TYPE_Counter32, load(v.requestsProcessed));
    case 2: return word(a, SNMP_TYPE_Counter32, load(v.requestErrors));
    case 3: return word(a, SNMP_TYPE_Counter32, load(v.bytesReceived));
    case 4: return word(a, SNMP_TYPE_Counter32, load(v.bytesSent));
    default: return none(a, SNMP_TYPE_noSuchInstance);
  }
}

void HttpResponseSummaryValue(unsigned long row, const Answer& a) {
  static const int kWords[] = {HT_STAT_2XX, HT_STAT_3XX, HT_STAT_4XX, HT_STAT_5XX};
  // The row is unsigned and used as row - 1, so 0 has to be refused before the array is touched.
  // Row 3 reads kWords[2], the 4XX counter.
  if (row < 1 || row > 4) return none(a, SNMP_TYPE_noSuchInstance);
  word(a, SNMP_TYPE_Counter32, statWord(kWords[row - 1]));
}

void HttpCacheSummaryValue(unsigned long column, const Answer& a) {
  const SNMPVariables& v = g_SNMPVariables;
  switch (column) {
    case 1: return word(a, SNMP_TYPE_Counter32, load(v.cacheKBytes));
    case 2: return word(a, SNMP_TYPE_Counter32, load(v.totalCacheHits));
    // These columns are reported as a constant 0 so that the walk, which lists columns 1 to 6,
    // finds a value at each.
    case 3:
    case 4:
    case 5: return word(a, SNMP_TYPE_Counter32, 0);
    case 6: {
      // Average response time in seconds of today's proxied requests.
      const long count = HTStats_dailyProxied();
      const long time = HTStats_dailyProxiedTime();
      // Whole-number division: 25 seconds over 10 requests gives 2. The test on count also keeps a
      // day without requests from dividing by zero.
      return word(a, SNMP_TYPE_Counter32, count > 0 && time > 0 ? static_cast<uint32_t>(time / count) : 0);
    }
    default: return none(a, SNMP_TYPE_noSuchInstance);
  }
}

void HttpTimeoutsValue(const Answer& a) { word(a, SNMP_TYPE_Counter32, load(g_SNMPVariables.timeouts)); }

void HttpRequestValue(unsigned long row, const Answer& a) {
  // The position in this array is the row number less one, so inserting an entry would renumber
  // the rows that clients see.
  static const int kWords[] = {HT_STAT_GET, HT_STAT_HEAD, HT_STAT_POST, HT_STAT_CGI, HT_STAT_SERVICE};
  if (row < 1 || row > 5) return none(a, SNMP_TYPE_noSuchInstance);
  word(a, SNMP_TYPE_Counter32, statWord(kWords[row - 1]));
}

// The row index of this table is the HTTP status itself, so row 404 looks up status 404, and a
// status not in the list has no instance.
void HttpResponseValue(unsigned long status, const Answer& a) {
  for (const ResponseCode& r : kResponseCodeList) {
    if (static_cast<unsigned long>(r.status) == status) return word(a, SNMP_TYPE_Counter32, statWord(r.word));
  }
  none(a, SNMP_TYPE_noSuchInstance);
}

void ApplTableValue(unsigned long column, const Answer& a) {
  const SNMPVariables& v = g_SNMPVariables;
  switch (column) {
    case 1: return word(a, SNMP_TYPE_Integer32, HTTP_MIB_APPL_INDEX);
    case 2: return text(a, SNMP_TYPE_DisplayString, v.serverName);
    case 3: return text(a, SNMP_TYPE_DisplayString, v.serverVersion);
    case 4: {
      const int64_t up = HTTime_now() - v.startTime;
      // TimeTicks count hundredths of a second, so 90 seconds give 9000. A clock set back to
      // before the start gives 0, and the 32-bit value wraps after about 497 days.
      return word(a, SNMP_TYPE_TimeTicks, static_cast<uint32_t>((up > 0 ? up : 0) * 100));
    }
    case 5: return word(a, SNMP_TYPE_Integer32, static_cast<uint32_t>(v.operStatus));
    case 6: return word(a, SNMP_TYPE_Gauge32, load(v.inboundConnections));
    case 7: return word(a, SNMP_TYPE_Gauge32, load(v.outboundConnections));
    case 8: return word(a, SNMP_TYPE_Counter32, load(v.requestsNotReceiving));
    case 9: return word(a, SNMP_TYPE_Counter32, load(v.requestsReceiving));
    case 10: return word(a, SNMP_TYPE_Counter32, load(v.responseErrors));
    default: return none(a, SNMP_TYPE_noSuchInstance);
  }
}

// "1.1.c.1" after arc 1 (anything after the index is not looked at).
void GetHttpSystem(const char* rest, const Answer& a) {
  // At least one character must follow the four of the "1.1." prefix. This and the other early
  // returns leave the answer at noSuchObject.
  if (strlen(rest) <= 4) {
    HTTRACE(kTrace, "GET httpSystem: invalid instance OID\n");
    return;
  }
  if (strncmp(rest, "1.1.", 4) != 0) {
    HTTRACE(kTrace, "GET httpSystem: bad instance OID\n");
    return;
  }
  const char* p = rest + 4;
  unsigned long column, index;
  if (!readNumber(p, &column) || *p != '.' || !readNumber(++p, &index)) {
    HTTRACE(kTrace, "GET httpSystem: invalid instance OID\n");
    return;
  }
  if (index != HTTP_MIB_APPL_INDEX) {
    HTTRACE(kTrace, "GET httpSystem: index does not match applIndex\n");
    return;
  }
  HttpSystemValue(column, a);
}

// "1.c.<applIndex>" of a column table; false when there is no answer.
bool ParseColumnInstance(const char* rest, unsigned long* column) {
  if (strncmp(rest, "1.", 2) != 0 || rest[2] == '\0') {
    HTTRACE(kTrace, "GET: not valid instance OID\n");
    return false;
  }
  const char* p = rest + 2;
  unsigned long index;
  if (!readNumber(p, column) || *p != '.') {
    HTTRACE(kTrace, "GET: not valid instance OID\n");
    return false;
  }
  if (!readNumber(++p, &index) || *p != '\0' || index != HTTP_MIB_APPL_INDEX) {
    HTTRACE(kTrace, "GET: applIndex did not match");
    return false;
  }
  // Column 0 is refused here and stays noSuchObject, while an unknown column such as 9 passes and
  // gets noSuchInstance from the value function.
  return *column != 0;
}

// "1.2.<applIndex>.r" of a row table.
bool ParseRowInstance(const char* rest, unsigned long* row) {
  const char* p = rest;
  unsigned long column, index;
  if (strncmp(p, "1.", 2) != 0 || !readNumber(p += 2, &column) || column != 2 || *p != '.') {
    HTTRACE(kTrace, "GET: requested invalid column object\n");
    return false;
  }
  if (!readNumber(++p, &index) || index != HTTP_MIB_APPL_INDEX || *p != '.') {
    HTTRACE(kTrace, "GET: applIndex did not match");
    return false;
  }
  if (!readNumber(++p, row) || *p != '\0') {
    HTTRACE(kTrace, "GET: requested invalid column object\n");
    return false;
  }
  return true;
}

void GetHttpStatistics(const char* rest, const Answer& a) {
  const char* p = rest;
  unsigned long table;
  if (!readNumber(p, &table) || *p != '.') {
    HTTRACE(kTrace, "GET httpStatistics: not valid instance OID\n");
    return;
  }
  ++p;
  unsigned long n;
  switch (table) {
    case 1:
      if (ParseColumnInstance(p, &n)) HttpSummaryValue(n, a);
      return;
    case 3:
      if (ParseColumnInstance(p, &n)) HttpCacheSummaryValue(n, a);
      return;
    case 2:
      if (ParseRowInstance(p, &n)) HttpResponseSummaryValue(n, a);
      return;
    case 7:
      if (ParseRowInstance(p, &n)) HttpRequestValue(n, a);
      return;
    case 8:
      if (ParseRowInstance(p, &n)) HttpResponseValue(n, a);
      return;
    // A single value with no table around it, so whatever follows "4." is not examined; the walk
    // names it "2.4.0".
    case 4: HttpTimeoutsValue(a); return;
    default: return;
  }
}

// "1.1.c.1" after arc 3: four characters skipped, then an optional dot, the
// column, an optional dot and the index, which ends the text.
bool ParseApplInstance(const char* rest, unsigned long* column) {
  if (strlen(rest) <= 4) {
    HTTRACE(kTrace, "GET applTable: bad instance OID\n");
    return false;
  }
  const char* p = rest + 4;
  // Both dots are optional to this parser, but the column and the index still need some separator,
  // since readNumber takes every digit in a row: "1.1.31" would be column 31 with no index.
  if (*p == '.') ++p;
  if (!readNumber(p, column)) {
    HTTRACE(kTrace, "GET applTable: bad instance OID\n");
    return false;
  }
  if (*p == '.') ++p;
  if (*p == '\0') {
    HTTRACE(kTrace, "GET applTable: no applIndex");
    return false;
  }
  unsigned long index;
  if (!readNumber(p, &index) || *p != '\0' || index != HTTP_MIB_APPL_INDEX) {
    HTTRACE(kTrace, "GET applTable: applIndex did not match");
    return false;
  }
  return true;
}

void saGetApplTable(const char* rest, const Answer& a) {
  HTTRACE(kTrace, "saGetApplTable: accessing applTable for %s\n", rest);
  unsigned long column;
  if (ParseApplInstance(rest, &column)) ApplTableValue(column, a);
}

// ---- the GETNEXT walk ----

typedef std::vector<uint64_t> Arcs;

// One instance in two forms: the arcs for comparing and the dotted text for the reply and the GET
// that follows.
struct WalkObject {
  Arcs arcs;
  std::string text;
};

void addObject(std::vector<WalkObject>& walk, std::initializer_list<uint64_t> arcs) {
  WalkObject o{Arcs(arcs), std::string()};
  for (size_t i = 0; i < o.arcs.size(); ++i) o.text += (i ? "." : "") + std::to_string(o.arcs[i]);
  walk.push_back(std::move(o));
}

// Every object in walk order (which is increasing).
const std::vector<WalkObject>& walkOrder() {
  // Built on first use and never changed. The entries must increase, because GetNextHttpMIB stops
  // at the first one greater than the request; one out of place would make a walk skip or repeat
  // objects.
  static const std::vector<WalkObject> walk = [] {
    std::vector<WalkObject> w;
    // The closing 1 is the application index and has to equal HTTP_MIB_APPL_INDEX, or the GET made
    // for the chosen instance would be refused.
    for (uint64_t c = 1; c <= 12; ++c) addObject(w, {1, 1, 1, c, 1});
    for (uint64_t c = 1; c <= 4; ++c) addObject(w, {2, 1, 1, c, 1});
    for (uint64_t r = 1; r <= 4; ++r) addObject(w, {2, 2, 1, 2, 1, r});
    for (uint64_t c = 1; c <= 6; ++c) addObject(w, {2, 3, 1, c, 1});
    addObject(w, {2, 4, 0});
    for (uint64_t r = 1; r <= 5; ++r) addObject(w, {2, 7, 1, 2, 1, r});
    for (const ResponseCode& r : kResponseCodeList) addObject(w, {2, 8, 1, 2, 1, static_cast<uint64_t>(r.status)});
    // Starts at 2: the index column can be read by a GET but is left out of the walk.
    for (uint64_t c = 2; c <= 10; ++c) addObject(w, {3, 1, 1, c, 1});
    return w;
  }();
  return walk;
}

// The arcs of a requested instance (one leading dot allowed); false when it
// is not dotted decimal. An empty text has no arcs.
bool parseArcs(const char* instance, Arcs* arcs) {
  const char* p = instance;
  if (*p == '.') ++p;
  // No arcs means a walk from the very beginning.
  if (*p == '\0') return true;
  for (;;) {
    // Also catches a trailing or doubled dot, as in "1." or "1..2", where a digit has to follow.
    if (*p < '0' || *p > '9') return false;
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9') {
      // Stops the value growing before it can overflow. Such a number is already far above any arc
      // in the walk, so the comparison comes out the same.
      if (v < (1ULL << 40)) v = v * 10 + static_cast<uint64_t>(*p - '0');
      ++p;
    }
    arcs->push_back(v);
    if (*p == '\0') return true;
    if (*p != '.') return false;
    ++p;
  }
}

bool greater(const Arcs& a, const Arcs& b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] > b[i];
  }
  return a.size() > b.size();
}

// Holds the instance chosen by the last GETNEXT; the handler returns a pointer to it, and the next
// GETNEXT overwrites it. The longest walk texts have 13 characters, as in "2.8.1.2.1.500".
char g_decided[64];

// Builds the RESPONSE of a GET or GETNEXT: one varbind per requested entry.
int answer(snmp_dpi_hdr* packet, bool next, LTHD* lthd) {
  snmp_dpi_set_packet* varbinds = nullptr;
  int position = 0;
  for (snmp_dpi_get_packet* e = packet->data_u.get_p; e; e = e->next_p) {
    // Counts from 1, so that the error response can say which entry failed.
    ++position;
    if (!next) HTTRACE(kTrace, "saGet: Requested %s\n", e->group_p);
    // These defaults are the answer for an entry whose group is not in the table; it gets
    // noSuchObject and the other entries are still answered.
    int type = SNMP_TYPE_noSuchObject, length = 0;
    const void* value = nullptr;
    const char* instance = e->instance_p;
    const int group = lookupGroup(e->group_p);
    if (group >= 0 && !next) {
      MIBGroupTable[group].get(e->instance_p, &type, &length, &value);
    } else if (group >= 0) {
      const char* decided = MIBGroupTable[group].next(e->instance_p, &type, &length, &value);
      HTTRACE(kTrace, "Decided inst: \"%s\"\n", decided);
      // At the end of the walk the decided text is empty, so the entry goes back with the instance
      // that was asked for and type endOfMibView.
      if (decided && *decided) instance = decided;
    }
    // An instance that is not dotted decimal cannot travel back: the
    // answer names the group alone.
    if (instance && !DPIvalidInstanceId(instance)) instance = nullptr;
    // Passing the earlier varbinds in extends the list, which keeps the replies in one packet.
    varbinds = mkDPIset_packet(varbinds, e->group_p, instance, type, length, value);
    if (!varbinds) {
      // A group that is no object identifier cannot be answered in a
      // varbind: the agent hears which one failed.
      return DPISendErrorResponse(packet, SNMP_ERROR_genErr, position, lthd);
    }
  }
  return DPISendResponse(packet, varbinds, lthd);
}

}  // namespace

int lookupGroup(const char* group) {
  const size_t n = group ? strlen(group) : 0;
  // Runs from the last entry to the first, so if two entries matched, the later one would win.
  for (int i = MIBGroupCount - 1; i >= 0; --i) {
    const char* subtree = MIBGroupTable[i].subtree;
    HTTRACE(kTrace, "lookupGroup: checked requested %s against supported %d : %s \n", group ? group : "", i, subtree);
    // The group must be the registered subtree itself; its final dot may
    // be left out.
    const size_t s = strlen(subtree);
    if (n > 0 && (n == s || (n + 1 == s && subtree[s - 1] == '.')) && strncmp(group, subtree, n) == 0) {
      HTTRACE(kTrace, "lookupGroup: found requested %s as supported %d : %s \n", group, i, subtree);
      return i;
    }
  }
  HTTRACE(kTrace, "lookupGroup: requested %s not found among supported \n", group ? group : "");
  return -1;
}

void GetHttpMIB(const char* instance, int* type, int* length, const void** value) {
  const Answer a{type, length, value};
  // Set before any parsing, so each path below that returns early already carries a complete
  // answer.
  none(a, SNMP_TYPE_noSuchObject);
  if (!instance || !*instance) {
    HTTRACE(kTrace, "GET httpMIB: null instance OID\n");
    return;
  }
  const char* p = instance;
  unsigned long arc;
  if (!readNumber(p, &arc) || *p == '\0') {
    HTTRACE(kTrace, "GET httpMIB: bad instance OID\n");
    return;
  }
  if (*p != '.') {
    HTTRACE(kTrace, "GET httpMIB: unexpected character in instance OID\n");
    return;
  }
  ++p;
  switch (arc) {
    case 1: return GetHttpSystem(p, a);
    case 2: return GetHttpStatistics(p, a);
    case 3: return saGetApplTable(p, a);
    default: return;
  }
}

const char* GetNextHttpMIB(const char* instance, int* type, int* length, const void** value) {
  const Answer a{type, length, value};
  g_decided[0] = '\0';
  Arcs requested;
  // A null instance is accepted and, like an empty one, starts the walk at its first object.
  if (instance && !parseArcs(instance, &requested)) {
    HTTRACE(kTrace, "GetNEXT: instance \"%s\" is not dotted decimal\n", instance);
    none(a, SNMP_TYPE_endOfMibView);
    return g_decided;
  }
  for (const WalkObject& o : walkOrder()) {
    if (requested.empty() || greater(o.arcs, requested)) {
      snprintf(g_decided, sizeof g_decided, "%s", o.text.c_str());
      HTTRACE(kTrace, "Decided Instance OID: %s", g_decided);
      // The value comes from the ordinary GET path, so both requests report an object the same
      // way.
      GetHttpMIB(g_decided, type, length, value);
      return g_decided;
    }
  }
  none(a, SNMP_TYPE_endOfMibView);
  return g_decided;
}

int saGet(snmp_dpi_hdr* packet, LTHD* lthd) { return answer(packet, false, lthd); }

int saNext(snmp_dpi_hdr* packet, LTHD* lthd) { return answer(packet, true, lthd); }

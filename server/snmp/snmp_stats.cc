// The SNMP statistics record and its counting hooks.
#include "server/snmp/snmp_stats.h"

#include <netdb.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "corvlib/httime.h"
#include "corvlib/lthd.h"
#include "corvlib/memory.h"
#include "corvlib/socket.h"
#include "corvlib/trace.h"
#include "server/config/static_config.h"
#include "server/utils/engine_messages.h"
#include "server/utils/log.h"

// Keeps the process-wide statistics record and the functions that fill it. InitSNMPVariables
// copies the configuration, host name and identity texts into it and zeroes the counters, so
// anything counted earlier is dropped. The counting hooks then update single fields with relaxed
// atomics and do not take the statistics lock, which callers hold around longer work of their own.
// Identity texts live twice: as strings here, which SNMPVariables_setIdentity may change before or
// after start-up, and as heap copies in the record.
SNMPVariables g_SNMPVariables;

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_INTERNAL;

// The statistics lock: a static mutex, so that the hooks and the writer may
// use it before start-up has initialised the record (tools, tests).
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

std::string g_name = "qelproxy";
std::string g_version = "8.0";
std::string g_protocol = "HTTP/1.1";
bool g_initialised = false;

// The SNMPCommunity setting as start-up found it, for the subagent's port
// query; "" without one.
std::string g_community;

// A null text becomes an empty one, so a text field of the record can be read as a string once it
// is filled.
char* copyText(const char* text, const char* function) {
  char* copy = strdup(text ? text : "");
  if (!copy) HTMemory_outOfMemory("server/snmp/snmp_stats", function, __LINE__, strlen(text ? text : "") + 1);
  return copy;
}

// The field must be null or hold text from copyText. The first call meets null, because the record
// has static storage, and free ignores it. The old text goes before the new one is copied, so the
// new text must not point into the field, and pointers read from the field earlier end here.
void replaceText(char*& field, const char* text, const char* function) {
  free(field);
  field = copyText(text, function);
}

inline void bump(std::atomic<uint32_t>& counter, uint32_t by = 1) { counter.fetch_add(by, std::memory_order_relaxed); }

// The canonical name and first IPv4 address of the local host; with a failed
// lookup the name stays as the system gave it and the address 0.0.0.0.
void GetThisHostName(LTHD* lthd) {
  SNMPVariables& v = g_SNMPVariables;
  char name[257] = {0};
  if (gethostname(name, 256) != 0) name[0] = '\0';
  // gethostname need not terminate a name it had to cut; the 257th byte is kept for the
  // terminator.
  name[256] = '\0';
  memset(v.hostAddress, 0, sizeof v.hostAddress);
  addrinfo hints{};
  // Asking for IPv4 alone is what makes the cast to sockaddr_in below valid.
  hints.ai_family = AF_INET;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  if (name[0] && getaddrinfo(name, nullptr, &hints, &found) == 0 && found) {
    if (found->ai_canonname) snprintf(name, sizeof name, "%s", found->ai_canonname);
    const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    memcpy(v.hostAddress, &in->sin_addr.s_addr, 4);
    freeaddrinfo(found);
  } else {
    HTLog_error("%s", lthd, HTMsg(HT_MSG_SNMP_NO_HOST_NAME));
  }
  snprintf(v.localHostName, sizeof v.localHostName, "%s", name);
}

// The identity texts of the record, from the names kept above.
void setIdentityTexts(void) {
  SNMPVariables& v = g_SNMPVariables;
  replaceText(v.protocol, g_protocol.c_str(), "InitSNMPVariables");
  replaceText(v.serverName, g_name.c_str(), "InitSNMPVariables");
  replaceText(v.serverVersion, g_version.c_str(), "InitSNMPVariables");
  replaceText(v.entityDescription, (g_name + " V" + g_version).c_str(), "InitSNMPVariables");
}

}  // namespace

// A null argument leaves that text as it was, so one part can be changed alone.
void SNMPVariables_setIdentity(const char* serverName, const char* version, const char* protocol) {
  if (serverName) g_name = serverName;
  if (version) g_version = version;
  if (protocol) g_protocol = protocol;
  // Start-up names the server after the record is filled: the texts follow.
  if (g_initialised) setIdentityTexts();
}

void InitSNMPVariables(LTHD* lthd) {
  tzset();
  SNMPVariables& v = g_SNMPVariables;
  replaceText(v.contact, HTMyStaticConfig.webMasterEMail, "InitSNMPVariables");
  g_community = HTMyStaticConfig.snmpCommunity ? HTMyStaticConfig.snmpCommunity : "";
  GetThisHostName(lthd);
  v.serverPort = HTMyStaticConfig.port;
  v.cachingStatus = HTMyStaticConfig.cachingOff ? 2 : 1;
  v.startTime = HTTime_now();
  v.operStatus = 1;
  setIdentityTexts();
  g_initialised = true;
  v.maxActiveThreads = HTMyStaticConfig.maxActiveThreads;
  // lastConnectionTime is reset apart from this list because it is 64 bits wide and the list takes
  // 32-bit atomics. A counter added to the record needs a place here to be reset.
  for (std::atomic<uint32_t>* c : {&v.inboundConnections,
                                   &v.outboundConnections,
                                   &v.busyThreads,
                                   &v.throughput,
                                   &v.requestsProcessed,
                                   &v.requestsReceiving,
                                   &v.requestsNotReceiving,
                                   &v.requestErrors,
                                   &v.requestsDiscarded,
                                   &v.unknownRequests,
                                   &v.responsesProcessed,
                                   &v.responsesDiscarded,
                                   &v.responseErrors,
                                   &v.bytesReceived,
                                   &v.bytesSent,
                                   &v.unknownBytesReceived,
                                   &v.cacheKBytes,
                                   &v.totalCacheHits,
                                   &v.timeouts,
                                   &v.lastTimeoutClient}) {
    c->store(0, std::memory_order_relaxed);
  }
  v.lastConnectionTime.store(0, std::memory_order_relaxed);
  HTTRACE(kTrace, "SNMP........ variables initialised for %s (%s).\n", v.localHostName, v.entityDescription);
}

int IsSNMPEnabled(void) {
  // The subagent reads the setting at every pass; tests turn it off from
  // another thread.
  return std::atomic_ref<int>(HTMyStaticConfig.snmp).load(std::memory_order_relaxed) ? 1 : 0;
}

const char* SNMPVariables_community(void) { return g_community.c_str(); }

void LockSNMPVariables(void) { pthread_mutex_lock(&g_lock); }
void UnlockSNMPVariables(void) { pthread_mutex_unlock(&g_lock); }

void CountSNMPConnection(int opened, LTHD*) {
  SNMPVariables& v = g_SNMPVariables;
  if (opened) {
    bump(v.inboundConnections);
    v.lastConnectionTime.store(HTTime_now(), std::memory_order_relaxed);
    return;
  }
  // A close without its open (a connection counted before a restart of the
  // counters) must not wrap the gauge.
  uint32_t now = v.inboundConnections.load(std::memory_order_relaxed);
  // A failed exchange reloads now, so the zero test is made again on the fresh value. With the
  // gauge at 1 and two closes at once, one takes it to 0 and the other then reads 0 and stops.
  while (now > 0 && !v.inboundConnections.compare_exchange_weak(now, now - 1, std::memory_order_relaxed)) {
  }
}

void CountSNMPRequest(int, unsigned flags) {
  SNMPVariables& v = g_SNMPVariables;
  // A request with either receive bit counts as processed once, even with both set. Flags 5
  // (receiving and error) raise requestsProcessed, requestsReceiving and requestErrors; flags 8
  // alone raise only requestsDiscarded.
  if (flags & (SNMP_REQ_RECEIVING | SNMP_REQ_NOT_RECEIVING)) bump(v.requestsProcessed);
  if (flags & SNMP_REQ_RECEIVING) bump(v.requestsReceiving);
  if (flags & SNMP_REQ_NOT_RECEIVING) bump(v.requestsNotReceiving);
  if (flags & SNMP_REQ_DISCARDED) bump(v.requestsDiscarded);
  if (flags & SNMP_REQ_ERROR) bump(v.requestErrors);
  if (flags & SNMP_REQ_UNKNOWN) bump(v.unknownRequests);
}

void CountSNMPResponse(int counted, unsigned flags) {
  if (!counted) return;
  SNMPVariables& v = g_SNMPVariables;
  if (flags == 0) bump(v.responsesProcessed);
  if (flags & SNMP_RESP_DISCARDED) bump(v.responsesDiscarded);
}

void CountSNMPErrorResponse(void) { bump(g_SNMPVariables.responseErrors); }

void CountSNMPTimeout(HTSocket* socket) {
  bump(g_SNMPVariables.timeouts);
  // Without a socket the time-out still counts and the earlier client address stays.
  if (socket) g_SNMPVariables.lastTimeoutClient.store(socket->peer.sin_addr.s_addr, std::memory_order_relaxed);
}

// Narrowing to 32 bits before the addition changes nothing in the counter, since both work modulo
// 2^32: 2^32 + 5 bytes add 5.
void AddSNMPBytesIn(uint64_t bytes) { bump(g_SNMPVariables.bytesReceived, static_cast<uint32_t>(bytes)); }
void AddSNMPBytesOut(uint64_t bytes) { bump(g_SNMPVariables.bytesSent, static_cast<uint32_t>(bytes)); }
// The division drops the remainder and the added 1 makes even a tiny hit count: 2500 bytes add 3,
// and 0 bytes add 1.
void AddSNMPCacheKBytes(uint64_t bytes) { bump(g_SNMPVariables.cacheKBytes, static_cast<uint32_t>(bytes / 1000 + 1)); }
void AddSNMPCacheHit(void) { bump(g_SNMPVariables.totalCacheHits); }
void SetSNMPThroughput(uint32_t perSecond) { g_SNMPVariables.throughput.store(perSecond, std::memory_order_relaxed); }

void StampSNMPDay(void) {
  g_SNMPVariables.outboundConnections.store(static_cast<uint32_t>(HTConn_countOutbound()), std::memory_order_relaxed);
}

void StampSNMPCounters(void) {
  g_SNMPVariables.busyThreads.store(static_cast<uint32_t>(HTThreadCtx_busyCount(HT_KIND_REQUEST)),
                                    std::memory_order_relaxed);
}

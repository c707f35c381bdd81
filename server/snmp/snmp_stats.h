// SNMPVariables: the identity values and request statistics the engine
// publishes through its SNMP subagent, its status pages and its advisor
// reply, and the counting hooks that the request, connection, log, time-out
// and log-writer code calls.
//
// The hooks count whether or not the subagent runs. Every counter is a
// relaxed 32-bit atomic that wraps at 2^32; readers load the fields without
// the lock. The statistics lock (LockSNMPVariables) is held by the log writer
// for each whole write pass and by the subagent around GETNEXT and SET, so
// that a multi-variable read sees one pass's stamps together.
#pragma once
#include <netinet/in.h>
#include <stdint.h>
#include <time.h>

#include <atomic>

struct LTHD;
struct HTSocket;

struct SNMPVariables {
  // Identity (InitSNMPVariables; heap texts owned by the record).
  char* entityDescription;       // server name + " V" + version
  char* contact;                 // WebMasterEMail
  char* protocol;                // the engine's protocol text
  char localHostName[257];       // canonical name of the local host
  unsigned char hostAddress[4];  // its first IPv4 address, network order; 0.0.0.0 unknown
  int32_t serverPort;
  int32_t cachingStatus;  // 1 caching on, 2 off
  int32_t maxActiveThreads;
  char* serverName;
  char* serverVersion;
  int64_t startTime;   // seconds since 1970
  int32_t operStatus;  // always 1

  // Gauges.
  std::atomic<uint32_t> inboundConnections;   // client connections open now
  std::atomic<uint32_t> outboundConnections;  // origin connections at the last writer pass
  std::atomic<uint32_t> busyThreads;          // request threads at work, at the last writer pass
  std::atomic<uint32_t> throughput;           // proxied requests per second (network monitor)

  // Counters.
  std::atomic<uint32_t> requestsProcessed;
  std::atomic<uint32_t> requestsReceiving;     // requests for which bytes were received
  std::atomic<uint32_t> requestsNotReceiving;  // successful requests without received bytes
  std::atomic<uint32_t> requestErrors;         // error replies to requests of a known method
  std::atomic<uint32_t> requestsDiscarded;     // requests whose parsing failed fatally
  std::atomic<uint32_t> unknownRequests;       // error replies to requests of an unknown method
  std::atomic<uint32_t> responsesProcessed;
  std::atomic<uint32_t> responsesDiscarded;
  std::atomic<uint32_t> responseErrors;  // logged requests outside 200-399 that received bytes
  std::atomic<uint32_t> bytesReceived;
  std::atomic<uint32_t> bytesSent;             // response body bytes
  std::atomic<uint32_t> unknownBytesReceived;  // bytes received of no known kind
  std::atomic<uint32_t> cacheKBytes;           // bytes/1000 + 1 per cache hit
  std::atomic<uint32_t> totalCacheHits;        // logged cache hits since start-up
  std::atomic<uint32_t> timeouts;              // requests ended by their time-out

  // Last events.
  std::atomic<int64_t> lastConnectionTime;  // seconds, when the last client connection opened
  std::atomic<uint32_t> lastTimeoutClient;  // IPv4 address (network order) of the last timed-out client
};

// Flag bits of CountSNMPRequest.
#define SNMP_REQ_RECEIVING 1u
#define SNMP_REQ_NOT_RECEIVING 2u
#define SNMP_REQ_ERROR 4u
#define SNMP_REQ_DISCARDED 8u
#define SNMP_REQ_UNKNOWN 16u
// Flag bit of CountSNMPResponse.
#define SNMP_RESP_DISCARDED 8u

// The process's record.
extern SNMPVariables g_SNMPVariables;

// The identity texts InitSNMPVariables copies (start-up may set them first;
// without it the engine's own name, version and protocol are used).
void SNMPVariables_setIdentity(const char* serverName, const char* version, const char* protocol);
// Start-up: identity values, host name and address, start time, the lock;
// every counter to 0. Called once, whether or not SNMP is on.
void InitSNMPVariables(LTHD* lthd);
// Non-zero when the SNMP setting is on (directive or command line; the
// post-load turns it off without a community).
int IsSNMPEnabled(void);
// The community the subagent sends in its port query (the SNMPCommunity
// setting InitSNMPVariables found; "" without one). Never traced.
const char* SNMPVariables_community(void);

void LockSNMPVariables(void);
void UnlockSNMPVariables(void);

// Counting hooks.
void CountSNMPConnection(int opened, LTHD* lthd);
void CountSNMPRequest(int ignored, unsigned flags);
void CountSNMPResponse(int counted, unsigned flags);
void CountSNMPErrorResponse(void);
// A request ended by its time-out; with a socket, its peer becomes the last
// timed-out client.
void CountSNMPTimeout(HTSocket* socket);
void AddSNMPBytesIn(uint64_t bytes);
void AddSNMPBytesOut(uint64_t bytes);
void AddSNMPCacheKBytes(uint64_t bytes);
void AddSNMPCacheHit(void);
void SetSNMPThroughput(uint32_t perSecond);
// Stamps of the log writer, at the end of every pass under the lock: the
// outbound connection count, and the number of busy request threads.
void StampSNMPDay(void);
void StampSNMPCounters(void);

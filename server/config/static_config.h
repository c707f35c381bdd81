// HTMyStaticConfig: the process-wide part of the configuration.
//
// Values that take effect only at start-up: ports, threads, log files, TLS,
// the service flag and a few values computed from them. The block is
// zero-filled and given its defaults by HTConfig_init, set by the start-up
// directives of the first load and by the command line, and only read
// afterwards: a restart never changes it. Every thread reads it without a
// lock; the one exception is the trace file name, which the trace page
// changes (HTConfig_traceLog). Texts are heap strings owned by the block.
#pragma once
#include <stdint.h>

#include <string>

#include "server/utils/engine_export.h"

struct HTList;

// One additional listening port of the Port directive.
struct HTPortEntry {
  int port;
  int threads;  // accept threads, at least 1
};

// Log-queue actions when the queue is full (MaxLogQueueLength word 2).
enum HTLogQueueAction { HT_LOGQ_NONE = 0, HT_LOGQ_WAIT = 1, HT_LOGQ_SKIP = 2 };

struct HTStaticConfig {
  char* hostname;           // this host's fully qualified name (first load's post-load)
  int portFromCommandLine;  // -p was given: Port directives are ignored
  int portConfigured;       // a Port line has set the main port
  int port;                 // main listening port
  int mainPort;             // the port handed to the main listener
  int acceptThreads;        // accept threads of the main port
  int adminPort;            // 0 none
  int portTextLength;
  char portText[64];  // the port as decimal text
  int noBackground;   // foreground mark of the command line
  int transmogrifiedWarning;
  char* pidFile;
  char* userId;
  char* groupId;
  char* serverRoot;
  char* headerServerName;
  char* ruleFile;  // the first configuration file

  // Log files (paths as configured; relative ones are taken below ServerRoot).
  char* accessLog;
  char* agentLog;
  char* proxyAccessLog;
  char* cacheAccessLog;
  char* cgiErrorLog;
  char* errorLog;
  char* eventLog;
  char* traceLog;
  char* logFileDateExt;
  int logQueueFullAction;  // HTLogQueueAction
  int maxLogQueueLength;
  int dayOfYear;            // day of the current log day (HTConfig_startNewDay)
  int64_t maxLogFileSize;   // bytes, 0 no limit
  int logFormat;            // 1 common, 0 old
  int dateWithMonthNumber;  // 0: dates with month numbers, 1: month names
  int logFormatCombined;
  int logVirtualHostName;  // none 0, merged 1, beginning 2, end 4; +0x40 nocookie
  int sendRevProxyName;
  int timeStampEnable;  // never 0, enable 1, request 2
  char* timeStampId;
  HTList* inheritEnv;     // char*
  HTList* disinheritEnv;  // char*

  int snmp;
  int snmpFromCommandLine;  // -snmp or -nosnmp was given
  char* webMasterEMail;
  char* webMasterAddress;  // computed at post-load
  char* webMasterSocksServer;
  char* smtpServer;
  char* snmpCommunity;  // none until configured: SNMP stays off without one

  int cacheIoTimeout;
  int cachingOff;
  int cacheMatchLanguage;
  int cacheMatchLanguageRange;
  float cacheMatchLanguageQuality;
  char* cacheMatchLanguageOmni;  // the language that matches any
  int noCacheOnRange;
  int oruEnabled;
  int oruCellSize;
  int oruNumStripes;
  int oruCellsPerStripe;
  int rcaThreads;
  int connThreads;
  int optimizeRuleMapping;
  int maxActiveThreads;
  unsigned connectionLimit;  // 50 x maxActiveThreads, at most 16000
  int healthMonitor;
  int healthMonitorLogging;
  int healthMonitorInterval;
  int healthMonitorQueueLimit;
  int healthMonitorLifetimeLimit;
  int cdfAware;
  char* cdfRestartFile;
  HTList* ports;  // HTPortEntry*: additional listening ports
  int cacheAgentTimes[2];
  int sslPort;
  int sslEnable;
  int sslPortCopy;
  int sslAcceptThreads;
  int sslRenegotiation;
  int sslV2Timeout;
  int sslV3Timeout;
  char* sslVersion;
  int tlsV1Enable;
  int tlsOnly;
  int tlsCbcPadding;
  char* tlsVersion;
  char* keyRing;
  char* keyRingStash;
  int sslOnly;
  int cryptoHardware;
  int cryptoHardwareParam;
  int forwardSslPort;
  int rtspEnable;
  int forwardProxyAuthHeader;
  int qualityOfService;
  int traceFileSize;
  int imsToServer;
  int needAccept;
  int polling100Continue;
  int enableTcpNoDelay;  // bit 1 http, bit 2 https
  int breakRequestLoop;  // -1 unset
  int unescapeDocumentUrl;
  int readTimeoutAutoAdjustment;
  int ignoreParsingFailedError;
  int virtualHostTranslation;  // none 0, toipaddress 1, tohostname 2, both 3
  int iocpDelayedPutSession;

  // Listen sockets (shared with the listeners).
  int bindSpecific;   // 0 off, 1 BindSpecific on, -1 -h; lowered by 3 once bound
  int listenBacklog;  // ListenBacklog
  int reuseAddress;   // -B
};

// The process's block.
extern HTStaticConfig HTMyStaticConfig;

// Zero-fills HTMyStaticConfig (freeing what it owned) and sets its defaults.
void HTConfig_setStaticDefaults(void);

// The trace file name (traceLog) once the server runs: the trace page may
// replace it while the log files are reopened on other threads, so both
// sides go through these two, which take one lock. The name is "" when
// none is set.
std::string HTConfig_traceLog(void);
void HTConfig_setTraceLog(const char* path);

// The service flag the server program sets before httpdmain when it runs as
// a service; returns the flag.
HT_EXPORT int SetIsNTService(int flag);
HT_EXPORT int GetIsNTService(void);

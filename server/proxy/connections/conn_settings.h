// The settings the connection plumbing (listeners, accept loops, session
// pool, select threads, health monitor) reads. One process-wide record with
// the configuration's defaults; start-up fills it from the configuration
// (HTConn_loadSettings) before the listeners are made, and tests set fields
// directly.
#pragma once
#include <stddef.h>

#define HT_CONN_MAX_PORTS 16
#define HT_HOST_NAME_MAX 256

// One plain listening port and the number of accept threads it gets.
struct HTPortSpec {
  int port;
  int threads;
};

struct HTConnSettings {
  // Ports. ports[0] is the main port (Port); the rest are additional plain
  // ports, each with its own thread count.
  HTPortSpec ports[HT_CONN_MAX_PORTS] = {{80, 1}};
  int portCount = 1;
  int sslOnly = 0;       // SSLOnly: no plain listener
  int sslEnable = 0;     // SSLEnable
  int tlsAvailable = 0;  // the TLS family loaded and initialised
  HTPortSpec sslPort = {443, 1};
  int forwardSslPort = 0;  // ForwardSSLPort, 0 = none
  int rtspEnable = 0;      // RTSPEnable
  int rtspPort = 554;
  int rcaPort = 0;    // this member's cache-array port (host order), 0 = none
  int adminPort = 0;  // AdminPort, 0 = none

  // Binding. bindState: 0 all addresses, 1 BindSpecific on, -1 set by -h;
  // lowered by 3 once the address is resolved.
  int bindState = 0;
  char hostName[HT_HOST_NAME_MAX] = "";
  int reuseAddr = 0;         // -B (address reuse is always set; -B reports its failure)
  int listenBacklog = 1024;  // ListenBacklog
  int needAcceptLock = 0;    // NeedAcceptLock

  // Connections.
  int connThreads = 5;  // ConnThreads
  // The waits of the select threads. Start-up fills them from the first
  // configuration and every restart from the one then in force
  // (HTConn_refreshWaits); they are read through the accessors below.
  int clientReadTimeout = 0;      // ClientReadTimeout, seconds (0 = not set: ReadTimeout)
  int readTimeout = 300;          // ReadTimeout, seconds
  int persistTimeout = 60;        // PersistTimeout, seconds
  int inputTimeout = 120;         // InputTimeout, seconds
  int limitRequestFieldSize = 0;  // LimitRequestFieldSize, bytes (0 = not set)
  int sessionCount = 5000;        // 50 x MaxActiveThreads, at most 16000
  int maxActiveThreads = 100;

  // Health monitor (HealthMonitor directive).
  int healthMonitor = 0;
  int healthLogging = 0;
  int healthInterval = 30;          // seconds
  int healthQueueLimit = 163840;    // entries
  int healthLifetimeLimit = 36000;  // milliseconds (the worker pool's oldest-age unit)
};

// The process-wide settings.
HTConnSettings* HTConn_settings(void);
// Fills the settings from the loaded configuration (start-up calls it after
// the configuration is read); keeps the defaults while there is none.
void HTConn_loadSettings(void);
// Takes the waits from a configuration (the newest when NULL).
struct HTConfigData;
void HTConn_refreshWaits(const HTConfigData* configuration);
// The idle time-out of a new connection: ClientReadTimeout, or ReadTimeout
// when that is not set. Also the longest wait for a small request body.
int HTConn_clientReadTimeout(void);
// InputTimeout: the time a request head may take from its first byte.
int HTConn_inputTimeout(void);
// Bytes of a head or small body the select threads gather.
size_t HTConn_gatherBound(void);

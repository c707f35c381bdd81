// The configuration settings the request parser reads, as one record per
// configuration. The configuration code fills the record of each
// configuration it loads; the parser reads the record of the request's
// configuration through HTRqst_settings. A zero record (every setting off)
// is the configuration of a server that has none of these directives.
#pragma once

struct LTHD;
struct HTList;

// TimeStamp directive values.
enum HTTimeStampMode {
  HT_TIMESTAMP_OFF = 0,
  HT_TIMESTAMP_REQUEST = 1,  // "request": send the time stamp when the client asks ("TS-")
  HT_TIMESTAMP_ENABLE = 2,   // "enable": always send it
};

struct HTRqstSettings {
  int proxying = 0;                      // any proxy rule, or UseProxy
  int proxyPersistence = 0;              // ProxyPersistence
  int breakRequestLoop = -1;             // BreakRequestLoop loop count, -1 off
  int ignoreClientSideCacheControl = 0;  // IgnoreClientSideCacheControl
  int proxyIgnoreNoCache = 0;            // ProxyIgnoreNoCache
  int logFormatCombined = 0;             // LogFormat "combined"
  const char* proxyFrom = nullptr;       // ProxyFrom value, NULL when not set
  int caching = 0;                       // Caching
  int sslTunneling = 0;                  // SSLTunneling
  int forwardProxyAuthHeader = 0;        // ForwardProxyAuthHeader
  int timeStamp = HT_TIMESTAMP_OFF;      // TimeStamp
  const char* timeStampId = nullptr;     // TimeStampId value
  int acceptHack = 0;                    // AcceptHack
  HTList* noProxyHeaders = nullptr;      // NoProxyHeader entries (texts)
  const char* webMasterEMail = nullptr;  // WebMasterEMail value
  int authenticationStep = 0;            // an Authentication plug-in step is configured
};

// The settings of the request's configuration (never NULL).
const HTRqstSettings* HTRqst_settings(LTHD* lthd);
// Installs the settings used for every request until configuration objects
// carry their own (a copy is kept; NULL goes back to all settings off).
// Texts and lists are not copied: they must outlive their use.
void HTRqst_setSettings(const HTRqstSettings* settings);

// The runtime library's settings records of one configuration.
//
// Every configuration the engine loads owns one HTLibConfig, made with
// HTLibConfig_new when the configuration is created and freed with it. Its
// HTRuntimeConfig part holds the settings the runtime and the request code
// read while a request runs (request limits, SendHTTP10Outbound patterns,
// the origin connection pool, SOCKS, proxy chaining, directory listings,
// cipher lists...). A request reaches both through its LTHD
// (libConfig, runtimeConfig), which the configuration pick-up points at the
// configuration the request runs on; a record never changes once its
// configuration is in force, so readers take no lock.
//
// Everything a record owns is heap memory: texts are malloc'ed copies, lists
// are HTLists whose objects the record owns (the element type is given at
// each list). HTLibConfig_freeData frees all of it.
#pragma once
#include <stdint.h>

#include "corvlib/export.h"

struct HTList;
struct HTTemplate;
struct HTProxyChain;
struct HTMethodTab;
struct HTAppTable;
struct HTSuffixTable;
struct HTSSLTables;

// Largest cacheable file, kilobytes (2 GB).
#define HT_CACHE_FILE_SIZE_LIMIT_MAX 2097152
// Default of the largest cacheable file, kilobytes.
#define HT_CACHE_FILE_SIZE_LIMIT_DEFAULT 4096

// One "from to" pair: Set-Cookie domain rewriting.
struct HTLibPair {
  char* from;
  char* to;
};

// Kinds of directory-listing icons.
enum HTDirIconKind {
  HT_ICON_PATTERN = 0,  // for names matching `pattern`
  HT_ICON_BLANK = 1,
  HT_ICON_UNKNOWN = 2,
  HT_ICON_PARENT = 3,
  HT_ICON_DIRECTORY = 4,
};

// One directory-listing icon.
struct HTDirIcon {
  int kind;       // HTDirIconKind
  char* path;     // icon URL
  char* alt;      // ALT text
  char* pattern;  // file-name pattern (HT_ICON_PATTERN only)
  int standard;   // AddIconToStd: one more of the standard icons
};

// Directory-listing flags.
#define HT_LIST_ICONS 0x1
#define HT_LIST_SIZE 0x20
#define HT_LIST_DATE 0x40
#define HT_LIST_HIDDEN 0x80
#define HT_LIST_CASE 0x800

struct HTRuntimeConfig {
  // Mapping rules and suffixes.
  int ruleCaseSense;        // RuleCaseSense: rule templates match byte for byte
  int suffixCaseSense;      // SuffixCaseSense
  HTSuffixTable* suffixes;  // suffix types and welcome files (corvlib/suffix.h), made on first use

  // The configuration's methods (Enable, Disable) and applications: made
  // with the record, so a restart starts from the built-in methods and no
  // application, and a request thread uses the tables of its configuration.
  HTMethodTab* methods;
  HTAppTable* applications;

  // SendHTTP10Outbound: requests to matching URLs go out as HTTP/1.0.
  HTList* http10Templates;  // HTTemplate*
  int http10Off;            // SendHTTP10Outbound OFF was given

  // AppendCRLFToPost: POST bodies to matching URLs get CR LF appended.
  HTList* appendCrlfTemplates;  // HTTemplate*

  // Caching.
  int cacheFileSizeLimit;      // largest cacheable file, kilobytes
  int continueCachingPercent;  // ContinueCaching
  int largeDocumentLimit;      // kilobytes; a range beyond it is not cached (0 none)
  int sslCaching;              // SSLCaching: cache secure content

  // Responses are parsed before they are written (a log or postexit step
  // wants to see them).
  int alwaysParse;

  // SOCKS.
  int socksEnabled;
  char* socksServer;
  HTList* socksRules;  // char*: the rule lines of the SOCKS rule file

  // Proxy chaining: the default proxies, per-domain chains and no-proxy
  // domains are the engine's block (made and freed by the engine with the
  // configuration, not by HTLibConfig_freeData); the spraying array is here.
  HTProxyChain* proxyChain;
  char* directAccessDomain;
  int sprayCount;       // proxies of the spraying array
  char** sprayProxies;  // sprayCount heap texts

  // Directory listings.
  int listingFlags;  // HT_LIST_*
  int dirShowMaxLength;
  int dirShowMinLength;
  int dirListingDisabled;  // DirListingDisable
  int dirShowBrackets;     // ALT texts in square brackets
  int dirShowBytes;        // sizes in bytes, not kilobytes
  int dirShowDescription;
  int dirShowHtmlTitles;      // HTML titles as descriptions
  int dirShowMaxDescrLength;  // longest description shown
  int dirReadme;              // read-me file: off 0, top 1, bottom 2
  char* dirBackgroundImage;
  HTList* icons;     // HTDirIcon*
  HTList* dirHrefs;  // HTLibPair*: pattern, href
  int ftpDirInfo;    // FTPDirInfo: off 0, top 1, bottom 2
  int ftpUrlPathAbsolute;

  // Request limits (0: no limit; a field size of 0 leaves the readers' own).
  int64_t limitRequestBody;   // bytes
  int limitRequestFields;     // header lines
  int limitRequestFieldSize;  // bytes
  HTList* noResponseHeaders;  // char*: response headers not sent

  // Pooled connections to origin servers.
  int serverConnPool;
  int maxSocketPerServer;
  int serverConnTimeout;  // seconds
  int serverConnGCRun;    // seconds

  // Names and sockets.
  int dnsTtl;                      // seconds
  int dnsCache;                    // DNSCache: kept as set; names always go to the system resolver
  int udpSendBuffer;               // bytes, 0 the system's
  int udpReceiveBuffer;            // bytes, 0 the system's
  uint32_t outgoingSourceAddress;  // network order; 0 the system's choice
  int socketDebug;

  // TLS.
  int fipsEnable;
  char* v2CipherSpecs;
  char* v3CipherSpecs;
  char* tlsV11CipherSpecs;
  char* tlsV12CipherSpecs;
  // SSLCertificate entries and revocation-list servers (corvlib/ssl.h):
  // made with the record like the method table, so that a restart starts
  // from empty tables and a handshake uses its configuration's.
  HTSSLTables* sslTables;

  // Set-Cookie domain rewriting.
  HTList* setCookieDomains;  // HTLibPair*
};

struct HTLibConfig {
  HTRuntimeConfig runtime;
  int maxActiveThreads;  // worker threads of the configuration (HTLibConfig_set)
  int firstLoad;         // 1 for the configuration of the start-up load
  int applied;           // 1 once HTLibConfig_apply has run
};

CORV_BEGIN_DECLS

// A new record with the runtime's defaults (out of memory is fatal).
CORV_API HTLibConfig* HTLibConfig_new(void);
// Frees the record itself (call HTLibConfig_freeData first). NULL is accepted.
CORV_API void HTLibConfig_free(HTLibConfig* config);
// Frees every text and list the record owns and sets the fields back to
// their defaults. NULL is accepted.
CORV_API void HTLibConfig_freeData(HTLibConfig* config);
// The record is complete: values outside their range are brought back into
// it (CacheFileSizeLimit at most HT_CACHE_FILE_SIZE_LIMIT_MAX, negative
// counts 0) and the record is marked applied.
CORV_API void HTLibConfig_apply(HTLibConfig* config);
// Hands the configuration's worker-thread count and its first-load mark to
// the record.
CORV_API void HTLibConfig_set(HTLibConfig* config, int maxActiveThreads, int firstLoad);

// Helpers for the list fields: a heap copy of text joins a char* list
// (made on first use); a pair of copies joins an HTLibPair* list.
CORV_API void HTLibConfig_addText(HTList** list, const char* text);
CORV_API void HTLibConfig_addPair(HTList** list, const char* from, const char* to);

// The process's worker-pool size as the runtime knows it (MaxActiveThreads of
// the start-up configuration; 0 until it is set).
CORV_API void HTLib_setThreads(int threads);
CORV_API int HTLib_threads(void);

CORV_END_DECLS

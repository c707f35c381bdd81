// The caching stream "ProxyCache" and the relay "HTTP_Proxy": one
// implementation that relays the origin's response to the client with the
// HTTP/1.1 header clean-up and, for "ProxyCache", stores it in the cache
// file at the same time. Their put_headers makes the storage decision on
// the response head (cache_headers.cc), the expiry comes from
// cache_expiry.cc.
//
// The stored header block (HTCacheHeaderBlock), kept by the cache store
// beside the body and read back whole into 1024 bytes:
//   offset 0   3 digits  the status (200, 203, 301 or 410)
//   offset 3   CR LF
//   offset 5   4 chars   the length of the whole block, decimal
//   offset 9   CR LF
//   offset 11  the stored header lines, each ending in CR LF
//   then       CR LF (the empty line)
// The length is 11 + lines + 2, from 13 to 1024.
#pragma once
#include <stdint.h>

#include "corvlib/stream.h"

struct LTHD;
struct HTList;
struct HTRqstObj;
struct HTCFileDesc;
struct HTConfigData;

// States of a caching stream (names as the traces give them).
enum HTCacheStreamState {
  CW_STATUS_LINE = 0,
  CW_HEADERS = 1,
  CW_SKIP = 2,
  CW_COPY_BODY = 3,  // the body is copied into the file and passed on
  CW_UPDATED = 4,    // a 304 refreshed the stored copy; no body follows
  CW_JUNK = 5,       // pass everything on, store nothing
  CW_JUNK_PENDING = 6,
};

// The size of a stored header block at most, and of its fixed prefix.
#define HT_CACHE_BLOCK_MAX 1024
#define HT_CACHE_BLOCK_PREFIX 11

struct HTCacheStream {
  HTRespStream base;
  int64_t revalidationDate;  // the If-Modified-Since sent when revalidating, else 0
  const char* url;           // HTReqTranslated (or the argument for an array owner)
  HTRqstObj* request;
  HTCFileDesc* file;  // NULL when none or given up
  int found;
  int variant;
  int created;  // the file was created by this request
  int status;   // the origin's status
  uint64_t bodyBytes;
  int state;  // HTCacheStreamState
  int64_t responseTime;
  int64_t expires;
  int64_t lastModified;
  int64_t requestTime;
  int apparentAge;
  int correctedReceivedAge;
  int age;
  int responseDelay;
  int ageValue;
  int64_t dateValue;
  int maxAgeValue;
  int sMaxAgeValue;
  LTHD* l;
  char* savedVia;
  int ageSeen;
  int setCookieSeen;
  int expiresSeen;
  int contentLengthSeen;
  int maxAgeGiven;
  int sMaxAgeGiven;
  int cacheControlSeen;
  int clientConditional;  // HTTP_Proxy: the client's request was conditional
  const char* originVersion;
  int publicOnly;
  int serveFromCache;     // a 304 revalidated the copy: free serves it
  unsigned headerLength;  // running length of the stored block (prefix and lines)
  int freeCount;
  int originMisbehaved;  // 304 or 412 to an unconditional request
  int admission;         // the admission precheck verdict (1 for HTTP_Proxy)
  uint64_t contentLength;
  const char* externalManager;
  int managerTimeout;
  int managerTimeoutGiven;
  int deleteAfterUpdate;
  int cookieAllowed;  // every Set-Cookie names a cookie of CacheIgnoreCookieName
  // The copy is published by content distribution (CDFEnabled with CDF
  // support on, and the response announced its pair): its attributes leave
  // the load delay to the store, so a subscriber's lookup skips its expiry
  // check.
  int published;
  // The (CDN, file) pair the response announced, or NULL (request pool).
  const char* announcedCdn;
  const char* announcedFile;
  // The header block a 304 merge built, kept in memory when it could not be
  // stored: the copy is then served with it and dropped afterwards.
  char* mergedBlock;
  int mergedLength;
  int mergedClFlag;
};

HTRespStream* ProxyCache_new(HTRespStream* target, HTCFileDesc* file, int found, int variant, int created,
                             const char* url, HTRqstObj* request, int64_t revalidationDate, int publicOnly, LTHD* lthd);
HTRespStream* HTTP_Proxy_new(HTRespStream* target, const char* url, HTRqstObj* request, int publicOnly, LTHD* lthd);

// 1 when the client's own request carries a condition (If-Match,
// If-None-Match, If-Unmodified-Since or If-Modified-Since).
int HTCache_clientConditional(LTHD* lthd);

// The put_headers of both classes (the storage decision): 3 when the head
// is not passed on, 2 for a 100 head, else the target's result.
int cache_put_headers(HTRespStream* stream, HTRespHead* head);

// Reads the stored header block of a file (of its open variant when variant
// is non-zero) into buffer (a 1024-byte buffer of the request pool when
// NULL): the block length; -2 when the store failed, -1 when the block is
// invalid. *lines, when given, gets a new list of pool copies of the stored
// lines (CR LF included); *clFlag the store's content-length flag.
int HTCache_readHeaderBlock(HTCFileDesc* file, int variant, char* buffer, int* clFlag, HTList** lines, LTHD* lthd);
// 1 when a header block (length and the four markers) is valid.
int HTCache_blockValid(const char* block, int length);

// The copy is complete: attributes and close (state 3), or abandoned.
void HTCache_finishCreated(HTCacheStream* stream, int64_t responseTime);
// The attributes a stored response sets: expires, last modified, max
// unused, sent time and load delay; a published copy's load delay is left
// to the store's close, since a load delay set by the caller makes the
// store check a subscriber's copy for expiry again.
unsigned HTCache_storeAttrMask(const HTCacheStream* stream);
// Gives the file up: abandoned when created here, else deleted (unless a
// reader waited for it) and closed.
void HTCache_cancelFile(HTCacheStream* stream);
// Gives the file up at once (delete and close a copy this request did not
// create, abandon a created one).
void HTCache_dropFile(HTCacheStream* stream);
// The name of a state.
const char* HTCache_stateName(int state);
// The value of a header line after its colon and blanks, without the line
// end and trailing blanks (a pool copy).
char* HTCache_lineValue(const char* line, LTHD* lthd);
// 1 when an AggressiveCaching template matches the request's URL.
int HTCache_aggressiveMatch(const HTConfigData* configuration, LTHD* lthd);
// The decimal number after the '=' of a Cache-Control directive (0 without one).
int HTCache_directiveNumber(const char* directive);
// 1 when the response gave a max-age or an s-maxage directive, which an
// Expires yields to.
int HTCache_ageDirectiveGiven(const HTCacheStream* stream);
// 1 for a Vary line (name, colon, value and CR LF) that makes variants:
// every Vary line but "Vary: negotiate", whose meaning is this server's own.
int HTCache_varyMakesVariants(const char* line);
// 1 for a Vary line whose value starts with "*" or has "*" among its members.
int HTCache_varyHasStar(const char* line);

// Age and expiry of the copy (cache_expiry.cc): the age by RFC 2616
// section 13.2.3, and the expiry time; HTCacheExpiry is 1 when the copy is
// worth storing, 0 when it would expire within CacheTimeMargin.
void HTCacheAge(HTCacheStream* stream, int trace);
int HTCacheExpiry(HTCacheStream* stream);

// The next warning of a Warning value as a whole line ("Warning: ", the
// code, the agent, the quoted text and the quoted date, CR LF), or NULL at
// the end; *warnDate gets the warn-date (0 none), *codeClass the first digit
// of a three-digit code (0 otherwise).
char* HTWarning_parse(char** cursor, int64_t* warnDate, int* codeClass, LTHD* lthd);

// The identity number "ProxyCache" writes for HTMSG_IDENTIFY.
#define HT_IDENT_PROXY_CACHE 3

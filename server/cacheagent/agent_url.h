// The cache agent's URLs: the URL record and its parser (a link joined with
// the URL of the page it was found in), the refresh modes, the visited-URL
// table of the current run, the host hit table, and the admission test of
// URLs found in pages and redirections.
#pragma once
#include <mutex>
#include <string>
#include <unordered_map>

struct HTHashTable;

// Whose pages are parsed for links, and whether the hits file is read.
enum class CARefreshMode : int {
  NEVER = 0,
  ALWAYS = 1,
  ADMIN_ONLY = 2,
  TOPN_ONLY = 3,
};

// Where a URL came from.
#define CA_ORIGIN_ADMIN 0  // a loadurl line
#define CA_ORIGIN_TOPN 1   // the top N of the hits file

// The mode a word names, the word lower-cased in place: "never", "no" and
// "off" NEVER; "always", "yes" and "on" ALWAYS; "admin" ADMIN_ONLY; "topn"
// TOPN_ONLY; another switch word of the configuration files (HTValue_onOff:
// "true", "enable", ...) ALWAYS when it is on; anything else NEVER.
CARefreshMode parseRefreshMode(char* text);
const char* refreshModeName(CARefreshMode mode);
// 1 when pages of URLs of this origin may be delved into.
int refreshModeAllows(CARefreshMode mode, int origin);

class CAURL {
 public:
  // A URL of its own: origin administrator, depth 0, one hit.
  explicit CAURL(const char* text);
  // A link found in the page of base: origin and depth are the base's.
  CAURL(const char* text, const CAURL& base);
  CAURL(const CAURL&) = delete;
  CAURL& operator=(const CAURL&) = delete;

  // Fills scheme, host and path from the text joined with the base text
  // ("" for none).
  void parseMe(const char* text, const char* baseText);
  // "scheme://host/path" when scheme and host are both known, else the
  // path alone; valid until the next text() or pathText() of this URL.
  const char* text() const;
  const char* pathText() const;
  // 1 when the URL, found in the page of base, may be queued.
  int isWanted(const CAURL& base) const;

  std::string scheme;  // "" when unknown
  std::string host;    // with its port unless it is the scheme's default; "" when unknown
  std::string path;    // begins with "/", simplified
  int origin = CA_ORIGIN_ADMIN;
  int depth = 0;
  int hits = 1;

 private:
  mutable std::string textBuffer;
};

// The visited table: the text of every URL queued in the current run. Made
// before the configuration is read, emptied after every run, destroyed
// after the last one. Safe for concurrent use.
void CAVisited_create(void);
HTHashTable* CAVisited_table(void);
int CAVisited_has(const char* text);
// Adds a copy of the text; 1 when this call added it, 0 when it was there.
int CAVisited_insert(const char* text);
// Empties the table (its copies freed); CAVisited_destroy frees it too.
void CAVisited_flush(void);
void CAVisited_destroy(void);

// Hits per host: URLs queued for a host, the hits-file hits of its URLs
// included. The admission test compares them with the host's maxhosturls
// limit. Every run starts from 0 (CAHostTable::reset).
class CAHostTable {
 public:
  void addHits(const std::string& host, int n);
  int hitsFor(const std::string& host);
  void reset();

 private:
  std::mutex lock_;
  std::unordered_map<std::string, int> hits_;
};
CAHostTable& CAHosts(void);

// Whether found URLs may be queued now: the queue holds maxQueueDepth URLs
// (CA_QUEUE_FULL), or maxUrls were queued in all (CA_QUEUE_MAX_URLS).
enum CAQueueRefusal { CA_QUEUE_TAKES = 0, CA_QUEUE_FULL = 1, CA_QUEUE_MAX_URLS = 2 };
CAQueueRefusal CAURL_queueRefusal(void);

// Queues a URL found in a page or a redirection that the admission test
// accepted: one hit for its host, its text into the visited table, the URL
// into the shared queue (which takes it). A URL that another worker queued
// in the meantime is dropped (destroyed).
void CAURL_queueFound(CAURL* url);
// Queues a URL of the configuration or the hits file: `hits` hits for its
// host and its text into the visited table (unless there already); the
// queue takes the URL.
class CAQueue;
void CAURL_queueLoaded(CAQueue* queue, CAURL* url, int hits);

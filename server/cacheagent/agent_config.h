// The cache agent's settings: one process-wide CAConfig read from the proxy
// server's own configuration files (and the files they name), the first
// load that also fills the work queue from loadurl lines and the hits file,
// the reload before every later run, the filters of the admission test,
// and the time specifiers of maxruntime.
//
// The object is made before main runs and published at exit: its close
// (or its destruction) gives the summary page its final name.
#pragma once
#include <stdio.h>

#include <string>
#include <vector>

#include "server/cacheagent/agent_url.h"

struct HTTemplate;
class CAQueue;
class CAURL;

// Limits of the agent.
#define CA_MAX_CLIENTS 100
#define CA_UNLIMITED 2147483647
#define CA_LOCALE_NAME_LEN 132

// One maxhosturls entry: hosts matching the pattern (NULL: every host) get
// at most `limit` requests.
struct CAHostLimit {
  HTTemplate* pattern;
  int limit;
};

// The settings with their defaults.
struct CASettings {
  int repeat = 1;             // runs; below 1 for ever
  int requestsPerSecond = 0;  // 0: no limit
  int maxConnections = 0;     // 0: no limit
  std::string httpVersion = "HTTP/1.0";
  FILE* traceFile = nullptr;    // none: no tracing
  FILE* summaryFile = nullptr;  // the ".tmp" summary being written
  FILE* hitsFile = nullptr;     // the hits file while it is read
  FILE* errorLog = nullptr;
  int topN = 0;
  std::vector<HTTemplate*> ignorePatterns;
  std::vector<HTTemplate*> onlyPatterns;
  std::vector<CAHostLimit> hostLimits;
  bool debugGetUrl = false;
  bool debugParseUrl = false;
  bool loadInlineImages = true;
  CARefreshMode delveInto = CARefreshMode::ALWAYS;
  int delveDepth = 0;
  bool delveAcrossHosts = false;
  int numClients = 4;
  int delayMs = 0;
  int maxQueueDepth = CA_UNLIMITED;
  int maxUrls = CA_UNLIMITED;
  int maxRunTime = 0;  // seconds; 0 until the work is done
  int queuedAtLoad = 0;
  int pagesWritten = 0;  // summary pages in the ".tmp" file
  int adminUrls = 0;
  std::string mirrorRoot;  // ends in "/"; "" none
  bool mirrorOn = false;
  bool stressMode = false;
  bool transparentProxy = false;
  bool allQueries = false;
  std::vector<HTTemplate*> queryPatterns;
  bool connectToHost = false;
  std::vector<std::string> configFiles;
  std::string proxyName;  // "host[:port]"; "" none
  std::string errorLogPath;
  CARefreshMode cachingMode = CARefreshMode::NEVER;
  std::string hostName;  // the local host's name until hostname sets it
  int port = 80;
  int persistTimeout = 240;  // seconds
  int readTimeout = 4;       // seconds

  // Beside the object.
  std::string hitsPath;       // "" none
  std::string summaryPath;    // ends in ".tmp" while the summary is open
  std::string servicePrefix;  // "" none
  std::string serverRoot;     // the directory of the last serverroot line
  char localeName[CA_LOCALE_NAME_LEN] = "en_US";
};

class CAConfig : public CASettings {
 public:
  CAConfig();
  ~CAConfig();
  CAConfig(const CAConfig&) = delete;
  CAConfig& operator=(const CAConfig&) = delete;

  // Every field back to its default and the files closed, the summary's
  // ".tmp" file removed unpublished (the unit tests read several
  // configurations in one process).
  void reset();
  // Publishes the summary page under its final name and closes the files;
  // the destructor does it when main has not.
  void close();

  // Adds a configuration file: the name given (-r), or the default
  // <etc>/<locale>/qelproxy.conf for NULL; a name already listed is not
  // added again.
  void DetermineFilename(const char* name);
  // The first load; 1 on success, 0 when the agent cannot run.
  int load(CAQueue* queue, const char* name);
  // Reads one configuration file; 0 when it cannot be opened.
  int loadConfig(CAQueue* queue, const char* path);
  // Refills the queue for the next run: loadurl lines and the hits file.
  void reload(CAQueue* queue);

  int isIgnored(const CAURL& url) const;
  int failsOnly(const CAURL& url) const;
  int hasQuery(const CAURL& url) const;
  int mayCacheQuery(const CAURL& url) const;
  int hostLimit(const std::string& host) const;
  // "geturl" or "parseurl" (exact text); any other word changes nothing.
  void setDebug(const char* word);

  // Sets the trace file (NULL none); the previous one is closed unless it
  // is standard error.
  void setTraceFile(FILE* file);

  // Steps of the directive reader: one loadurl value (the first load takes
  // a value beginning with "/" as written, later ones put "http://" in front
  // of anything without "://"), and the summary file of a serverroot line
  // (the placeholder page under the final name, the ".tmp" file opened; a
  // summary opened before is removed unpublished).
  void loadUrl(CAQueue* queue, const char* value, bool firstLoad);
  void prepareSummary();

  struct Reader;

 private:
  void readLines(FILE* file, CAQueue* queue, const char* path, bool urlsOnly);
  void discardSummary();
  void readHits(CAQueue* queue);
  void freeData();
};

// The process-wide settings.
CAConfig& caConfig(void);

// A time specifier ("90", "1:30", "2 hours", "1 day, 12 hours"): 1 with the
// seconds in *seconds when valid, else 0. The text is lower-cased and its
// trailing blanks cut in place.
int parseTimeSpec(char* text, int unit, int* seconds);

// One line of the hits file: "<hits> <fraction> <URL>", three words of at
// most 15, 19 and 1023 characters. 1 with the words when the line has that
// form, else 0. Comment lines ("#", or empty) are the caller's to skip.
struct CAHitsLine {
  std::string count;
  std::string fraction;
  std::string url;
};
int CAHits_parseLine(const char* line, CAHitsLine* out);

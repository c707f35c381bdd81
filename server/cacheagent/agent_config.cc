// The cache agent's configuration: the directive reader, the first load
// and the reloads, the admission filters, time specifiers and the hits file.
#include "server/cacheagent/agent_config.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "corvlib/htfields.h"
#include "corvlib/htstring.h"
#include "corvlib/socket.h"
#include "corvlib/template.h"
#include "corvlib/value.h"
#include "server/cacheagent/agent_log.h"
#include "server/cacheagent/work_queue.h"
#include "server/runtime/config_paths.h"
#include "server/runtime/locale_info.h"
#include "server/runtime/nls_format.h"
#include "server/utils/host_services.h"
#include "server/utils/time_parsers.h"

namespace {

// The destructor of this static object runs close after main has returned, so the trace and error
// log functions that close calls have to work that late too.
CAConfig g_config;

// ASCII lower case in place (values of the configuration; directive names
// go through HTStr_lower, which also drops "-" and "_").
char* lowerCase(char* text) {
  // A null text passes through untouched, and the cast keeps bytes above 127 inside the range
  // tolower accepts.
  for (char* p = text; p && *p; ++p) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
  return text;
}

// Control characters count as blanks, so a line's own newline is trimmed like a space. The
// terminator does not, which is what stops the scanning loops at the end of the text.
bool isBlank(char c) { return static_cast<unsigned char>(c) <= ' ' && c != '\0'; }

// Clearing the list after the frees lets close run again, from main and then from the destructor,
// without freeing a pattern twice.
void freePatterns(std::vector<HTTemplate*>& patterns) {
  for (HTTemplate* t : patterns) HTTemplate_free(t);
  patterns.clear();
}

// The first pattern of the list that matches the text, or NULL.
const HTTemplate* firstMatch(const std::vector<HTTemplate*>& patterns, const std::string& text, int mode) {
  for (const HTTemplate* t : patterns) {
    if (HTTemplate_match(t, nullptr, text.c_str(), mode, nullptr)) return t;
  }
  return nullptr;
}

// A path of the configuration below the server root, as the engine takes
// its log files: an absolute path as it is, a relative one below the server
// root read so far (or from the current directory while there is none).
std::string belowServerRoot(const std::string& root, const char* path) {
  // With the root "/opt/srv/", "logs/err" becomes "/opt/srv/logs/err" with a single slash at the
  // joint. A null path gives an empty string.
  if (!path || path[0] == '/' || root.empty()) return path ? path : "";
  std::string base = root;
  if (base.back() == '/') base.pop_back();
  return base + "/" + path;
}

// The local test of the proxy's host against this host's name, traced.
bool proxyIsLocal(const std::string& proxyName) {
  // The port plays no part in the comparison: "web1:8080" is compared as "web1". Without a colon,
  // find returns npos and substr keeps the whole name.
  const std::string proxy = proxyName.substr(0, proxyName.find(':'));
  const std::string local = HTHostName() ? HTHostName() : "";
  bool same = proxy == local;
  // A proxy name without a dot is held against the start of the local name, so "web1" agrees with
  // "web1.example.com". The next branch does the same the other way round, and two different
  // dotted names never match.
  if (!same && proxy.find('.') == std::string::npos) {
    same = local.compare(0, proxy.size(), proxy) == 0;
    if (!same) {
      CATrace("Mismatch.... on hostname vs proxyname (%s, %s, %u chars) --> nothing from the top N.\n", local.c_str(),
              proxy.c_str(), static_cast<unsigned>(proxy.size()));
    }
  } else if (!same && local.find('.') == std::string::npos) {
    same = proxy.compare(0, local.size(), local) == 0;
    if (!same) {
      CATrace("Mismatch.... on hostname vs proxyname (%s, %s, %u chars) --> nothing from the top N.\n", local.c_str(),
              proxy.c_str(), static_cast<unsigned>(local.size()));
    }
  } else if (!same) {
    CATrace("Mismatch.... on hostname vs proxyname (%s, %s) --> nothing from the top N.\n", local.c_str(),
            proxy.c_str());
  }
  if (same) CATrace("Hosts....... match (%s, %s) --> use top N.\n", local.c_str(), proxy.c_str());
  return same;
}

}  // namespace

CAConfig& caConfig(void) { return g_config; }

// ---- One directive line ----

struct CAConfig::Reader {
  CAConfig& c;
  CAQueue* queue;
  const char* file;  // the file being read
  // The words point into the line buffer of readLines, which lives for one line only, so a handler
  // has to copy what it keeps. words[0] is the directive name, the arguments start at words[1].
  char** words;
  int count;
  // Needed for values of several words: for "maxruntime 2 hours" this is "2 hours", while value()
  // is just "2".
  const char* rest;  // the line after the directive name and its blanks

  const char* value() const { return count > 1 ? words[1] : ""; }
  // atoi gives 0 for text that is not a number, so handlers that treat 0 as "no limit" do the same
  // for such text.
  int number() const { return atoi(value()); }
  bool on() const { return HTValue_onOff(value()) == 1; }
};

namespace {

using Reader = CAConfig::Reader;

// A directive: its handler, or a whole number for a field with the line
// that traces it.
struct Directive {
  const char* name;
  // When a handler is set, readLines calls it and ignores the other two members; without one, both
  // number and trace must be set, because readLines uses them unchecked.
  void (*handle)(Reader& r) = nullptr;
  int CASettings::*number = nullptr;
  const char* trace = nullptr;
};

void catracelog(Reader& r) {
  // The new file is opened before the old one is given up, so a path that cannot be opened leaves
  // the current tracing as it was.
  FILE* f = fopen(r.value(), "w");
  if (!f) return;
  r.c.setTraceFile(f);
  CATrace("Trace file.. opened.\n");
}

void errorlog(Reader& r) {
  // A relative path is resolved against the root known at this moment, so a serverroot line
  // further down does not change it.
  r.c.errorLogPath = belowServerRoot(r.c.serverRoot, r.value());
  const size_t slash = r.c.errorLogPath.rfind('/');
  if (slash == std::string::npos) {
    CATrace("Could not determine the directory for the error log.\n");
    return;
  }
  // Only the directory of the configured log is used: "/var/log/errors" makes the agent write
  // "/var/log/cacheAgent-errors".
  const std::string path = r.c.errorLogPath.substr(0, slash + 1) + "cacheAgent-errors";
  FILE* f = fopen(path.c_str(), "w");
  if (!f) {
    CATrace("CacheErrorLog.... \"%s\" could not be opened.\n", path.c_str());
    return;
  }
  // The previous log is closed only once its successor is open, so a failed open above keeps the
  // old log in use.
  if (r.c.errorLog) fclose(r.c.errorLog);
  r.c.errorLog = f;
  CAErrorLog_setFile(f);
  CATrace("CacheErrorLog... \"%s\" opened.\n", path.c_str());
}

void caching(Reader& r) {
  std::string word = r.value();
  r.c.cachingMode = parseRefreshMode(word.data());
  CATrace("Caching..... is %sspecified.\n", r.c.cachingMode == CARefreshMode::NEVER ? "NOT " : "");
}

void cachequeries(Reader& r) {
  // Once all queries are allowed, no later line narrows that again.
  if (r.c.allQueries) return;
  std::string word = r.value();
  lowerCase(word.data());
  if (HTValue_onOff(word.c_str()) != 1 && word != "public") {
    CATrace("Cache Agent ignoring CacheQueries directive with %s.\n", word.c_str());
    return;
  }
  if (r.count <= 2) {
    r.c.allQueries = true;
    CATrace("Will cache all queries.\n");
    return;
  }
  for (int i = 2; i < r.count; ++i) {
    if (strcmp(r.words[i], "*") == 0) {
      r.c.allQueries = true;
      CATrace("Will cache all queries.\n");
    } else {
      r.c.queryPatterns.push_back(HTTemplate_compile(r.words[i]));
      CATrace("Will cache queries for URLs matching \"%s\".\n", r.words[i]);
    }
  }
}

// Passing true marks the first load, in which a value beginning with "/" is queued without a
// scheme. The reload goes through readLines directly and passes false.
void loadurl(Reader& r) { r.c.loadUrl(r.queue, r.value(), true); }

void ignoreurl(Reader& r) {
  r.c.ignorePatterns.push_back(HTTemplate_compile(r.value()));
  CATrace("Ignoring.... URLs matching \"%s\".\n", r.value());
}

void onlyurl(Reader& r) {
  r.c.onlyPatterns.push_back(HTTemplate_compile(r.value()));
  CATrace("Only........ requesting URLs matching \"%s\".\n", r.value());
}

void loadinlineimages(Reader& r) {
  r.c.loadInlineImages = r.on();
  CATrace("Inline...... images will %sbe loaded.\n", r.c.loadInlineImages ? "" : "NOT ");
}

void delveinto(Reader& r) {
  std::string word = r.value();
  r.c.delveInto = parseRefreshMode(word.data());
  CATrace("Delving..... into linked documents %s.\n", refreshModeName(r.c.delveInto));
}

// PersistTimeout and ReadTimeout: a time span as the engine reads it (a bare
// number is seconds, "5 minutes" is 300); a value it refuses changes nothing.
bool timeSpan(Reader& r, int* field, const char* name) {
  // The parser gets a writable copy, so r.rest stays as written for the trace of a refused value.
  std::string text = r.rest;
  int seconds = 0;
  if (!parse_time_spec(text.data(), 1, &seconds) || seconds < 0) {
    CATrace("LoadConfig.. invalid %s: %s.\n", name, r.rest);
    return false;
  }
  *field = seconds;
  return true;
}

void persisttimeout(Reader& r) {
  if (timeSpan(r, &r.c.persistTimeout, "persisttimeout")) CATrace("PersistTimeout... is %d.\n", r.c.persistTimeout);
}

void readtimeout(Reader& r) {
  if (timeSpan(r, &r.c.readTimeout, "readtimeout")) CATrace("ReadTimeout... is %d.\n", r.c.readTimeout);
}

void delveacrosshosts(Reader& r) {
  r.c.delveAcrossHosts = r.on();
  CATrace("Delving..... will %scross hosts.\n", r.c.delveAcrossHosts ? "" : "NOT ");
}

void numclients(Reader& r) {
  int n = r.number();
  // The count ends up between 0 and CA_MAX_CLIENTS: 250 becomes 100 and -3 becomes 0. The trace
  // text spells the limit out, so it has to change together with the constant.
  if (n > CA_MAX_CLIENTS) {
    CATrace("Clients..... got %d, downgrading to 100.\n", n);
    CAErrorLog_write(HT_MSG_AGENT_TOO_MANY_CLIENTS);
    n = CA_MAX_CLIENTS;
  }
  r.c.numClients = n < 0 ? 0 : n;
  CATrace("Clients..... %d.\n", r.c.numClients);
}

void delay(Reader& r) {
  // The test for "on" must come first, since HTValue_flag is asked next and its words give no
  // delay at all. What neither accepts is taken as milliseconds, so "delay 500" waits 500 ms.
  if (r.on()) {
    r.c.delayMs = 10000;
  } else if (HTValue_flag(r.value(), nullptr)) {
    r.c.delayMs = 0;
  } else {
    r.c.delayMs = r.number();
  }
  CATrace("Delay....... %dms between requests.\n", r.c.delayMs);
}

void updateproxy(Reader& r) {
  r.c.proxyName = r.value();
  CATrace("Proxy....... being updated is \"%s\".\n", r.c.proxyName.c_str());
}

void maxqueuedepth(Reader& r) {
  // Zero stands for no limit and is stored as the largest int, so that the field can be compared
  // like any other maximum.
  r.c.maxQueueDepth = r.number() == 0 ? CA_UNLIMITED : r.number();
  CATrace("Queue....... max depth is %d.\n", r.c.maxQueueDepth);
}

void maxurls(Reader& r) {
  r.c.maxUrls = r.number() == 0 ? CA_UNLIMITED : r.number();
  CATrace("Max URLs.... %d.\n", r.c.maxUrls);
}

void maxruntime(Reader& r) {
  std::string text = r.rest;
  int seconds = 0;
  // This uses the agent's own parser below, not parse_time_spec, so clock forms work: "1:30" is
  // 5400 seconds. A refused value leaves the earlier setting alone.
  if (!parseTimeSpec(text.data(), 1, &seconds)) {
    CATrace("LoadConfig.. invalid maxruntime: %s.\n", r.rest);
    return;
  }
  r.c.maxRunTime = seconds;
  CATrace("LoadConfig.. got maxruntime of %d\n", seconds);
  if (seconds == 0) CATrace("LoadConfig.. got maxruntime of zero, we'll run as long as it takes\n");
}

void maxhosturls(Reader& r) {
  const int n = r.number();
  // The number comes first and the host patterns follow. Without patterns the entry gets a null
  // pattern, which hostLimit takes as matching every host; since the first match wins there, such
  // a line belongs after the specific ones.
  if (r.count <= 2) {
    r.c.hostLimits.push_back(CAHostLimit{nullptr, n});
    CATrace("LoadConfig.. we will make no more than %d requests to all other hosts.\n", n);
    return;
  }
  // Each pattern becomes an entry of its own with the same number, so the limit applies to each
  // match separately in hostLimit, and each entry owns its template until freeData.
  for (int i = 2; i < r.count; ++i) {
    r.c.hostLimits.push_back(CAHostLimit{HTTemplate_compile(r.words[i]), n});
    CATrace("LoadConfig.. we will make no more than %d requests to hosts matching \"%s\".\n", n, r.words[i]);
  }
}

void slr(Reader& r) {
  std::string root = r.value();
  HTStr_replaceChar(root.data(), '\\', '/');
  // File names can be appended directly because the root always ends in one slash: "c:\mirror" is
  // stored as "c:/mirror/".
  if (root.empty() || root.back() != '/') root += '/';
  r.c.mirrorRoot = root;
  CATrace("SLR......... \"%s\".\n", root.c_str());
}

void slf(Reader& r) {
  std::string word = r.value();
  // The line can only switch the mirror on; any other word leaves the setting as it is.
  if (strcmp(lowerCase(word.data()), "on") == 0) r.c.mirrorOn = true;
}

void stressmode(Reader& r) { r.c.stressMode = r.on(); }

void transparentproxy(Reader& r) {
  // The comparison is exact, so only the lower-case word "on" has an effect.
  if (strcmp(r.value(), "on") == 0) r.c.transparentProxy = true;
}

void connecttohost(Reader& r) {
  if (strcmp(r.value(), "on") == 0) r.c.connectToHost = true;
}

void configfile(Reader& r) {
  const std::string root = r.c.serverRoot;
  // The include is resolved with both the server root read so far and the file that names it. The
  // result goes to the end of the list, so load reads it after the files already waiting rather
  // than at this point.
  std::string path = HTConfigPath_include(r.value(), root.empty() ? nullptr : root.c_str(), r.file, nullptr);
  r.c.configFiles.push_back(path);
  CATrace("Added....... config file \"%s\".\n", path.c_str());
}

void hostname(Reader& r) {
  r.c.hostName = r.value();
  // The name is handed to the library as well as stored, since proxyIsLocal asks HTHostName and
  // not this object.
  HTHostName_set(r.value());
  CATrace("Hostname.... %s.\n", r.value());
}

void cacheagenthttpversion(Reader& r) {
  if (strcmp(r.value(), "1.0") != 0) {
    CATrace("httpVer..... HTTP/%s is not fully supported, using 1.0\n", r.value());
  }
  // The field is set to the same text whatever the line says; another version only adds a trace
  // line.
  r.c.httpVersion = "HTTP/1.0";
  CATrace("httpVer..... %s.\n", r.c.httpVersion.c_str());
}

void serverroot(Reader& r) {
  r.c.serverRoot = HTConfigPath_serverRoot(r.value(), r.file, nullptr);
  // The summary and hits paths are derived from the root at once, so this must follow the
  // assignment above.
  r.c.prepareSummary();
}

void service(Reader& r) {
  if (r.count < 3 || strcasecomp(r.words[2], "internal:cacheagentservice") != 0) return;
  std::string prefix = r.words[1];
  // The stored prefix stops before the first "*": "/agent*" gives "/agent". Without a "*", the
  // whole word is kept.
  r.c.servicePrefix = prefix.substr(0, prefix.find('*'));
}

// The directives the agent reads, by their lower-cased names.
const Directive kDirectives[] = {
    {.name = "catracelog", .handle = catracelog},
    {.name = "errorlog", .handle = errorlog},
    {.name = "caching", .handle = caching},
    {.name = "loadtopcached", .number = &CASettings::topN, .trace = "Will load top %d cached URLs.\n"},
    {.name = "cachequeries", .handle = cachequeries},
    {.name = "loadurl", .handle = loadurl},
    {.name = "ignoreurl", .handle = ignoreurl},
    {.name = "onlyurl", .handle = onlyurl},
    {.name = "loadinlineimages", .handle = loadinlineimages},
    {.name = "delveinto", .handle = delveinto},
    {.name = "delvedepth", .number = &CASettings::delveDepth, .trace = "Delving..... max depth is %d.\n"},
    {.name = "persisttimeout", .handle = persisttimeout},
    {.name = "readtimeout", .handle = readtimeout},
    {.name = "delveacrosshosts", .handle = delveacrosshosts},
    {.name = "numclients", .handle = numclients},
    {.name = "delay", .handle = delay},
    {.name = "delayperiod", .handle = delay},
    {.name = "updateproxy", .handle = updateproxy},
    {.name = "maxqueuedepth", .handle = maxqueuedepth},
    {.name = "maxurls", .handle = maxurls},
    {.name = "maxruntime", .handle = maxruntime},
    {.name = "maxhosturls", .handle = maxhosturls},
    {.name = "slr", .handle = slr},
    {.name = "slf", .handle = slf},
    {.name = "stressmode", .handle = stressmode},
    {.name = "transparentproxy", .handle = transparentproxy},
    {.name = "connecttohost", .handle = connecttohost},
    {.name = "configfile", .handle = configfile},
    {.name = "hostname", .handle = hostname},
    {.name = "port", .number = &CASettings::port, .trace = "Host port... %d.\n"},
    {.name = "cacheagentrepeat", .number = &CASettings::repeat, .trace = "repeat...... %d.\n"},
    {.name = "cacheagentrequestpersecond", .number = &CASettings::requestsPerSecond, .trace = "RPS......... %d.\n"},
    {.name = "cacheagentmaxconnection", .number = &CASettings::maxConnections, .trace = "maxConn..... %d.\n"},
    {.name = "cacheagenthttpversion", .handle = cacheagenthttpversion},
    {.name = "serverroot", .handle = serverroot},
    {.name = "service", .handle = service},
};

// The comparison is exact, so names in the table must be written the way HTStr_lower leaves them:
// lower case, without "-" or "_".
const Directive* findDirective(const char* name) {
  for (const Directive& d : kDirectives) {
    if (strcmp(d.name, name) == 0) return &d;
  }
  return nullptr;
}

// The line after its first word and the blanks behind it.
const char* restOf(const char* line) {
  // The result points into the caller's line. A line of one word yields the empty string at its
  // end, never NULL.
  const char* p = line;
  while (isBlank(*p)) ++p;
  while (*p && !isBlank(*p)) ++p;
  while (isBlank(*p)) ++p;
  return p;
}

}  // namespace

// ---- The object ----

CAConfig::CAConfig() {
  const char* local = HTHostName();
  hostName = local ? local : "";
}

CAConfig::~CAConfig() { close(); }

void CAConfig::freeData() {
  freePatterns(ignorePatterns);
  freePatterns(onlyPatterns);
  freePatterns(queryPatterns);
  // The host limits hold their templates inside a struct, so freePatterns cannot take this list.
  for (CAHostLimit& l : hostLimits) HTTemplate_free(l.pattern);
  hostLimits.clear();
}

void CAConfig::setTraceFile(FILE* file) {
  // Setting the same file again must not close it, and standard error is not the agent's to close.
  if (traceFile && traceFile != stderr && traceFile != file) fclose(traceFile);
  traceFile = file;
  CATrace_setFile(file);
}

void CAConfig::close() {
  // A summary without a page (the configuration did not load) leaves the
  // placeholder page in place.
  if (pagesWritten == 0) discardSummary();
  if (summaryFile) {
    // Closing first flushes the buffered text, so the page is complete before it takes its final
    // name.
    fclose(summaryFile);
    summaryFile = nullptr;
    const std::string final = summaryPath.substr(0, summaryPath.size() - 4);  // without ".tmp"
    // rename replaces a page of that name at once, so that the page never
    // goes missing in between.
    if (rename(summaryPath.c_str(), final.c_str()) == 0) {
      CATrace("%s successfully renamed to %s.\n", summaryPath.c_str(), final.c_str());
    } else {
      CATrace("Not able to rename %s to %s (rename errno=%d); no summary file.\n", summaryPath.c_str(), final.c_str(),
              errno);
    }
  }
  if (errorLog) {
    // The log writer lets go of the stream before it is closed, so that no message can reach a
    // closed file.
    CAErrorLog_setFile(nullptr);
    fclose(errorLog);
    errorLog = nullptr;
  }
  if (hitsFile) {
    fclose(hitsFile);
    hitsFile = nullptr;
  }
  // The trace goes last because the rename above still writes to it.
  setTraceFile(nullptr);
  freeData();
}

void CAConfig::reset() {
  // The summary has to go before close runs, or close would publish it when pages were written.
  discardSummary();
  close();
  // Only the base part is assigned, which resets every setting in one step. The lists and files
  // must already be released by close, since the assignment overwrites their pointers without
  // freeing anything.
  static_cast<CASettings&>(*this) = CASettings{};
  // The defaults leave hostName empty, so it is filled again as in the constructor.
  const char* local = HTHostName();
  hostName = local ? local : "";
}

void CAConfig::setDebug(const char* word) {
  if (!word) return;
  if (strcmp(word, "geturl") == 0) debugGetUrl = true;
  if (strcmp(word, "parseurl") == 0) debugParseUrl = true;
}

// ---- Files and lines ----

void CAConfig::DetermineFilename(const char* name) {
  std::string file;
  if (name) {
    file = name;
  } else {
    char buffer[256];
    // A result of 0 means no registered path, and the Windows directory is used instead.
    if (GetWinRegETCPath(buffer, sizeof buffer) == 0) GetWinDirectory(buffer, sizeof buffer);
    HTStr_replaceChar(buffer, '\\', '/');
    file = buffer;
    // The locale adds a directory level only when there is one: "C:\etc" with "en_US" gives
    // "C:/etc/en_US/qelproxy.conf", without it "C:/etc/qelproxy.conf".
    const char* locale = localeGetCurrent();
    if (locale && *locale) file += std::string("/") + locale;
    if (file.empty() || file.back() != '/') file += '/';
    file += "qelproxy.conf";
  }
  // A file listed twice would be read twice and would queue its loadurl lines twice.
  for (const std::string& known : configFiles) {
    if (known == file) return;
  }
  configFiles.push_back(file);
}

// Both passes over a file come through here: the first load applies every known directive, while a
// reload with urlsOnly takes just the loadurl lines and leaves all settings alone.
void CAConfig::readLines(FILE* file, CAQueue* queue, const char* path, bool urlsOnly) {
  bool skipping = false;
  char* raw = nullptr;
  size_t size = 0;
  while (getline(&raw, &size, file) >= 0) {
    std::string line = raw;
    HTStr_cleanLine(line.data());
    // The rest is copied before HTStr_words splits the line in place, because afterwards the text
    // behind the name would no longer be in one piece.
    std::string restText = restOf(line.c_str());
    while (!restText.empty() && isBlank(restText.back())) restText.pop_back();
    char* words[HT_WORDS_MAX + 1];
    const int count = HTStr_words(line.data(), words);
    if (count == 0) continue;
    // Inside a block everything is dropped until a line holding only "}". Blocks are not counted,
    // so the first such line ends the skipping.
    if (skipping) {
      if (count == 1 && strcmp(words[0], "}") == 0) skipping = false;
      continue;
    }
    // This comes before the single-word test so that a lone "{" opens a block as well.
    if (strcmp(words[count - 1], "{") == 0) {
      skipping = true;
      continue;
    }
    if (count == 1) {
      // A single "}" outside a block passes silently; any other lone word is reported, because
      // each directive needs a value.
      if (strcmp(words[0], "}") != 0) CATrace("Config...... insufficient parameters for directive %s\n", words[0]);
      continue;
    }
    HTStr_lower(words[0]);
    if (urlsOnly) {
      if (strcmp(words[0], "loadurl") == 0) loadUrl(queue, words[1], false);
      continue;
    }
    const Directive* d = findDirective(words[0]);
    // Unknown names are skipped without a trace, as these files also carry directives that are not
    // the agent's.
    if (!d) continue;
    Reader r{*this, queue, path, words, count, restText.c_str()};
    if (d->handle) {
      d->handle(r);
    } else {
      this->*d->number = r.number();
      CATrace(d->trace, this->*d->number);
    }
  }
  // getline reuses and enlarges one buffer for all the lines, so a single free at the end is
  // enough.
  free(raw);
}

int CAConfig::loadConfig(CAQueue* queue, const char* path) {
  FILE* f = fopen(path, "r");
  if (!f) {
    CATrace("Config...... file \"%s\" could not be opened.\n", path);
    CAErrorLog_write(HT_MSG_AGENT_CONFIG_OPEN_FAILED, path);
    return 0;
  }
  CATrace("Loading..... config file \"%s\".\n", path);
  readLines(f, queue, path, false);
  fclose(f);
  return 1;
}

void CAConfig::loadUrl(CAQueue* queue, const char* value, bool firstLoad) {
  std::string text = value;
  const bool absolute = text.find("://") != std::string::npos || (firstLoad && text[0] == '/');
  if (!absolute) text = "http://" + text;
  auto* url = new CAURL(text.c_str());
  // Query URLs are judged by the patterns known so far, so on the first load a cachequeries line
  // has to stand above the loadurl lines it should admit.
  if (hasQuery(*url) && !mayCacheQuery(*url)) {
    CATrace("Not loading... URL with ? \"%s\".\n", value);
    delete url;
    return;
  }
  url->origin = CA_ORIGIN_ADMIN;
  // The text is copied before the hand-over, since the URL may no longer be touched once the queue
  // owns it.
  const std::string queued = url->text();
  CAURL_queueLoaded(queue, url, 1);  // the queue owns it from here
  ++adminUrls;
  CATrace("Will load... URL \"%s\".\n", queued.c_str());
}

void CAConfig::discardSummary() {
  if (!summaryFile) return;
  fclose(summaryFile);
  summaryFile = nullptr;
  // The file is closed before its name is removed, which platforms that refuse to delete open
  // files require.
  remove(summaryPath.c_str());
}

void CAConfig::prepareSummary() {
  // A second serverroot line replaces the summary the first one opened.
  discardSummary();
  hitsPath = serverRoot + "/hitsfile.txt";
  // The page goes beside the server root, not below it: "/opt/qel/server" gives
  // "/opt/qel/server_root/pub/en_US/reports/cacheagent.html", while the hits file is
  // "/opt/qel/server/hitsfile.txt".
  const size_t slash = serverRoot.rfind('/');
  if (slash == std::string::npos) {
    summaryPath.clear();
    CATrace("Could not determine the location of the cache refresh summary.\n");
    return;
  }
  summaryPath = serverRoot.substr(0, slash + 1) + "server_root/pub/" + localeName + "/reports/cacheagent.html";
  // This page is what readers see until close renames the finished summary over it. If it cannot
  // be written, the summary itself is still tried.
  if (FILE* page = fopen(summaryPath.c_str(), "w")) {
    nlsFprintf(page, "<html>\n<head>\n   <title>%s</title>\n", CAMessage(HT_MSG_AGENT_SUMMARY_TITLE));
    nlsFprintf(page, "<meta name=\"GENERATOR\" content=\"Qel Talvex Quillon Server Larkspan\">\n</head>\n");
    nlsFprintf(page, "<body background=\"/kxicons/statusBG.jpg\">\n\n<center><h2>%s</h2></center>\n",
               CAMessage(HT_MSG_AGENT_SUMMARY_HEADING));
    nlsFprintf(page, "<p>Unable to show cache agent information because no data is available at this time.</p>");
    nlsFprintf(page, "\n</html>\n");
    fclose(page);
  }
  // close cuts exactly these four characters off to get the final name, so the suffix and that cut
  // must change together.
  summaryPath += ".tmp";
  summaryFile = fopen(summaryPath.c_str(), "w");
  if (summaryFile) {
    CATrace("ldAgtConfig. file \"%s\" was opened.\n", summaryPath.c_str());
  } else {
    CATrace("ldAgtConfig. filename \"%s\" can't be opened.\n", summaryPath.c_str());
  }
}

// ---- Loads ----

int CAHits_parseLine(const char* line, CAHitsLine* out) {
  if (!line || !out) return 0;
  const size_t limits[3] = {15, 19, 1023};
  std::string* words[3] = {&out->count, &out->fraction, &out->url};
  const char* p = line;
  for (int i = 0; i < 3; ++i) {
    while (isBlank(*p)) ++p;
    const char* start = p;
    while (*p && !isBlank(*p)) ++p;
    const size_t n = static_cast<size_t>(p - start);
    // A missing or overlong word rejects the line, but words found earlier have already been
    // stored, so the caller should use out only after a result of 1.
    if (n == 0 || n > limits[i]) return 0;
    words[i]->assign(start, n);
  }
  while (isBlank(*p)) ++p;
  return *p == '\0' ? 1 : 0;
}

void CAConfig::readHits(CAQueue* queue) {
  // load sets topN to 0 when the proxy is another host, which switches this off for the later
  // reloads too.
  if (topN <= 0) return;
  if (hitsPath.empty() || cachingMode != CARefreshMode::ALWAYS) {
    CATrace("Not......... loading files specified in hits file.\n");
    CAErrorLog_write(HT_MSG_AGENT_HITS_NOT_LOADED);
    return;
  }
  hitsFile = fopen(hitsPath.c_str(), "r");
  if (!hitsFile) {
    CATrace("ldAgtConfig. hits file \"%s\" not opened; errno was %d.\n", hitsPath.c_str(), errno);
    return;
  }
  CATrace("ldAgtConfig. hits file \"%s\" was opened.\n", hitsPath.c_str());
  char* line = nullptr;
  size_t size = 0;
  int counted = 0;
  // The count is tested before a line is read. Comments and bad lines do not use it up, but URLs
  // refused further down do: with a top 10 of which three are refused, seven are queued.
  while (counted < topN && getline(&line, &size, hitsFile) >= 0) {
    if (line[0] == '\n' || line[0] == '#') continue;
    CAHitsLine hit;
    if (!CAHits_parseLine(line, &hit)) {
      CATrace("HITSFILE.... Ignoring bad line. . .\n");
      continue;
    }
    ++counted;
    CATrace("Number of Hits %s for URL \"%s\".\n", hit.count.c_str(), hit.url.c_str());
    auto* url = new CAURL(hit.url.c_str());
    url->origin = CA_ORIGIN_TOPN;
    url->hits = atoi(hit.count.c_str());
    if (hasQuery(*url) && !mayCacheQuery(*url)) {
      CATrace("Not loading... URL with ? \"%s\".\n", hit.url.c_str());
      delete url;
      continue;
    }
    // URLs that match an ignore pattern or were already visited are dropped here; until the queue
    // takes over, each exit has to delete the URL itself.
    if (isIgnored(*url) || CAVisited_has(hit.url.c_str())) {
      delete url;
      continue;
    }
    // The hit count goes along to the queue, where a loadurl line passes 1.
    CAURL_queueLoaded(queue, url, url->hits);
  }
  free(line);
  fclose(hitsFile);
  hitsFile = nullptr;
}

int CAConfig::load(CAQueue* queue, const char* name) {
  DetermineFilename(name);
  // Files named by configfile lines join the list while it is walked.
  for (size_t i = 0; i < configFiles.size(); ++i) {
    // The name is copied because a configfile line may grow the vector during loadConfig and move
    // its strings, leaving a reference dangling.
    const std::string file = configFiles[i];
    // One file that cannot be opened, included ones too, fails the whole load, whereas reload just
    // passes over it.
    if (!loadConfig(queue, file.c_str())) return 0;
  }
  // This waits until all files are read, since updateproxy, hostname and port may stand in any of
  // them. Host "web1" with the default port gives "web1:80".
  if (proxyName.empty()) {
    if (hostName.empty()) {
      CATrace("Proxy....... not specified and not determined from daemon config.\n");
      CAErrorLog_write(HT_MSG_AGENT_NO_PROXY);
      return 0;
    }
    proxyName = hostName + ":" + std::to_string(port);
    CATrace("Proxy....... %s determined from daemon config file.\n", proxyName.c_str());
  }
  // The top N of this engine's hits file are for this engine only.
  if (!proxyIsLocal(proxyName)) topN = 0;
  readHits(queue);
  // Taken after the hits file, so the figure covers both sources of URLs.
  queuedAtLoad = queue->total();
  return 1;
}

void CAConfig::reload(CAQueue* queue) {
  for (size_t i = 0; i < configFiles.size(); ++i) {
    // The list does not grow here, because the urlsOnly pass ignores configfile lines; files found
    // by the first load are already in it.
    const std::string file = configFiles[i];
    FILE* f = fopen(file.c_str(), "r");
    if (!f) continue;
    CATrace("Loading..... URLs in config file \"%s\".\n", file.c_str());
    readLines(f, queue, file.c_str(), true);
    fclose(f);
  }
  readHits(queue);
  queuedAtLoad = queue->total();
}

// ---- Filters ----

int CAConfig::isIgnored(const CAURL& url) const {
  if (ignorePatterns.empty()) return 0;
  const std::string text = url.text();
  const HTTemplate* t = firstMatch(ignorePatterns, text, HT_MATCH_CASE);
  if (!t) return 0;
  // HTTemplate_text hands over a string that has to be released with free.
  char* pattern = HTTemplate_text(t);
  CATrace("Ignoring.... URL \"%s\" - matched pattern \"%s\".\n", text.c_str(), pattern);
  free(pattern);
  return 1;
}

int CAConfig::failsOnly(const CAURL& url) const {
  // No onlyurl lines means no restriction. As soon as there is one, a URL must match at least one
  // pattern, and 1 means it matched none.
  if (onlyPatterns.empty()) return 0;
  const std::string text = url.text();
  const HTTemplate* t = firstMatch(onlyPatterns, text, HT_MATCH_CASE);
  if (!t) return 1;
  char* pattern = HTTemplate_text(t);
  CATrace("Passing..... only-check for URL \"%s\" - matched pattern \"%s\".\n", text.c_str(), pattern);
  free(pattern);
  return 0;
}

int CAConfig::hasQuery(const CAURL& url) const { return strchr(url.text(), '?') ? 1 : 0; }

int CAConfig::mayCacheQuery(const CAURL& url) const {
  // This answers for any URL, with a query or not, so callers ask hasQuery first.
  if (allQueries) return 1;
  const std::string text = url.text();
  for (const HTTemplate* t : queryPatterns) {
    if (HTTemplate_matchUrl(t, nullptr, text.c_str(), nullptr)) return 1;
  }
  return 0;
}

int CAConfig::hostLimit(const std::string& host) const {
  // Entries are tried in the order of the configuration and the first match decides, even if a
  // later one is stricter. Host names are compared without regard to case; 0 comes back when no
  // entry applies.
  for (const CAHostLimit& l : hostLimits) {
    if (!l.pattern || HTTemplate_match(l.pattern, nullptr, host.c_str(), HT_MATCH_NOCASE, nullptr)) return l.limit;
  }
  return 0;
}

// ---- Time specifiers ----

int parseTimeSpec(char* text, int unit, int* seconds) {
  // The result is cleared first, so a refused text leaves 0 behind, not an older value.
  if (seconds) *seconds = 0;
  if (!text || !seconds) return 0;
  lowerCase(text);
  size_t n = strlen(text);
  while (n > 0 && isBlank(text[n - 1])) text[--n] = '\0';
  if (n == 0) return 0;
  // Names are matched by their beginning, so "min", "mins" and "minutes" are the same unit. A
  // month counts as 30 days, a year as 365 and "forever" as 3650.
  static const struct {
    const char* name;
    int64_t seconds;
  } kUnits[] = {{"sec", 1},       {"min", 60},        {"hour", 3600},     {"day", 86400},
                {"week", 604800}, {"month", 2592000}, {"year", 31536000}, {"forever", 315360000}};
  // Clock fields count from the hours down, so "1:30" is 3600 + 1800 = 5400 seconds, not a minute
  // and a half.
  static const int64_t kClock[] = {3600, 60, 1};
  int64_t total = 0;
  int clockFields = 0;
  bool first = true;
  const char* p = text;
  const char* original = text;
  while (*p) {
    while (isBlank(*p)) ++p;
    int64_t value = 0;
    while (isdigit(static_cast<unsigned char>(*p))) {
      value = value * 10 + (*p++ - '0');
      // Checking after each digit keeps the value small enough that its product with the largest
      // unit still fits in 64 bits.
      if (value > INT_MAX) return 0;
    }
    while (isBlank(*p)) ++p;
    // A number standing alone is scaled by the caller's unit: "90" with unit 1 is 90 seconds. The
    // first flag keeps the last field of "1:30" out of this branch.
    if (!*p && first) {
      total = value * unit;
      if (total > INT_MAX || total < 0) return 0;
      *seconds = static_cast<int>(total);
      return 1;
    }
    first = false;
    bool matched = false;
    for (const auto& u : kUnits) {
      const size_t length = strlen(u.name);
      if (strncmp(p, u.name, length) == 0) {
        // Parts add up: "1 day, 12 hours" is 86400 + 43200 = 129600. A unit without digits has the
        // value 0, so "forever" alone yields 0, which maxruntime takes as no limit.
        total += value * u.seconds;
        p += length;
        while ((*p >= 'a' && *p <= 'z') || *p == ',') ++p;
        matched = true;
        break;
      }
    }
    if (!matched) {
      // A clock field ends at a colon or at the end of the text; any other character makes the
      // whole specifier invalid.
      if (*p == ':') {
        ++p;
      } else if (*p) {
        CATrace("ERROR....... Invalid time specifier: %s\n", original);
        return 0;
      }
      if (clockFields >= 3) {
        CATrace("ERROR....... Too many colons in time specifier: %s\n", original);
        return 0;
      }
      total += value * kClock[clockFields++];
    }
    // The sum is tested after each part, so it never strays far beyond an int before being
    // refused.
    if (total > INT_MAX) return 0;
  }
  *seconds = static_cast<int>(total);
  return 1;
}

// Log files: names, opening, buffered writing, size roll-over, the daily
// redirection of standard output and error, and the rings of recent lines.
#include "server/utils/log_files.h"

#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>

#include "corvlib/httime.h"
#include "corvlib/trace.h"
#include "server/config/static_config.h"
#include "server/utils/engine_messages.h"
#include "server/utils/log.h"
#include "server/utils/log_console.h"
#include "server/utils/log_queue.h"

namespace {

// Keeps six log files, a CGI error descriptor and three rings of recent lines, and carries
// finished records to them. HTLog_writeRecord picks the file by the record's kind, put gathers
// text in that file's buffer, and flush hands it to the descriptor when space runs out, on
// request, before a size check and on closing. openAllLocked closes, names and opens the logs
// again, and its reason decides the version number in a name. Functions ending in Locked expect
// g_filesLock to be held; the rings have their own lock, which may be taken inside it.
constexpr HTTraceComponent kTrace = HT_TRACE_CACHE;
constexpr size_t kBufferSize = 8192;
constexpr size_t kPathMax = 1023;
constexpr size_t kSuffixMax = 20;
constexpr size_t kRingLine = 256;  // lines of this length or longer stay out of the rings
constexpr int kRingEntries = 21;   // 20 lines: one entry stays free
constexpr mode_t kFileMode = 0640;
constexpr mode_t kDirMode = 0750;

// HTLog_fileName takes these values as its argument, so renumbering them changes what its callers
// get.
enum LogIndex { ACCESS = 0, PROXY = 1, CACHE = 2, EVENT = 3, ERROR = 4, AGENT = 5, LOGS = 6 };

struct LogFile {
  int fd = -1;
  std::string name;
  const char* label;
  char buffer[kBufferSize];
  size_t used = 0;
  // Stays 0 until addVersion first numbers the name, and is 1 or more from then on.
  int version = 0;
  std::string base;  // the dated name the version belongs to
  bool writeErrorReported = false;
};

std::array<LogFile, LOGS> g_files = [] {
  std::array<LogFile, LOGS> f;
  f[ACCESS].label = "access log";
  f[PROXY].label = "proxy access log";
  f[CACHE].label = "cache access log";
  f[EVENT].label = "event log";
  f[ERROR].label = "error log";
  f[AGENT].label = "agent log";
  return f;
}();

// Guards every file, name and version above and the CGI error log.
std::recursive_mutex g_filesLock;
int g_cgiFd = -1;
std::string g_cgiName;
// Makes HTLog_openAllDirect treat a later call as a restart; a final close clears it.
bool g_openedOnce = false;
// Read without g_filesLock. It is set once the opening has been tried, even when no file resulted,
// so 1 does not mean that a file is open.
std::atomic<int> g_errorReady{0};
std::atomic<int> g_eventReady{0};

// The rings of recent lines.
struct Ring {
  std::string entries[kRingEntries];
  // The slot the next line goes into. The ring is empty when it equals oldest, which is why one
  // entry has to stay free.
  int write = 0;
  int oldest = 0;
};
std::mutex g_ringLock;
Ring g_rings[3];

using Guard = std::lock_guard<std::recursive_mutex>;

const HTStaticConfig& S() { return HTMyStaticConfig; }

// Appends to out, so markup that is already there is left as it is.
void htmlEscape(const std::string& in, std::string& out) {
  for (char c : in) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      default: out += c;
    }
  }
}

void ringAdd(int which, const std::string& line, bool cacheHit) {
  std::string entry;
  if (cacheHit) entry = "<font color=blue>";
  std::string text = line;
  // The newline is taken off here and added back after the closing tag, so each entry ends in
  // exactly one.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  htmlEscape(text, entry);
  if (cacheHit) entry += "</font>";
  entry += '\n';
  std::lock_guard<std::mutex> guard(g_ringLock);
  Ring& r = g_rings[which];
  r.entries[r.write] = std::move(entry);
  r.write = (r.write + 1) % kRingEntries;
  // Twenty lines fill slots 0 to 19. The next goes into slot 20 and write wraps to 0, meeting
  // oldest, which moves to 1: slots 1 to 20 remain, again twenty lines.
  if (r.write == r.oldest) r.oldest = (r.oldest + 1) % kRingEntries;
}

// Writes all of a text to a descriptor; false on an error.
bool writeAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n < 0) {
      // An interrupted write is repeated; a short write goes on with the rest of the text.
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// A failed write is reported once per file until a write succeeds again:
// on the error log, or, for the error log itself, on standard error and
// in the event log.
void reportWriteError(LogFile& f, int err) {
  if (f.writeErrorReported) return;
  // Marked before reporting, so a further failure on the same file during the report returns at
  // the test above.
  f.writeErrorReported = true;
  const char* why = strerror(err);
  if (&f == &g_files[ERROR]) {
    tfprintf(stderr, "Log......... cannot write to the %s %s: %s\n", f.label, f.name.c_str(), why);
    HTLog_event("Log......... cannot write to the %s %s: %s\n", nullptr, f.label, f.name.c_str(), why);
  } else {
    HTLog_error("Log......... cannot write to the %s %s: %s\n", nullptr, f.label, f.name.c_str(), why);
  }
}

void writeOut(LogFile& f, const char* data, size_t length) {
  if (f.fd < 0 || length == 0) return;
  if (writeAll(f.fd, data, length)) {
    f.writeErrorReported = false;
  } else {
    reportWriteError(f, errno);
  }
}

void flush(LogFile& f) {
  if (f.used == 0) return;
  writeOut(f, f.buffer, f.used);
  HTTRACE(kTrace, "Flushed..... %u bytes to log %s.\n", static_cast<unsigned>(f.used), f.label);
  // Reset after a failed write too: the text is not kept for another try, and the buffer has room
  // again.
  f.used = 0;
}

// Appends a text through the buffer: flushed first when it would not fit,
// written directly when it is larger than the buffer.
void put(LogFile& f, const char* data, size_t length) {
  if (f.fd < 0) return;
  // With 8000 bytes waiting, a text of 192 gives 8193 and flushes first. Flushing ahead of a
  // direct write also keeps the lines in order.
  if (f.used + length + 1 > kBufferSize) flush(f);
  if (length > kBufferSize) {
    writeOut(f, data, length);
    return;
  }
  memcpy(f.buffer + f.used, data, length);
  f.used += length;
}

void closeFile(LogFile& f) {
  // The flush must come before the close, because writeOut drops text for a file without a
  // descriptor.
  flush(f);
  if (f.fd >= 0) close(f.fd);
  f.fd = -1;
}

// Opens for appending, creating the file; when the path or the permission
// is missing, the last directory level is made and the open tried once more.
int openFile(const std::string& path) {
  if (path.empty() || path.size() > kPathMax) return -1;
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd >= 0) return fd;
  if (errno != ENOENT && errno != EACCES) return -1;
  size_t cut = path.find_last_of('/');
  if (cut == std::string::npos) cut = path.find_last_of('\\');
  if (cut == std::string::npos || cut == 0) return -1;
  // mkdir also fails when the directory already exists, so a permission error inside an existing
  // directory ends here without a second open.
  if (mkdir(path.substr(0, cut).c_str(), kDirMode) != 0) return -1;
  return open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
}

// The date suffix of file names: logfiledateext (or "%b%d%Y") of now, in GMT
// or local time as the configuration logs, without blanks.
std::string dateSuffix(LTHD* lthd) {
  time_t now = static_cast<time_t>(HTTime_now());
  struct tm tm {};
  if (HTLog_gmt(lthd)) {
    gmtime_r(&now, &tm);
  } else {
    localtime_r(&now, &tm);
  }
  const char* pattern = S().logFileDateExt && *S().logFileDateExt ? S().logFileDateExt : "%b%d%Y";
  // Room for 20 characters and the terminating null. strftime returns 0 when the text does not
  // fit, which leads to the default pattern below.
  char out[kSuffixMax + 1] = {0};
  // Month and day names in English whatever the process locale.
  static locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  auto format = [&](const char* p) {
    // Without a C locale object the names follow the process locale.
    return cLocale ? strftime_l(out, sizeof out, p, &tm, cLocale) : strftime(out, sizeof out, p, &tm);
  };
  size_t n = format(pattern);
  // A pattern whose text is longer than the suffix allows gives the default.
  if (n == 0) n = format("%b%d%Y");
  std::string s(out, n);
  std::string clean;
  for (char c : s) {
    if (c != ' ') clean += c;
  }
  return clean;
}

// The names "log" and "log." both become "log.1" with the suffix "1".
std::string withSuffix(const std::string& name, const std::string& suffix) {
  if (!name.empty() && name.back() == '.') return name + suffix;
  return name + "." + suffix;
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Counts up from 1 and stops at the first gap: with .1, .2 and .4 present the result is 2, and
// without .1 it is 0.
int latestVersion(const std::string& name) {
  int n = 0;
  for (;;) {
    std::string candidate = withSuffix(name, std::to_string(n + 1));
    if (!exists(candidate)) {
      HTTRACE(kTrace, "Log...... %s doesn't exist.\n", candidate.c_str());
      return n;
    }
    HTTRACE(kTrace, "Log...... %s already exists; try again...\n", candidate.c_str());
    ++n;
  }
}

// The first three equal the public open modes, so HTLog_reopenFiles can pass its mode straight
// through. REASON_ROLL comes from HTLog_rollBySize and must differ from them.
enum OpenReason {
  REASON_STARTUP = HT_LOGOPEN_STARTUP,
  REASON_RESTART = HT_LOGOPEN_RESTART,
  REASON_MIDNIGHT = HT_LOGOPEN_MIDNIGHT,
  REASON_ROLL = 3
};

// The versioned name of a dated name (size roll-over on only).
std::string addVersion(LogFile& f, const std::string& name, int reason) {
  if (S().maxLogFileSize <= 0) return name;
  switch (reason) {
    // A roll from .3 goes to .4 without looking at the disk.
    case REASON_ROLL: ++f.version; break;
    case REASON_MIDNIGHT: f.version = 1; break;
    case REASON_RESTART:
      // A restart keeps the version of the file it continues; a log that a
      // restart renamed starts as at start-up.
      if (f.version > 0 && f.base == name) break;
      [[fallthrough]];
    default: {
      int latest = latestVersion(name);
      // Start-up continues the newest numbered file, since files are opened for appending: with .1
      // to .3 present it reopens .3.
      f.version = latest > 0 ? latest : 1;
    }
  }
  // Kept without the version, so that a later restart can tell whether it is continuing the same
  // dated name.
  f.base = name;
  return withSuffix(name, std::to_string(f.version));
}

// Reports an open failure on the error log and on standard error.
void reportOpenFailure(HTMsgNumber number, const std::string& name) {
  // The message text itself serves as the format, so it must take exactly one string, the file
  // name.
  const char* text = HTMsg(number);
  HTLog_error(text, nullptr, name.c_str());
  // Before the writer runs the error line itself goes to standard error.
  if (HTLog_writerRunning()) {
    fprintf(stderr, text, name.c_str());
    fputc('\n', stderr);
  }
}

// Ties a log to its setting through a pointer to member, so the shared opening functions read the
// current configuration on each call. The three trace texts are formats that take the file name.
struct LogSpec {
  LogIndex index;
  char* HTStaticConfig::*setting;
  HTMsgNumber failMessage;
  const char* newName;
  const char* failTrace;
  const char* openedTrace;
};

const LogSpec kAccess = {ACCESS,
                         &HTStaticConfig::accessLog,
                         HT_MSG_LOG_OPEN_FAILED,
                         "Access log.. new filename is %s\n",
                         "Log......... could not open \"%s\".\n",
                         "Log......... \"%s\" opened\n"};
const LogSpec kProxy = {PROXY,
                        &HTStaticConfig::proxyAccessLog,
                        HT_MSG_PROXY_LOG_OPEN_FAILED,
                        "Proxy log... new filename is %s\n",
                        "Can't open proxy access log: %s\n",
                        "Proxy log... \"%s\" opened\n"};
const LogSpec kCache = {CACHE,
                        &HTStaticConfig::cacheAccessLog,
                        HT_MSG_CACHE_LOG_OPEN_FAILED,
                        "Cache log... new filename is %s\n",
                        "can't open cache log... \"%s\"\n",
                        "Cache log... \"%s\" opened\n"};
const LogSpec kError = {ERROR,
                        &HTStaticConfig::errorLog,
                        HT_MSG_ERROR_LOG_OPEN_FAILED,
                        "Error log... new filename is %s\n",
                        "Can't open error log... \"%s\"\n",
                        "Error log... \"%s\" opened\n"};
const LogSpec kEvent = {EVENT,
                        &HTStaticConfig::eventLog,
                        HT_MSG_EVENT_LOG_OPEN_FAILED,
                        "Event log... new filename is %s\n",
                        "Can't open event log... \"%s\"\n",
                        "Event log... \"%s\" opened\n"};

bool openNamed(const LogSpec& spec, const std::string& name) {
  LogFile& f = g_files[spec.index];
  f.name = name;
  // Callers close the file first. Otherwise waiting text would be lost here and the old descriptor
  // would leak below.
  f.used = 0;
  f.writeErrorReported = false;
  f.fd = openFile(name);
  if (f.fd < 0) {
    reportOpenFailure(spec.failMessage, name);
    HTTRACE(kTrace, spec.failTrace, name.c_str());
    return false;
  }
  HTTRACE(kTrace, spec.openedTrace, name.c_str());
  return true;
}

// Error or event log: its own name, else the access log name of the
// previous opening with ".error" / ".event", else standard error only.
bool openErrorOrEvent(const LogSpec& spec, const char* ending, const char* onlyStderr, int reason, LTHD* lthd) {
  LogFile& f = g_files[spec.index];
  closeFile(f);
  // The access log is opened after the error and event logs, so this is still the name from the
  // opening before. At a first start-up it is empty, and without a setting the log then has no
  // file.
  std::string previousAccess = g_files[ACCESS].name;
  f.name.clear();
  std::string name;
  const char* configured = S().*spec.setting;
  if (configured && *configured) {
    name = addVersion(f, time_escapes(configured, lthd), reason);
    HTTRACE(kTrace, spec.newName, name.c_str());
  } else if (!previousAccess.empty()) {
    size_t dot = previousAccess.find_last_of('.');
    // Cuts at the last dot: "/logs/access.log.2" becomes "/logs/access.log.error".
    name = (dot == std::string::npos ? previousAccess : previousAccess.substr(0, dot)) + ending;
  } else {
    HTTRACE(kTrace, "%s", onlyStderr);
    // Having no file is a valid setup here, so it does not count as a failure.
    return true;
  }
  return openNamed(spec, name);
}

bool openAccessKind(const LogSpec& spec, int reason, LTHD* lthd) {
  LogFile& f = g_files[spec.index];
  closeFile(f);
  f.name.clear();
  const char* configured = S().*spec.setting;
  // Proxy and cache records then go to the access log, through fileFor.
  if (!configured || !*configured) return true;
  std::string name = addVersion(f, time_escapes(configured, lthd), reason);
  HTTRACE(kTrace, spec.newName, name.c_str());
  return openNamed(spec, name);
}

void closeCgi() {
  // Descriptor 2 is left open, because closing it would take standard error away from the process.
  if (g_cgiFd >= 0 && g_cgiFd != STDERR_FILENO) close(g_cgiFd);
  g_cgiFd = -1;
}

int openAllLocked(int reason, LTHD* lthd) {
  bool ok = true;
  // The error log comes first, so that it can take the reports of later open failures. The &= does
  // not short-circuit, so a failed log does not keep the next ones from being tried.
  ok &= openErrorOrEvent(kError, ".error", "Errors will be sent only to stderr.\n", reason, lthd);
  g_errorReady.store(1);
  ok &= openErrorOrEvent(kEvent, ".event", "Events will be sent only to stderr.\n", reason, lthd);
  g_eventReady.store(1);
  ok &= openAccessKind(kAccess, reason, lthd);
  ok &= openAccessKind(kProxy, reason, lthd);
  if (S().cachingOff) {
    closeFile(g_files[CACHE]);
    g_files[CACHE].name.clear();
  } else {
    ok &= openAccessKind(kCache, reason, lthd);
  }

  // The trace file stays as it is at a restart.
  if (reason != REASON_RESTART) {
    std::string traceLog = HTConfig_traceLog();
    if (!traceLog.empty()) HTTrace_setFile(time_escapes(traceLog.c_str(), lthd).c_str());
  }

  closeCgi();
  g_cgiName.clear();
  if (S().cgiErrorLog && *S().cgiErrorLog) {
    g_cgiName = time_escapes(S().cgiErrorLog, lthd);
    // Opened without openFile, so a missing directory is not made. A failure here is reported but
    // does not change the result.
    g_cgiFd = open(g_cgiName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
    if (g_cgiFd < 0) {
      reportOpenFailure(HT_MSG_CGI_ERROR_LOG_OPEN_FAILED, g_cgiName);
      HTTRACE(kTrace, "Can't open CGI error log... \"%s\"\n", g_cgiName.c_str());
    }
  } else {
    HTTRACE(kTrace, "Cgi Error log... not opened - no Cgi Error log name defined.\n");
  }

  LogFile& agent = g_files[AGENT];
  closeFile(agent);
  agent.name.clear();
  if (S().agentLog && *S().agentLog) {
    agent.name = time_escapes(S().agentLog, lthd);
    agent.used = 0;
    agent.writeErrorReported = false;
    agent.fd = openFile(agent.name);
    // Like the CGI log, a missing agent log is reported while the function can still return 1.
    if (agent.fd < 0) reportOpenFailure(HT_MSG_LOG_OPEN_FAILED, agent.name);
  } else {
    HTTRACE(kTrace, "Agent log... not opened - no agent log name defined.\n");
  }
  g_openedOnce = true;
  return ok ? 1 : 0;
}

void closeAllLocked(bool final) {
  // closeFile flushes each log, so buffered lines reach the disk before the ready marks go down.
  for (LogIndex i : {ACCESS, EVENT, ERROR, CACHE, PROXY}) closeFile(g_files[i]);
  g_eventReady.store(0);
  g_errorReady.store(0);
  closeCgi();
  closeFile(g_files[AGENT]);
  if (final) {
    // After the stop a new open is a start-up again.
    HTTrace_close();
    g_openedOnce = false;
    // A close that is not final keeps the names, because the next opening may derive the error and
    // event names from the access log's.
    for (LogFile& f : g_files) f.name.clear();
  }
}

// The file a record of a kind goes to.
LogFile* fileFor(int kind) {
  switch (kind) {
    case HT_LOG_ACCESS: return &g_files[ACCESS];
    // An unopened proxy or cache log falls back to the access log. When that is closed too, put
    // drops the line.
    case HT_LOG_PROXY: return g_files[PROXY].fd >= 0 ? &g_files[PROXY] : &g_files[ACCESS];
    case HT_LOG_CACHE: return g_files[CACHE].fd >= 0 ? &g_files[CACHE] : &g_files[ACCESS];
    case HT_LOG_ERROR: return &g_files[ERROR];
    case HT_LOG_EVENT: return &g_files[EVENT];
    default: return nullptr;
  }
}

// Error and event lines: the file, the event ring, the console pane.
void writeErrorOrEvent(LogFile& f, struct HTLogRecord* r) {
  const char* line = r->line ? r->line : "";
  const size_t length = strlen(line);
  if (f.fd >= 0) {
    put(f, line, length);
  } else if (r->kind == HT_LOG_ERROR) {
    // Without an error log the line is not lost: it goes to standard error.
    tfprintf(stderr, "%s", line);
  }
  if (r->kind == HT_LOG_EVENT && length < kRingLine) ringAdd(HT_RING_EVENT, line, false);
  if (HTConsole_shown()) {
    std::string shown = line;
    size_t nl = shown.find('\n');
    // HTConsole_print ends the line itself, so the newline is turned into a blank to avoid an
    // empty line after it.
    if (nl != std::string::npos) shown[nl] = ' ';
    HTConsole_print(r->kind == HT_LOG_ERROR ? 3 : 2, "%s", shown.c_str());
  }
}

void writeAgent(const struct HTLogRecord* r) {
  LogFile& f = g_files[AGENT];
  if (f.fd < 0) return;
  std::string line = "[";
  line += r->stamp;
  line += "] \"";
  if (r->userAgent) line += r->userAgent;
  line += "\"\n";
  put(f, line.data(), line.size());
}

void writeAccess(LogFile& f, struct HTLogRecord* r) {
  std::string line = r->line ? r->line : "";
  // Access lines arrive without a newline, while error and event lines are written as they come.
  line += '\n';
  put(f, line.data(), line.size());
  // The length includes the newline, so a text of up to 254 characters enters a ring, and only
  // when the file is open.
  if (line.size() < kRingLine && f.fd >= 0) {
    if (r->kind == HT_LOG_ACCESS) ringAdd(HT_RING_ACCESS, line, false);
    if (r->kind == HT_LOG_PROXY) ringAdd(HT_RING_PROXY, line, false);
    // Cache hits share the proxy ring and are told apart by their colour.
    if (r->kind == HT_LOG_CACHE) ringAdd(HT_RING_PROXY, line, true);
  }
  if (r->toConsole) HTConsole_print(1, "%s", line.c_str());
  writeAgent(r);
}

std::string dirOf(const std::string& name) {
  size_t slash = name.find_last_of('/');
  return slash == std::string::npos ? std::string() : name.substr(0, slash);
}

void redirect(int target, const std::string& path, int flags) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, kFileMode);
  if (fd < 0) {
    HTLog_error("Log......... cannot open %s for the standard output and error: %s\n", nullptr, path.c_str(),
                strerror(errno));
    return;
  }
  // The copy made by dup2 does not inherit close-on-exec, so programs started later keep this
  // output; the first descriptor is no longer needed. When the open fails, the target stays where
  // it was.
  dup2(fd, target);
  close(fd);
}

}  // namespace

// Adds the date suffix to relative and absolute names alike, then puts a relative one under the
// server root: "logs/access" with the root "/srv/" becomes "/srv/logs/access." and the suffix. The
// trailing slash of the root is dropped to avoid a double one.
std::string time_escapes(const char* name, LTHD* lthd) {
  std::string full = withSuffix(name ? name : "", dateSuffix(lthd));
  if (!full.empty() && full[0] == '/') return full;
  if (S().serverRoot && *S().serverRoot) {
    HTTRACE(kTrace, "Relative.... filename for log mapped under ServerRoot\n");
    std::string root = S().serverRoot;
    if (!root.empty() && root.back() == '/') root.pop_back();
    full = root + "/" + full;
    HTTRACE(kTrace, "Absolute.... filename \"%s\"\n", full.c_str());
  } else {
    HTTRACE(kTrace, "Relative.... log name when ServerRoot not specified: %s\n", full.c_str());
  }
  return full;
}

int HTLog_reopenFiles(int mode, LTHD* lthd) {
  Guard guard(g_filesLock);
  return openAllLocked(mode, lthd);
}

int HTLog_openAllDirect(LTHD* lthd) {
  Guard guard(g_filesLock);
  return openAllLocked(g_openedOnce ? REASON_RESTART : REASON_STARTUP, lthd);
}

void HTLog_closeAll(LTHD*, int final) {
  Guard guard(g_filesLock);
  closeAllLocked(final != 0);
}

void HTLog_flushAll(void) {
  Guard guard(g_filesLock);
  HTTRACE(kTrace, "Flushing.... all logfiles.\n");
  for (LogFile& f : g_files) flush(f);
}

// Takes over the record and frees it after releasing the lock, also when its kind has no file, so
// the caller must not use it afterwards.
void HTLog_writeRecord(struct HTLogRecord* record, LTHD*) {
  if (!record) return;
  {
    Guard guard(g_filesLock);
    if (LogFile* f = fileFor(record->kind)) {
      if (record->kind == HT_LOG_ERROR || record->kind == HT_LOG_EVENT) {
        writeErrorOrEvent(*f, record);
      } else {
        writeAccess(*f, record);
      }
    }
  }
  HTLogRecord_free(record);
}

void HTLog_rollBySize(LTHD* lthd) {
  if (S().maxLogFileSize <= 0) return;
  Guard guard(g_filesLock);
  // The agent log has no entry here and no version, so it does not roll over by size.
  for (const LogSpec* spec : {&kError, &kEvent, &kAccess, &kProxy, &kCache}) {
    LogFile& f = g_files[spec->index];
    if (f.fd < 0) continue;
    // stat sees only what has reached the file, so waiting bytes must be written before the size
    // is compared.
    flush(f);
    struct stat st;
    if (stat(f.name.c_str(), &st) != 0) {
      HTTRACE(kTrace, "Log......... can't access %s\n", f.name.c_str());
      continue;
    }
    // A file that has exactly the maximum size is already rolled over.
    if (st.st_size < S().maxLogFileSize) continue;
    // An error or event log named after the access log has no version.
    const char* configured = S().*(spec->setting);
    if (!configured || !*configured) continue;
    HTTRACE(kTrace, "Log......... rolling over %s\n", f.name.c_str());
    closeFile(f);
    openNamed(*spec, addVersion(f, time_escapes(configured, lthd), REASON_ROLL));
  }
}

void HTLog_redirectStdio(LTHD* lthd) {
  // A foreground run keeps its console: the operator watches it.
  if (S().noBackground) return;
  // Text still held by stdio goes to the old destination before the descriptors change underneath
  // it.
  fflush(stdout);
  fflush(stderr);
  if (!S().serverRoot || !*S().serverRoot) {
    // Without a server root the names are fixed and relative to the working directory, and each
    // call empties the files. With a root the names are dated and the files are appended to.
    redirect(STDOUT_FILENO, "qelproxy.stdout", O_TRUNC);
    redirect(STDERR_FILENO, "qelproxy.stderr", O_TRUNC);
  } else {
    std::string dir;
    {
      Guard guard(g_filesLock);
      const char* trace = HTTrace_fileName();
      // The directory comes from the trace file, then the event log, then the error log, and last
      // from the server root. The lock is needed because a reopening changes those names.
      if (trace && *trace) dir = dirOf(trace);
      if (dir.empty()) dir = dirOf(g_files[EVENT].name);
      if (dir.empty()) dir = dirOf(g_files[ERROR].name);
    }
    if (dir.empty()) dir = S().serverRoot;
    if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    const std::string suffix = dateSuffix(lthd);
    redirect(STDOUT_FILENO, withSuffix(dir + "/stdout", suffix), O_APPEND);
    redirect(STDERR_FILENO, withSuffix(dir + "/stderr", suffix), O_APPEND);
  }
  // Unbuffered, so that output reaches the files at once and is not held back until a buffer
  // fills.
  setvbuf(stdout, nullptr, _IONBF, 0);
  setvbuf(stderr, nullptr, _IONBF, 0);
}

// The buffers are part of each LogFile, so there is nothing to allocate.
void HTLog_allocateBuffers(void) {}

int HTLog_errorLogReady(void) { return g_errorReady.load(); }
int HTLog_eventLogReady(void) { return g_eventReady.load(); }

std::string HTLog_fileName(int log) {
  if (log < 0 || log >= LOGS) return "";
  Guard guard(g_filesLock);
  // A file that failed to open keeps its name internally, but callers get an empty string for it.
  return g_files[log].fd >= 0 ? g_files[log].name : std::string();
}

int HTLog_cgiErrorFd(void) {
  Guard guard(g_filesLock);
  // The descriptor still belongs to this module, and the next reopening or close invalidates it.
  return g_cgiFd;
}

int HTLog_cgiErrorDup(void) {
  Guard guard(g_filesLock);
  // The caller gets a descriptor of its own, which outlives a reopening and which it must close.
  // Starting at 3 keeps it clear of the standard descriptors.
  return g_cgiFd >= 0 ? fcntl(g_cgiFd, F_DUPFD_CLOEXEC, 3) : -1;
}

std::vector<std::string> HTLog_ringLines(int ring) {
  std::vector<std::string> out;
  if (ring < 0 || ring > 2) return out;
  std::lock_guard<std::mutex> guard(g_ringLock);
  const Ring& r = g_rings[ring];
  // Goes from the oldest line to the newest and copies each, so the result stays valid while
  // writers go on. The entries are already escaped for HTML.
  for (int i = r.oldest; i != r.write; i = (i + 1) % kRingEntries) out.push_back(r.entries[i]);
  return out;
}

void HTLog_clearRings(void) {
  std::lock_guard<std::mutex> guard(g_ringLock);
  for (Ring& r : g_rings) r = Ring{};
}

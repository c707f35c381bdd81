// The pac message catalogue, debug levels and log files.
#include "plugins/pacauth/pac/pac_msg.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

// Turns a level and a message number into catalogue text and sends it to log files and standard
// output. pac_msg_init picks the debug level and opens the logs; until it has run, messages reach
// standard output only. pac_msg formats the text and routes it by level. One message mutex guards
// the log table, the component flag and the writing; it is not recursive, so code that holds it
// must not call pac_msg. The debug level and the verbose flag are atomics, read and set without
// it.
struct PacMsgRow {
  int number;
  const char* text;
};

// The catalogue file is included once per table; each time one macro emits rows and the other
// expands to nothing, so one file feeds both. The row numbered -1 ends the search in lookup.
const PacMsgRow kFirstTable[] = {
#define PAC_MSG1(n, t) {n, t},
#define PAC_MSG2(n, t)
#include "plugins/pacauth/pac/pac_messages.def"
#undef PAC_MSG1
#undef PAC_MSG2
    {-1, nullptr}};

const PacMsgRow kSecondTable[] = {
#define PAC_MSG1(n, t)
#define PAC_MSG2(n, t) {n, t},
#include "plugins/pacauth/pac/pac_messages.def"
#undef PAC_MSG1
#undef PAC_MSG2
    {-1, nullptr}};

// The level from which the second table's texts are used, and the level
// whose messages never go to standard output (the memory tracker's).
constexpr int kSecondTableLevel = 6;
constexpr int kQuietLevel = 64;
constexpr size_t kMessageBuffer = 2048;

enum LogKind { kErrLog, kMainLog, kPacketLog, kTraceLog, kLogKinds };

struct LogFile {
  const char* kind;
  int openLevel;  // opened when the debug level is at least this
  FILE* file;
  bool owned;  // false when standard output stands in for the file
};

// Indexed by LogKind, so the rows must keep that enum's order. At debug level 4, for example, the
// first three are opened and PacTra is not.
LogFile g_logs[kLogKinds] = {
    {"PacErr", 1, nullptr, false},
    {"PacLog", 2, nullptr, false},
    {"PacPac", 4, nullptr, false},
    {"PacTra", 6, nullptr, false},
};

pthread_mutex_t g_messageMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t g_globalMutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int> g_debugLevel{1};
std::atomic<int> g_verbose{0};
bool g_clientComponent = true;  // written under the message mutex

// Month abbreviation, day and year of the local time, as "Dec202016".
void dateSuffix(char* out, size_t size) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  snprintf(out, size, "%s%02d%04d", kMonths[local.tm_mon % 12], local.tm_mday, local.tm_year + 1900);
}

FILE* createLog(const char* path) {
  // Truncation means that a second start on the same day with the same component and directory
  // empties the earlier log.
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "w");
  if (!f) close(fd);
  return f;
}

// The caller holds the message mutex. Standard output standing in for a file is dropped without
// being closed, since the process still uses it.
void closeLogsLocked() {
  for (LogFile& log : g_logs) {
    if (log.file && log.owned) fclose(log.file);
    log.file = nullptr;
    log.owned = false;
  }
}

void writeLog(LogKind kind, const char* text) {
  FILE* f = g_logs[kind].file;
  if (!f) return;
  unsigned tid = pac_thread_id();
  unsigned now = static_cast<unsigned>(time(nullptr));
  if (kind == kErrLog) {
    fprintf(f, "[0x%x/%u]\tPAC_ERROR: %s", tid, now, text);
  } else {
    fprintf(f, "[0x%x/%u] %s", tid, now, text);
  }
  fflush(f);
}

const char* lookup(const PacMsgRow* table, int number) {
  for (const PacMsgRow* row = table; row->number != -1; ++row) {
    if (row->number == number) return row->text;
  }
  return nullptr;
}

// Messages (62, done) or (62, failed) for a lock operation's result; 0 or 55.
int lockReport(int rc, int done, int failed) {
  pac_msg(62, rc == 0 ? done : failed, pac_thread_id());
  return rc == 0 ? 0 : 55;
}

}  // namespace

extern "C" {

const char* pac_msg_text(int level, int number) {
  const char* text = lookup(level < kSecondTableLevel ? kFirstTable : kSecondTable, number);
  return text ? text : kFirstTable[0].text;
}

void pac_packet_filter(const char* text, char* out, unsigned size) {
  if (size == 0) return;
  unsigned n = 0;
  // Turns "a|b|]" into "a b]". At the last character p[1] is the terminating zero, so looking
  // ahead stays inside the text, and n + 1 < size keeps a byte for the closing zero.
  for (const char* p = text; *p && n + 1 < size; ++p) {
    if (*p == '|') {
      if (p[1] == ']') continue;
      out[n++] = ' ';
    } else {
      out[n++] = *p;
    }
  }
  out[n] = '\0';
}

unsigned pac_thread_id(void) { return static_cast<unsigned>(gettid()); }

void pac_msg_init(const char* level, const char* directory, const char* component, int verbose) {
  if (level) {
    g_debugLevel.store(atoi(level));
  } else if (const char* env = getenv("PAC_DEBUG_LEVEL")) {
    g_debugLevel.store(atoi(env));
  }
  if (verbose) g_verbose.store(verbose);
  const char* name = component ? component : "Client";
  char date[32];
  dateSuffix(date, sizeof date);
  char failed[kLogKinds][1024];
  int failures = 0;

  pthread_mutex_lock(&g_messageMutex);
  closeLogsLocked();
  g_clientComponent = strcmp(name, "Client") == 0;
  int debug = g_debugLevel.load();
  for (LogFile& log : g_logs) {
    if (debug <= 0 || debug < log.openLevel) continue;
    char path[1024];
    if (directory && *directory) {
      snprintf(path, sizeof path, "%s/%s_%s.%s", directory, log.kind, name, date);
    } else {
      snprintf(path, sizeof path, "%s_%s.%s", log.kind, name, date);
    }
    log.file = createLog(path);
    log.owned = log.file != nullptr;
    if (!log.file) {
      log.file = stdout;
      snprintf(failed[failures++], sizeof failed[0], "%s", path);
    }
  }
  pthread_mutex_unlock(&g_messageMutex);
  // Reported only after the unlock, since pac_msg takes the same mutex and would deadlock inside
  // the loop above.
  for (int i = 0; i < failures; ++i) pac_msg(1, 39, failed[i]);
}

int pac_msg(int level, int number, ...) {
  if (pthread_mutex_lock(&g_messageMutex) != 0) return 55;
  int debug = g_debugLevel.load();
  if (level <= debug) {
    char text[kMessageBuffer];
    va_list args;
    va_start(args, number);
    // The catalogue text is the format string, so the arguments must match its conversions in
    // number and type; output past 2047 characters is cut.
    vsnprintf(text, sizeof text, pac_msg_text(level, number), args);
    va_end(args);
    if (level == 1) writeLog(kErrLog, text);
    if (level == 2) writeLog(kMainLog, text);
    if (level == 4) {
      char filtered[kMessageBuffer];
      pac_packet_filter(text, filtered, sizeof filtered);
      writeLog(kPacketLog, filtered);
    }
    // At debug level 6 a level 1 message lands in both PacErr and PacTra, while one of level 3 has
    // no file of its own and goes to PacTra alone.
    if (debug >= kSecondTableLevel) writeLog(kTraceLog, text);
    if (g_clientComponent && level != kQuietLevel) {
      fputs(text, stdout);
      fflush(stdout);
    }
  }
  return pthread_mutex_unlock(&g_messageMutex) == 0 ? 0 : 55;
}

int pac_get_debug_level(void) { return g_debugLevel.load(); }
void pac_set_debug_level(int n) { g_debugLevel.store(n); }
void pac_set_verbose(int flag) { g_verbose.store(flag); }
int pac_get_verbose(void) { return g_verbose.load(); }

void pac_close_logs(void) {
  pthread_mutex_lock(&g_messageMutex);
  closeLogsLocked();
  pthread_mutex_unlock(&g_messageMutex);
}

int pac_log_descriptors(int* fds, int max) {
  int n = 0;
  pthread_mutex_lock(&g_messageMutex);
  for (const LogFile& log : g_logs) {
    if (log.file && log.owned && n < max) fds[n++] = fileno(log.file);
  }
  pthread_mutex_unlock(&g_messageMutex);
  return n;
}

void pac_debug_sleep(int seconds) {
  if (seconds == 0) {
    const char* env = getenv("PAC_DEBUG_SLEEP");
    seconds = env ? atoi(env) : 0;
  }
  if (seconds > 0) sleep(static_cast<unsigned>(seconds));
}

pthread_mutex_t* pac_global_mutex(void) { return &g_globalMutex; }

// On success the message is logged with the global mutex already held, so the lock order is global
// mutex first, then message mutex.
int pac_global_lock(void) { return lockReport(pthread_mutex_lock(&g_globalMutex), 12, 13); }

int pac_global_unlock(void) { return lockReport(pthread_mutex_unlock(&g_globalMutex), 14, 15); }

}  // extern "C"

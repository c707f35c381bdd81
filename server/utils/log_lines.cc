// Error-log and event-log lines, and the reason texts they carry.
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <mutex>
#include <string>

#include "corvlib/httime.h"
#include "corvlib/lthd.h"
#include "corvlib/memory.h"
#include "corvlib/socket.h"
#include "corvlib/trace.h"
#include "server/utils/credentials.h"
#include "server/config/config.h"
#include "server/config/static_config.h"
#include "server/utils/session.h"
#include "server/utils/sthd.h"
#include "server/runtime/nls_format.h"
#include "server/utils/engine_messages.h"
#include "server/utils/log.h"
#include "server/utils/log_files.h"
#include "server/utils/log_queue.h"

namespace {

constexpr int kEchoTrace = 44;
constexpr int kReasons = 45;

// Reason and its message (catalog 4, set 1).
struct ReasonRow {
  int reason;
  int message;
};

constexpr ReasonRow kReasonRows[] = {
    {0, 150},
    {1, 151},
    {2, 152},
    {3, 153},
    {4, 155},
    {5, 156},
    {6, 157},
    {7, 158},
    {8, 159},
    {9, 160},
    {10, 161},
    {11, 162},
    {12, 163},
    {13, 164},
    {14, 165},
    {15, 166},
    {16, 167},
    {17, 168},
    {30, 154},
    {43, 169},
};

std::once_flag g_reasonsOnce;
const char* g_reasons[kReasons] = {nullptr};

void fillReasons() {
  std::call_once(g_reasonsOnce, [] {
    for (const ReasonRow& row : kReasonRows) g_reasons[row.reason] = HTMsg(row.message);
  });
}

// The formatted message (positional conversions allowed).
std::string format(const char* fmt, va_list args) {
  if (!fmt) return std::string();
  char small[1024];
  va_list copy;
  va_copy(copy, args);
  int n = nlsVsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n) + 1, '\0');
  nlsVsnprintf(big.data(), big.size(), fmt, args);
  big.resize(static_cast<size_t>(n));
  return big;
}

bool endsWithNewline(const std::string& s) { return !s.empty() && s.back() == '\n'; }

// Before the writer runs: "[time] text" on standard error.
int writeEarly(const std::string& text) {
  char stamp[64];
  time_t now = static_cast<time_t>(HTTime_now());
  struct tm tm;
  localtime_r(&now, &tm);
  strftime(stamp, sizeof stamp, "%a %b %d %H:%M:%S %Y", &tm);
  tfprintf(stderr, "[%s] %s%s", stamp, text.c_str(), endsWithNewline(text) ? "" : "\n");
  return 1;
}

// " [reason] [host: h user: u referer: r]" for a line logged on behalf of a
// request; empty when the thread serves no client.
std::string requestContext(LTHD* lthd) {
  if (!lthd) return std::string();
  const char* address = HTAddr_clientText(lthd);
  if (!address || !*address) return std::string();
  std::string c = " [";
  c += HTLog_reasonText(lthd->HTReason);
  c += "] [host: ";
  const char* host = lthd->session && lthd->session->clientHost && *lthd->session->clientHost
                         ? lthd->session->clientHost
                         : address;
  c += host;
  if (STHD* sthd = HTSthd(lthd)) {
    const HTAuthCredentials* cred = sthd->rq.credentials;
    if (cred && cred->user && *cred->user) {
      c += " user: ";
      c += cred->user;
    }
  }
  if (lthd->HTReferer && *lthd->HTReferer) {
    c += " referer: ";
    c += lthd->HTReferer;
  }
  c += "]";
  return c;
}

int logLine(int kind, const char* echoTag, const char* fmt, LTHD* lthd, va_list args) {
  std::string text = format(fmt, args);
  const bool early = !HTLog_writerRunning() && !HTLog_onWriterThread();
  if (early) {
    writeEarly(text);
    // Once the log files are open the line is kept for the writer as well,
    // so that the error log also has what went wrong during start-up.
    if (!HTLog_errorLogReady()) return 1;
  }

  char stamp[HT_LOG_STAMP_LEN];
  HTTime_logStampWith(HTTime_now(), HTLog_gmt(lthd), HTMyStaticConfig.dateWithMonthNumber, stamp);
  if (!early && (HTTrace_isOn(kEchoTrace) || HTConfig_isLoading())) {
    std::string shown = text;
    if (endsWithNewline(shown)) shown.pop_back();
    tfprintf(stderr, "%s [%s] %s\n", echoTag, stamp, shown.c_str());
  }
  std::string line = "[";
  line += stamp;
  line += "]";
  line += requestContext(lthd);
  line += " ";
  line += text;
  if (!endsWithNewline(line)) line += '\n';
  char* heap = strdup(line.c_str());
  if (!heap) HTMemory_outOfMemory("QTRWLOG", "server/utils/HTLog", __LINE__, line.size() + 1);
  if (!early) return HTLogString(kind, heap, lthd);
  HTLogRecord* r = HTLogRecord_new(nullptr, nullptr, nullptr);
  if (!r) HTMemory_outOfMemory("QTRWLOG", "server/utils/HTLog", __LINE__, sizeof(HTLogRecord));
  HTLogRecord_stamp(r, lthd);
  r->line = heap;
  r->kind = kind;
  HTLogQueue_append(r);
  return 1;
}

}  // namespace

const char* HTLog_reasonText(int reason) {
  fillReasons();
  if (reason >= 0 && reason < kReasons && g_reasons[reason] && *g_reasons[reason]) return g_reasons[reason];
  return HTMsg(170);
}

int vHTLog_error(const char* format, LTHD* lthd, va_list args) {
  return logLine(HT_LOG_ERROR, "ErrorLog....", format, lthd, args);
}

int vHTLog_event(const char* format, LTHD* lthd, va_list args) {
  return logLine(HT_LOG_EVENT, "EventLog....", format, lthd, args);
}

int HTLog_error(const char* format, LTHD* lthd, ...) {
  va_list ap;
  va_start(ap, lthd);
  int rc = vHTLog_error(format, lthd, ap);
  va_end(ap);
  return rc;
}

int HTLog_event(const char* format, LTHD* lthd, ...) {
  va_list ap;
  va_start(ap, lthd);
  int rc = vHTLog_event(format, lthd, ap);
  va_end(ap);
  return rc;
}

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
#include "server/config/config.h"
#include "server/config/static_config.h"
#include "server/runtime/nls_format.h"
#include "server/utils/credentials.h"
#include "server/utils/engine_messages.h"
#include "server/utils/log.h"
#include "server/utils/log_files.h"
#include "server/utils/log_format.h"
#include "server/utils/log_queue.h"
#include "server/utils/session.h"
#include "server/utils/sthd.h"

namespace {

constexpr HTTraceComponent kEchoTrace = HT_TRACE_CACHE;
constexpr int kReasons = 45;

// Reason and its message (catalog 4, set 1).
struct ReasonRow {
  int reason;
  HTMsgNumber message;
};

constexpr ReasonRow kReasonRows[] = {
    {0, HT_MSG_REASON_OK},
    {1, HT_MSG_REASON_OK_GATEWAY},
    {2, HT_MSG_REASON_OK_REDIRECT},
    {3, HT_MSG_REASON_NOT_AUTHENTICATED},
    {4, HT_MSG_REASON_NOT_AUTHORIZED},
    {5, HT_MSG_REASON_FORBIDDEN_BY_IP},
    {6, HT_MSG_REASON_FORBIDDEN_BY_IP_FOR_PROXY},
    {7, HT_MSG_REASON_FORBIDDEN_BY_RULE},
    {8, HT_MSG_REASON_NO_ACL_FILE},
    {9, HT_MSG_REASON_NO_ACL_ENTRY},
    {10, HT_MSG_REASON_SETUP_ERROR},
    {11, HT_MSG_REASON_DOT_DOT},
    {12, HT_MSG_REASON_HTBIN_OFF},
    {13, HT_MSG_REASON_INVALID_REDIRECT},
    {14, HT_MSG_REASON_NO_SUCH_USER},
    {15, HT_MSG_REASON_PUT_NOT_ALLOWED},
    {16, HT_MSG_REASON_NOT_FOUND},
    {17, HT_MSG_REASON_MULTI_FAILED},
    {30, HT_MSG_REASON_NOT_AUTHENTICATED_FOR_PROXY},
    {43, HT_MSG_REASON_RESOURCE_UNAVAILABLE},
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
  const char* host =
      lthd->session && lthd->session->clientHost && *lthd->session->clientHost ? lthd->session->clientHost : address;
  c += HTLog_escaped(host);
  if (STHD* sthd = HTSthd(lthd)) {
    const HTAuthCredentials* cred = sthd->rq.credentials;
    if (cred && cred->user && *cred->user) {
      c += " user: ";
      c += HTLog_escaped(cred->user);
    }
  }
  if (lthd->HTReferer && *lthd->HTReferer) {
    c += " referer: ";
    c += HTLog_escaped(lthd->HTReferer);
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
  return HTMsg(HT_MSG_REASON_UNKNOWN);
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

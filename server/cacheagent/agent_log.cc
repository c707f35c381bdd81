// Trace lines, catalog messages and the error log of the cache agent.
#include "server/cacheagent/agent_log.h"

#include <stdarg.h>

#include <atomic>

#include "corvlib/catalog.h"
#include "server/runtime/nls_format.h"

namespace {

// Sends formatted output to two streams held in atomics, one for trace lines and one for the error
// log, through one helper that formats and then flushes. A null stream switches its output off,
// except in the variant that falls back to standard error. Error-log formats are looked up in the
// message catalog, with the compiled-in text passed along as the default.
std::atomic<FILE*> g_trace{nullptr};
std::atomic<FILE*> g_errorLog{nullptr};

// The built-in text of a message, from the same table as the shipped
// catalog.
const char* builtin(HTMsgNumber number) {
  switch (number) {
#define QEL_MSG(set, number, name, text) \
  case name:                             \
    return text;
#include "catalogs/cat4.def"
#undef QEL_MSG
    default: return "";
  }
}

void writeLine(FILE* out, const char* format, va_list args) {
  nlsVfprintf(out, format, args);
  fflush(out);
}

}  // namespace

void CATrace_setFile(FILE* file) { g_trace.store(file); }

FILE* CATrace_file(void) { return g_trace.load(); }

void CATrace(const char* format, ...) {
  // Loaded once, so the null test and the write see the same stream even if another thread stores
  // a new one in between.
  FILE* out = g_trace.load();
  if (!out) return;
  va_list args;
  va_start(args, format);
  writeLine(out, format, args);
  va_end(args);
}

void CATraceOrStderr(const char* format, ...) {
  FILE* out = g_trace.load();
  va_list args;
  va_start(args, format);
  writeLine(out ? out : stderr, format, args);
  va_end(args);
}

const char* CAMessage(HTMsgNumber number) {
  return HTCatalog_text(HT_CATALOG_ENGINE, HT_SET_ENGINE_MESSAGES, number, builtin(number));
}

void CAErrorLog_setFile(FILE* file) { g_errorLog.store(file); }

FILE* CAErrorLog_file(void) { return g_errorLog.load(); }

void CAErrorLog_write(HTMsgNumber number, ...) {
  FILE* out = g_errorLog.load();
  if (!out) return;
  va_list args;
  va_start(args, number);
  // The message text is itself the format, so the arguments must match its conversions in type and
  // order.
  writeLine(out, CAMessage(number), args);
  va_end(args);
}

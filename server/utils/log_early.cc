// Error and event lines before the log writer exists: written whole to
// standard error with a time stamp.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "corvlib/httime.h"
#include "corvlib/trace.h"
#include "server/runtime/nls_format.h"
#include "server/utils/log.h"

namespace {

// Turns error and event messages into stamped lines on standard error during the call itself,
// without a queue or a file. HTLog_error goes through vHTLog_error and HTLog_event calls writeLine
// directly; both pass an empty kind, so their lines look alike. HTLogString writes its text
// without a stamp.
void writeLine(const char* kind, const char* format, va_list args) {
  char stamp[64];
  time_t now = static_cast<time_t>(HTTime_now());
  struct tm tm;
  localtime_r(&now, &tm);
  strftime(stamp, sizeof stamp, "%a %b %d %H:%M:%S %Y", &tm);
  char text[4096];
  nlsVsnprintf(text, sizeof text, format ? format : "", args);
  size_t n = strlen(text);
  const char* nl = n && text[n - 1] == '\n' ? "" : "\n";
  tfprintf(stderr, "[%s] %s%s%s", stamp, kind, text, nl);
}

}  // namespace

void vHTLog_error(const char* format, LTHD*, va_list args) { writeLine("", format, args); }

void HTLog_error(const char* format, LTHD* lthd, ...) {
  va_list ap;
  va_start(ap, lthd);
  vHTLog_error(format, lthd, ap);
  va_end(ap);
}

void HTLog_event(const char* format, LTHD* lthd, ...) {
  va_list ap;
  va_start(ap, lthd);
  writeLine("", format, ap);
  va_end(ap);
}

// Takes over the text, which must come from malloc because it is freed here; NULL is accepted.
int HTLogString(int, char* text, LTHD*) {
  if (text) {
    tfprintf(stderr, "%s%s", text, *text && text[strlen(text) - 1] == '\n' ? "" : "\n");
    free(text);
  }
  return 0;
}

/*
 * Wraps the HTTPD calls, which take lengths and result codes by pointer, so that callers can pass
 * plain values. Result codes of log calls are dropped, while those of sends are returned.
 */
#include "plugins/common/step_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace {

using LogFn = void (*)(HTTPD_HANDLE, const char*, unsigned long*, long*);

void logLine(LogFn log, HTTPD_HANDLE h, const char* fmt, va_list args) {
  char text[kStepLineSize];
  vsnprintf(text, sizeof text, fmt, args);
  // The length is measured again because vsnprintf returns the uncut one: a line of 2500
  // characters leaves 1999 in text.
  unsigned long length = strlen(text);
  long rc = 0;
  log(h, text, &length, &rc);
}

}  // namespace

void stepTrace(HTTPD_HANDLE h, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  logLine(HTTPD_trace_log, h, fmt, args);
  va_end(args);
}

void stepError(HTTPD_HANDLE h, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  logLine(HTTPD_error_log, h, fmt, args);
  va_end(args);
}

void stepTraceBytes(HTTPD_HANDLE h, const char* data, size_t length) {
  unsigned long n = length;
  long rc = 0;
  if (n > 0) HTTPD_trace_log(h, data, &n, &rc);
}

long stepSend(HTTPD_HANDLE h, const void* data, size_t length) {
  unsigned long n = length;
  long rc = 0;
  HTTPD_send_data(h, data, &n, &rc);
  return rc;
}

long stepSendLine(HTTPD_HANDLE h, const char* fmt, ...) {
  char text[kStepLineSize];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  return stepSend(h, text, strlen(text));
}

// The call gets the address of this function's own copy of n, so a caller's loop counter cannot
// change.
const char* stepVariable(HTTPD_HANDLE h, const char* name, long n) { return HTTPD_get_variable(h, name, &n); }

// Small helpers the cache and rewrite plug-ins share: formatted trace and
// error-log lines, sending bytes, and reading a request variable.
#pragma once
#include <stddef.h>

#include "httpdapi.h"

// The longest trace or error-log line; longer lines are cut.
constexpr size_t kStepLineSize = 2000;

// A printf-style line into the trace / the error log.
void stepTrace(HTTPD_HANDLE h, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void stepError(HTTPD_HANDLE h, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Bytes into the trace as they stand.
void stepTraceBytes(HTTPD_HANDLE h, const char* data, size_t length);
// HTTPD_send_data of length bytes: its result code.
long stepSend(HTTPD_HANDLE h, const void* data, size_t length);
// A printf-style line formatted into kStepLineSize bytes and sent: the send's
// result code.
long stepSendLine(HTTPD_HANDLE h, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Occurrence n of a request variable, or NULL.
const char* stepVariable(HTTPD_HANDLE h, const char* name, long n = 0);

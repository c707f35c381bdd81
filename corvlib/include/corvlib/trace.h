// Trace control: components 0-92 switched one by one, a global level (0, 22,
// 44, 66, 88), modules (named groups of components), and tfprintf, which
// writes trace lines to standard error or to the trace file.
//
// Trace lines start with a 12-character tag padded with dots, written as part
// of the format ("Timer....... table created.\n"). A line is printed only
// when tracing is on and its component is on; HTTrace_isOnAt also needs the
// global level to be at least the given level.
#pragma once
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <atomic>

#include "corvlib/export.h"

#define HT_TRACE_COMPONENTS 93  // 0..92

// The components by name (corvlib/trace_components.def): HT_TRACE_GENERAL,
// HT_TRACE_PROTECT, ... The trace macros below take only these.
enum HTTraceComponent : int {
#define HT_TRACE_COMPONENT(number, name, text, module) HT_TRACE_##name = number,
#include "corvlib/trace_components.def"
#undef HT_TRACE_COMPONENT
};
#define HT_TRACE_LEVEL_VERBOSE 22
#define HT_TRACE_LEVEL_VERY 44
#define HT_TRACE_LEVEL_MUCH 66
#define HT_TRACE_LEVEL_ALL 88

// The trace control block. `on` is non-zero while any component is on, so the
// common "tracing off" test is one relaxed load.
struct HTTraceControl {
  std::atomic<int> on;
  std::atomic<int> level;
  std::atomic<int> persistLogging;  // timer trips are logged to the error log
  std::atomic<unsigned char> component[HT_TRACE_COMPONENTS];
};

// Description of one component for the trace selection page.
struct HTTraceComponentInfo {
  int number;
  const char* name;
  const char* module;
};

struct LTHD;

CORV_BEGIN_DECLS

// The process-wide control block (the argument is reserved, pass 0).
CORV_API HTTraceControl* HTTrace_control(int reserved);
// Fetches the control block once for the process and keeps it.
CORV_API HTTraceControl* RT_traceSetup(void);

CORV_API int HTTrace_isOn(int component);
CORV_API int HTTrace_isOnAt(int component, int level);
CORV_API int HTTrace_level(void);
CORV_API void HTTrace_setLevel(int level);
// Switches one component on or off (outside 0..92: ignored).
CORV_API void HTTrace_setComponent(int component, int on);
CORV_API void HTTrace_setAll(int on);
// Switches every component of a module on or off; 0 when the module is not
// known. Module names are compared without case.
CORV_API int HTTrace_setModule(const char* module, int on);
// Fills *info for a component; -1 when it does not exist, else its number.
CORV_API int HTTrace_componentInfo(int component, HTTraceComponentInfo* info);

// The cache store keeps a trace mask of its own; it follows the "store"
// component through a pair of hooks the engine hands over at start-up (the
// store's set-bits and clear-bits functions): whenever trace settings change
// while the component is on, every bit is set through the set hook (B), and
// while it is off every bit is cleared through the clear hook (A). Handing a
// hook over applies the present state at once; NULL removes it.
typedef uint32_t (*HTTraceMaskFn)(uint32_t bits);
CORV_API void HTSSL_setCallbackB(HTTraceMaskFn setBits);
CORV_API void HTSSL_setCallbackA(HTTraceMaskFn clearBits);

// Sends trace output to a file (appended; NULL or "" goes back to standard
// error). 0 on success, -1 when the file cannot be opened (the previous
// destination stays).
CORV_API int HTTrace_setFile(const char* path);
CORV_API const char* HTTrace_fileName(void);
CORV_API void HTTrace_close(void);

// Writes one formatted trace text. When a trace file is set and the stream
// is stderr the text goes to the file. Each call is written whole (no
// interleaving of two threads' lines). Returns the characters written.
CORV_API int tfprintf(FILE* stream, const char* format, ...) CORV_PRINTF(2, 3);
CORV_API int vtfprintf(FILE* stream, const char* format, va_list args);

// Whether a header of this name (length bytes, no colon) carries
// credentials or cookie values: Cookie, Set-Cookie, Authorization and
// Proxy-Authorization, compared without case. Traces never show their values.
CORV_API int HTTrace_isCredentialHeader(const char* name, size_t length);
// A header section as a trace may show it, in the request's pool: the
// values of credential headers read "(hidden)", every other line (a
// request line first included) stays as it is. NULL gives "(null)".
CORV_API const char* HTTrace_headerText(const char* section, LTHD* lthd);

// The runtime's own error lines go to this writer (the engine sets its error
// log writer); without one they go to standard error.
typedef void (*HTErrorLogWriter)(const char* format, va_list args);
CORV_API void HTErrorLog_setWriter(HTErrorLogWriter writer);
CORV_API void HTErrorLog_write(const char* format, ...) CORV_PRINTF(1, 2);
// Echo of error-log lines to standard error (foreground runs).
CORV_API void HTErrorLog_echo(int on);
CORV_API int HTErrorLog_echoing(void);

CORV_END_DECLS

// Fast inline test for the hot paths; same result as HTTrace_isOn.
inline bool HTTRACE_ON(HTTraceComponent component) {
  HTTraceControl* t = HTTrace_control(0);
  return t->on.load(std::memory_order_relaxed) && component >= 0 && component < HT_TRACE_COMPONENTS &&
         t->component[component].load(std::memory_order_relaxed);
}

// HTTRACE(component, format, ...): trace to standard error when on.
#define HTTRACE(component, ...)                               \
  do {                                                        \
    if (HTTRACE_ON(component)) tfprintf(stderr, __VA_ARGS__); \
  } while (0)
// HTTRACE_AT(component, level, format, ...)
#define HTTRACE_AT(component, lvl, ...)                                                   \
  do {                                                                                    \
    if (HTTRACE_ON(component) && HTTrace_level() >= (lvl)) tfprintf(stderr, __VA_ARGS__); \
  } while (0)

// Log settings of a configuration: default verdicts, log filters and the
// fast path that says no log output is configured.
//
// A filter holds up to six tests (status range, path, content type, client
// host, method, user agent); every test it has must pass. The first filter
// in configuration order that passes gives the three verdicts (write to the
// log files, echo to the console, send to syslog); without one the
// configuration's defaults apply. Filters are built while the configuration
// loads and only read afterwards, by every request thread without a lock.
#pragma once

struct LTHD;
struct HTList;
struct HTConfigData;
struct HTTemplate;

struct HTLogSettings {
  int gmtTime;           // LogTime GMT: log times and the log day in GMT
  int logByDefault;      // first default verdict, 1
  int consoleByDefault;  // LogToGUI
  int syslogByDefault;
  int hasYesFilter;  // a filter with a yes verdict was added
  HTList* filters;   // HTLogFilter*, NULL until the first filter
  int fastPath;      // set by HTLog_decideFastPath
};

struct HTLogFilter {
  int statusTest;
  int lowStatus;
  int highStatus;  // inclusive
  int pathTest;
  HTTemplate* path;
  int typeTest;
  const struct HTTokenRec* type;  // content-type token (corvlib/token.h)
  int hostTest;
  HTTemplate* host;  // lower-cased pattern
  int methodTest;
  int method;
  int agentTest;
  HTTemplate* agent;
  int log;
  int console;
  int syslog;
};

// What a finished request offers the filters.
struct HTLogFilterInput {
  int status;
  int method;
  const char* contentType;  // response content type, or NULL
  const char* path;         // the request's path, or NULL
  const char* host;         // client host name or dotted address
  const char* userAgent;    // or NULL
  const char* request;      // request line, for the trace
};

struct HTLogVerdict {
  int log;
  int console;
  int syslog;
};

// The defaults of a new configuration's log settings.
void HTLogConfig_init(HTConfigData* configuration);
// After every load: decides the fast path from the filters and outputs.
void HTLog_decideFastPath(HTConfigData* configuration, LTHD* lthd);
// Frees every filter of the configuration and the list.
void HTLogFilter_freeAll(HTConfigData* configuration, LTHD* lthd);

// Builds and appends one filter (the texts are copied; the host pattern is
// matched in lower case). Out of memory is fatal.
void HTLogFilter_add(int statusTest, int low, int high, int pathTest, const char* path, int typeTest, const char* type,
                     int hostTest, const char* host, int methodTest, int method, int agentTest, const char* agent,
                     int log, int console, int syslog, HTConfigData* configuration, LTHD* lthd);
// The directive wrappers: one test, the verdict v for all three verdicts.
void HTLogFilter_addHost(const char* pattern, int v, HTConfigData* configuration, LTHD* lthd);
void HTLogFilter_addReturnCode(int low, int high, int v, HTConfigData* configuration, LTHD* lthd);
// One AccessLogExcludeReturnCode word: a multiple of 100 stands for its
// class (300: 300-399), any other code for itself.
void HTLogFilter_addReturnCodeWord(int code, int v, HTConfigData* configuration, LTHD* lthd);
void HTLogFilter_addUrl(const char* pattern, int v, HTConfigData* configuration, LTHD* lthd);
void HTLogFilter_addMimeType(const char* type, int v, HTConfigData* configuration, LTHD* lthd);
void HTLogFilter_addMethod(int method, int v, HTConfigData* configuration, LTHD* lthd);
// The whole trimmed text is one pattern, blanks included.
void HTLogFilter_addUserAgent(const char* pattern, int v, HTConfigData* configuration, LTHD* lthd);

// The verdicts for a finished request under a configuration (its defaults
// when no filter passes; NULL configuration: log only).
HTLogVerdict HTLogFilter_decide(const HTConfigData* configuration, const HTLogFilterInput* input, LTHD* lthd);

// The early mark of HTLogFilter_markRequest (server/utils/log_record.h) for
// the thread's current request (cleared at every request start).
int HTLogFilter_isExcluded(LTHD* lthd);

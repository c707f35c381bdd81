// Log settings of a configuration: default verdicts, log filters and the
// fast path that says no log output is configured.
#pragma once

struct LTHD;
struct HTList;
struct HTConfigData;

struct HTLogSettings {
  int gmtTime;           // LogTime GMT: log times and the log day in GMT
  int logByDefault;      // first default verdict, 1
  int consoleByDefault;  // LogToGUI
  int syslogByDefault;
  int hasYesFilter;      // a filter with a yes verdict was added
  HTList* filters;       // HTLogFilter*, NULL until the first filter
  int fastPath;          // set by HTLog_decideFastPath
};

// The defaults of a new configuration's log settings.
void HTLogConfig_init(HTConfigData* configuration);
// After every load: decides the fast path from the filters and outputs.
void HTLog_decideFastPath(HTConfigData* configuration, LTHD* lthd);
// Frees every filter of the configuration and the list.
void HTLogFilter_freeAll(HTConfigData* configuration, LTHD* lthd);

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

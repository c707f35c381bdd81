// The application router's settings and applications, read from the
// ApplicationProxy module section of the server's configuration file, and
// the trace level that gates the router's traces.
#pragma once
#include <stddef.h>

#define APPSTEER_MAX_APPS 50
#define APPSTEER_MAX_STATUSES 16

// Parse results.
#define APPSTEER_ERR_SECTION (-1)  // no section, or no end of it
#define APPSTEER_ERR_SPACE (-4)    // a word, name or value too long; no memory
#define APPSTEER_ERR_OPEN (-5)     // the file does not open
#define APPSTEER_ERR_TEXT (-7)     // a bad name or value
#define APPSTEER_ERR_BUFFER (-8)   // initAppSteerParser was not called
#define APPSTEER_ERR_RULE (-9)     // a rule the tables refused; too many applications

struct AppSteerSettings {
  long retryInterval;  // appsteerretryinterval
  long adminPort;      // appsteeradminport
  long localPort;      // appsteerlocaldnxport
};

struct AppEntry {
  int enable;
  int statusCount;
  int statuses[APPSTEER_MAX_STATUSES];
};

struct AppTable {
  AppEntry apps[APPSTEER_MAX_APPS];
  int count;
};

extern AppSteerSettings gAppSteerSettings;
extern AppTable gAppTable;
// The two rule tables (indices of createTWIT), -1 until they exist.
extern int gCtxRootTable;
extern int gNonQuillonableTable;

// 0 off, 1, 2, 3 most detail.
int appsteerTraceLevel(void);
void appsteerSetTraceLevel(int level);
// A trace line on standard output when the trace level is at least level.
void appsteerStdoutTrace(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

int initAppSteerParser(void);
void freeAppSteerParser(void);
// Reads the first ApplicationProxy section of the file (the built-in path
// when path is null); 0 or a negative code.
int parseAppSteerConfig(const char* path);
// Parses a section's text (its words joined by blanks); 0 or a negative code.
int parseAppSteerSection(const char* text, size_t length);
int parseApplicationDef(const char* text, size_t length);

// The built-in configuration path: the engine's default configuration file.
const char* appsteerDefaultConfigPath(void);

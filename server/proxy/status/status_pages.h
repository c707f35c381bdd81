// The status-page registry, the "UsageFn" dispatcher and the helpers every
// Usage page shares (page header and footer, dates with catalog names, the
// up-since text, and writing a whole page as the request's reply).
//
// A Usage URL ("/Usage/Initial?x") picks its page by the last segment of
// its path: the first registered entry whose path equals the start of that
// segment, compared without case, so "/initial" and "/InitialX" both reach
// "/Initial". Pages write HTML into the request's status stream
// (lthd->HTStatusStream); the dispatcher sends it with its length.
//
// The registry only grows. Entries live in blocks that never move and the
// count is published after the entry is complete, so requests read it
// without a lock while the plug-in manager or the cache array add pages.
#pragma once
#include <stddef.h>
#include <time.h>

#include <string>

#include "server/utils/engine_export.h"

struct LTHD;
struct HTRespStream;

// A page generator: writes the page body into the request's status stream.
typedef void (*HTStatusPageFn)(LTHD* lthd);

struct HTStatusPage {
  const char* path;  // starts with "/"; kept, not copied
  int pathLength;
  HTStatusPageFn generator;
  const char* title;  // or NULL; kept, not copied
  int zero;
  int background;  // the body uses the background image
  int refresh;     // the footer links a reload of the page
  int listed;      // shown on the list page
};

// Registers the internal functions "UsageFn", "BoneheadProxy", "QVAdvisor",
// "CacheAgentService" and "TraceFn", the built-in pages, the cache agent's
// hooks in the log writer, and formats the up-since text (start-up; a
// second call only registers what is missing).
void HTStatus_registerPages(LTHD* lthd);
// Adds a page under a path ("/API"); a path already registered (exact,
// case-sensitive) is ignored. Path and title are kept, not copied.
HT_EXPORT void add_status_page(const char* path, HTStatusPageFn generator, const char* title, int zero, int background,
                               int refresh, int listed);
// Entries in registration order: the count, and entry n (NULL outside).
int HTStatus_pageCount(void);
const HTStatusPage* HTStatus_page(int n);
// The entry that serves a path segment ("/Listing" gives "/List"), or NULL.
const HTStatusPage* HTStatus_findPage(const char* segment);

// The "UsageFn" internal function; *rc = 200.
void HTStatus(LTHD* lthd, int* rc);
void UsagePage_header(HTRespStream* stream, const HTStatusPage* entry);
void UsagePage_footer(HTRespStream* stream, const HTStatusPage* entry, LTHD* lthd);

// strftime with "%A" and "%B" taken from the catalog's weekday and month
// names (catalog 1 set 2; English by default). The length written.
size_t HTDate_format(char* buf, size_t size, const char* pattern, const struct tm* time);
// The start time as the pages show it (message 627's pattern in local time;
// in the pl_PL, hu_HU, ru_RU and cs_CZ locales through that locale's own
// names when the system has it).
const char* HTStatus_upSince(void);
// Formats the up-since text of a time for a locale ("en_US", "pl_PL"),
// in the code page the pages declare.
std::string HTStatus_formatUpSince(time_t when, const char* locale);

// Writing into the status stream of the request.
void HTStatus_put(LTHD* lthd, const std::string& text);
// printf-style (positional conversions allowed) into the status stream.
void HTStatus_printf(LTHD* lthd, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A text made safe for HTML content and attribute values.
std::string HTStatus_escape(const char* text);
// Sends a page as the whole reply of an internal function: the header
// section (content type, length, extra lines added before) and the body.
// No header section for an HTTP/0.9 request; a HEAD request gets the
// section only.
void HTStatus_sendPage(LTHD* lthd, const char* contentType, const std::string& body);
// The character set the pages declare: the code page of the locale.
const char* HTStatus_charset(void);

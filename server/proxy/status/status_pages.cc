// The status-page registry, the "UsageFn" dispatcher, page header and
// footer, dates with catalog names and the up-since text.
#include "server/proxy/status/status_pages.h"

#include <locale.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unicode/ucnv.h>

#include <atomic>
#include <mutex>

#include "catalogs/messages.h"
#include "corvlib/catalog.h"
#include "corvlib/htstring.h"
#include "corvlib/httime.h"
#include "corvlib/lthd.h"
#include "corvlib/memory.h"
#include "corvlib/request.h"
#include "corvlib/respheader.h"
#include "corvlib/stream.h"
#include "corvlib/token.h"
#include "corvlib/trace.h"
#include "server/config/plugin_classes.h"
#include "server/proxy/request/error_reply.h"
#include "server/proxy/request/reply_headers.h"
#include "server/proxy/status/cache_agent.h"
#include "server/proxy/status/cache_pages.h"
#include "server/proxy/status/plugin_bonehead.h"
#include "server/proxy/status/trace_page.h"
#include "server/proxy/status/usage_pages.h"
#include "server/runtime/locale_info.h"
#include "server/utils/status_text.h"
#include "server/utils/sthd.h"

namespace {

// Keeps the table of status pages and turns a request for one into a complete reply. Registration
// fills the table and fixes the up-since text once. For each request the dispatcher points the
// thread's status stream at a local string, picks the page by the last path segment, runs its
// generator between header and footer, and sends the string with its exact length. The date
// helpers put catalog day and month names into strftime patterns.
constexpr HTTraceComponent kTrace = HT_TRACE_AGE;

// ---- The registry ----

constexpr int kBlockSize = 64;
// 64 blocks of 64 entries allow 4096 pages. A block is never moved or freed, so a pointer to an
// entry stays valid while the table grows.
constexpr int kBlocks = 64;

// Writers take the mutex; readers take no lock. They rely on blocks and count being stored with
// release and loaded with acquire, so an entry must be complete before count covers it.
struct Registry {
  std::mutex writer;
  std::atomic<HTStatusPage*> blocks[kBlocks] = {};
  std::atomic<int> count{0};
};

Registry& registry() {
  static Registry* r = new Registry;  // read by request threads until exit
  return *r;
}

// Entry 70 is element 6 of block 1. The caller must have checked n against count; null means the
// block isn't allocated yet.
HTStatusPage* slot(Registry& r, int n) {
  HTStatusPage* block = r.blocks[n / kBlockSize].load(std::memory_order_acquire);
  return block ? &block[n % kBlockSize] : nullptr;
}

// ---- Up-since text ----

std::mutex g_upSinceLock;
// Empty until the first registration. Once it holds text it isn't written again, which is why
// HTStatus_upSince can hand out the pointer after releasing the lock.
char g_upSince[200];

// Locales whose up-since text uses the system's own names.
struct NamedLocale {
  const char* locale;
  const char* systemName;
};
constexpr NamedLocale kNamedLocales[] = {
    {"pl_PL", "pl_PL.UTF-8"}, {"hu_HU", "hu_HU.UTF-8"}, {"ru_RU", "ru_RU.UTF-8"}, {"cs_CZ", "cs_CZ.UTF-8"}};

// UTF-8 text in the code page of the pages.
std::string toCodePage(const std::string& utf8) {
  const char* cp = HTStatus_charset();
  if (!cp || !*cp || strcasecomp(cp, "UTF-8") == 0 || strcasecomp(cp, "utf8") == 0) return utf8;
  // Room for four output bytes per input byte plus a few spare. If the conversion still fails, the
  // UTF-8 text is returned unchanged.
  std::string out(utf8.size() * 4 + 8, '\0');
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = ucnv_convert(cp, "UTF-8", out.data(), static_cast<int32_t>(out.size()), utf8.data(),
                           static_cast<int32_t>(utf8.size()), &err);
  if (U_FAILURE(err) || n < 0) return utf8;
  out.resize(static_cast<size_t>(n));
  return out;
}

// ---- Catalog names ----

struct DateNames {
  const char* weekday[7];
  const char* month[12];
};

// The names are looked up on the first call and kept for the life of the process. Initialization
// of the function's static makes concurrent first callers wait for one finished set.
const DateNames& dateNames() {
  static const DateNames* names = [] {
    static const char* const kDays[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
    static const HTFormMsgNumber kDayNumbers[7] = {HT_FORM_MSG_SUNDAY,    HT_FORM_MSG_MONDAY,   HT_FORM_MSG_TUESDAY,
                                                   HT_FORM_MSG_WEDNESDAY, HT_FORM_MSG_THURSDAY, HT_FORM_MSG_FRIDAY,
                                                   HT_FORM_MSG_SATURDAY};
    static const char* const kMonths[12] = {"January", "February", "March",     "April",   "May",      "June",
                                            "July",    "August",   "September", "October", "November", "December"};
    auto* n = new DateNames;
    for (int i = 0; i < 7; ++i)
      n->weekday[i] = HTCatalog_text(HT_CATALOG_FORMS, HT_SET_FORM_TEXTS, kDayNumbers[i], kDays[i]);
    // Months rely on consecutive message numbers starting at HT_FORM_MSG_JANUARY, while the
    // weekdays have a number table of their own.
    for (int i = 0; i < 12; ++i)
      n->month[i] = HTCatalog_text(HT_CATALOG_FORMS, HT_SET_FORM_TEXTS, HT_FORM_MSG_JANUARY + i, kMonths[i]);
    return n;
  }();
  return *names;
}

// A name put into a strftime pattern: its "%" doubled.
void appendName(std::string& out, const char* name) {
  for (const char* p = name; *p; ++p) {
    out += *p;
    if (*p == '%') out += '%';
  }
}

// ---- The page stream: collects what the generators write ----

struct PageStream {
  // Must stay the first member: pageBlock gets a pointer to base and casts it back to the whole
  // PageStream. The string belongs to the caller.
  HTRespStream base;
  std::string* text;
};

int pageBlock(HTRespStream* s, const char* data, int length) {
  if (data && length > 0) reinterpret_cast<PageStream*>(s)->text->append(data, static_cast<size_t>(length));
  return HT_STREAM_OK;
}
int pageString(HTRespStream* s, const char* text) {
  return text ? pageBlock(s, text, static_cast<int>(strlen(text))) : HT_STREAM_OK;
}
int pageCharacter(HTRespStream* s, int c) {
  char ch = static_cast<char>(c);
  return pageBlock(s, &ch, 1);
}
// Nothing to release, because the stream and its string are locals of the dispatcher.
int pageDone(HTRespStream*) { return HT_STREAM_OK; }
int pageQuery(HTRespStream*, int* out) {
  if (out) *out = 0;
  return HT_STREAM_OK;
}
int pageMessage(HTRespStream*, int, void*) { return HT_STREAM_OK; }
int pageHeaders(HTRespStream*, HTRespHead*) { return HT_STREAM_OK; }

const HTRespStreamClass kPageStream = {"StatusPage", pageDone,  pageDone,    pageCharacter, pageString,
                                       pageBlock,    pageQuery, pageMessage, pageHeaders};

HTRqstObj* requestOf(LTHD* lthd) {
  STHD* s = HTSthd(lthd);
  return s ? s->rq.request : nullptr;
}

// The request argument up to its query.
std::string argumentPath(LTHD* lthd) {
  // strcspn gives the full length when there is no "?", so "/Usage/RCA?3" and "/Usage/RCA" both
  // yield "/Usage/RCA".
  const char* arg = lthd->HTReqArg ? lthd->HTReqArg : "";
  return std::string(arg, strcspn(arg, "?"));
}

// ---- The built-in pages ----

struct Builtin {
  const char* path;
  HTMsgNumber titleNumber;  // HT_MSG_NONE: the title is built in only
  const char* title;
  int background, refresh, listed;
  HTStatusPageFn generator;
};

// The order here is the order of registration, and the lookup returns the first match.
const Builtin kBuiltins[] = {
    {"/Unknown", HT_MSG_NONE, "Unknown status page", 1, 0, 0, UsagePage_Unknown},
    {"/Initial", HT_MSG_PAGE_BASIC_STATISTICS, "Basic Statistics", 1, 1, 1, UsagePage_Initial},
    {"/Detail", HT_MSG_NONE, "Activity Statistics detail", 1, 1, 1, UsagePage_Detail},
    {"/Netstat", HT_MSG_PAGE_NETWORK_STATISTICS, "Network Statistics", 1, 1, 1, UsagePage_Netstat},
    {"/Logs", HT_MSG_PAGE_ACCESS_LOGS, "Access Logs", 1, 1, 1, UsagePage_Logs},
    {"/eventlog", HT_MSG_NONE, "Event Logs", 1, 1, 1, UsagePage_EventLog},
    {"/proxylog", HT_MSG_NONE, "Proxy Logs", 1, 1, 1, UsagePage_ProxyLog},
    {"/Blank", HT_MSG_NONE, "Blank Usage page", 1, 0, 0, UsagePage_Blank},
    {"/List", HT_MSG_NONE, "List of all Usage pages", 1, 0, 0, UsagePage_List},
    {"/Frame", HT_MSG_NONE, "Frame for status pages", 0, 0, 0, UsagePage_Frame},
    {"/Cache", HT_MSG_NONE, "Cache Status", 1, 1, 1, UsagePage_Cache},
    {"/Config", HT_MSG_NONE, "Config page", 1, 0, 1, UsagePage_Config},
    {"/FindURL", HT_MSG_NONE, "Find a URL", 1, 0, 1, UsagePage_FindURL},
};

}  // namespace

// ---- Registry ----

void add_status_page(const char* path, HTStatusPageFn generator, const char* title, int zero, int background,
                     int refresh, int listed) {
  // An empty path would have length 0 and so match every segment in HTStatus_findPage.
  if (!path || !*path) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.writer);
  // Relaxed is enough, since count changes only under the lock held here.
  const int n = r.count.load(std::memory_order_relaxed);
  for (int i = 0; i < n; ++i) {
    // The first registration of a path stays; later ones are dropped silently, so registering
    // twice does no harm.
    if (strcmp(slot(r, i)->path, path) == 0) return;
  }
  if (n >= kBlockSize * kBlocks) HTMemory_outOfMemory("QTRWSTATUS", "server/proxy/HTStatus", __LINE__, 0);
  // Blocks are allocated when first needed: page 64 is the first to use block 1.
  if (!r.blocks[n / kBlockSize].load(std::memory_order_relaxed)) {
    auto* block = new (std::nothrow) HTStatusPage[kBlockSize]();
    if (!block)
      HTMemory_outOfMemory("QTRWSTATUS", "server/proxy/HTStatus", __LINE__, sizeof(HTStatusPage) * kBlockSize);
    r.blocks[n / kBlockSize].store(block, std::memory_order_release);
  }
  // Only the path and title pointers are stored, so both strings must live as long as the
  // registry, which is until exit.
  HTStatusPage* e = slot(r, n);
  *e = HTStatusPage{path, static_cast<int>(strlen(path)), generator, title, zero, background, refresh, listed};
  HTTRACE(kTrace, "Status...... page %d is \"%s\".\n", n, path);
  // Stored last, so a reader that sees the new count also sees the finished entry and its block.
  r.count.store(n + 1, std::memory_order_release);
}

int HTStatus_pageCount(void) { return registry().count.load(std::memory_order_acquire); }

const HTStatusPage* HTStatus_page(int n) {
  Registry& r = registry();
  if (n < 0 || n >= r.count.load(std::memory_order_acquire)) return nullptr;
  return slot(r, n);
}

const HTStatusPage* HTStatus_findPage(const char* segment) {
  if (!segment) return nullptr;
  const int n = HTStatus_pageCount();
  for (int i = 0; i < n; ++i) {
    const HTStatusPage* e = HTStatus_page(i);
    HTTRACE(kTrace, "Is it....... %s?\n", e->path);
    // A prefix match: only the first pathLength characters of the segment count, so "/Logs2" finds
    // "/Logs". A page whose path begins with that of an earlier page could never be reached.
    if (strncasecomp(e->path, segment, static_cast<size_t>(e->pathLength)) == 0) return e;
  }
  return nullptr;
}

void HTStatus_registerPages(LTHD*) {
  AddInternalFunction("UsageFn", HTStatus);
  AddInternalFunction("BoneheadProxy", Bonehead);
  AddInternalFunction("QVAdvisor", QVAdvisor);
  AddInternalFunction("CacheAgentService", CacheAgentService);
  AddInternalFunction("TraceFn", TraceFn);
  for (const Builtin& b : kBuiltins) {
    const char* title =
        b.titleNumber ? HTCatalog_text(HT_CATALOG_ENGINE, HT_SET_ENGINE_MESSAGES, b.titleNumber, b.title) : b.title;
    add_status_page(b.path, b.generator, title, 0, b.background, b.refresh, b.listed);
  }
  HTCacheAgent_init();
  std::lock_guard<std::mutex> guard(g_upSinceLock);
  // Only the first call sets the time; a later registration must not make the server look newly
  // started.
  if (!g_upSince[0]) {
    std::string text = HTStatus_formatUpSince(static_cast<time_t>(HTTime_now()), localeGetCurrent());
    snprintf(g_upSince, sizeof g_upSince, "%s", text.c_str());
  }
}

// ---- Dates ----

size_t HTDate_format(char* buf, size_t size, const char* pattern, const struct tm* t) {
  if (!buf || size == 0) return 0;
  // Callers get an empty string, not stale bytes, when the pattern or time is missing.
  buf[0] = '\0';
  if (!pattern || !t) return 0;
  const DateNames& names = dateNames();
  std::string p;
  // The limit is tested before each pattern character, so an inserted name may carry the result
  // past 255.
  for (const char* c = pattern; *c && p.size() < 255; ++c) {
    if (*c != '%') {
      p += *c;
      continue;
    }
    // %A and %B are replaced by catalog names here, so strftime sees them as plain text. An index
    // out of range takes the last branch and leaves the directive to strftime.
    if (c[1] == 'A' && t->tm_wday >= 0 && t->tm_wday < 7) {
      appendName(p, names.weekday[t->tm_wday]);
      ++c;
    } else if (c[1] == 'B' && t->tm_mon >= 0 && t->tm_mon < 12) {
      appendName(p, names.month[t->tm_mon]);
      ++c;
    } else {
      p += '%';
      // The "%" and the character after it are copied as a pair. Otherwise "%%A", a literal
      // percent sign and an A, would be misread as containing "%A".
      if (c[1]) p += *++c;
    }
  }
  if (p.empty()) return 0;
  return strftime(buf, size, p.c_str(), t);
}

std::string HTStatus_formatUpSince(time_t when, const char* locale) {
  const char* pattern =
      HTCatalog_text(HT_CATALOG_ENGINE, HT_SET_ENGINE_MESSAGES, HT_MSG_PAGE_DATE_FORMAT, "%A, %B %d %Y at %H:%M:%S");
  struct tm tm;
  localtime_r(&when, &tm);
  char buf[200];
  for (const NamedLocale& n : kNamedLocales) {
    // Five characters decide, so a locale such as "pl_PL.ISO8859-2" still selects the "pl_PL" row.
    if (!locale || strncmp(locale, n.locale, 5) != 0) continue;
    // newlocale returns null when the system lacks the locale; the text is then built with the
    // catalog names below.
    if (locale_t loc = newlocale(LC_TIME_MASK, n.systemName, static_cast<locale_t>(0))) {
      size_t len = strftime_l(buf, sizeof buf, pattern, &tm, loc);
      freelocale(loc);
      if (len > 0) return toCodePage(std::string(buf, len));
    }
    break;
  }
  size_t len = HTDate_format(buf, sizeof buf, pattern, &tm);
  // The length matters: after a result of 0 from strftime the buffer's contents are unspecified,
  // and this gives an empty string.
  return std::string(buf, len);
}

const char* HTStatus_upSince(void) {
  std::lock_guard<std::mutex> guard(g_upSinceLock);
  return g_upSince;
}

const char* HTStatus_charset(void) {
  // Looked up once per process, so a later change of locale doesn't alter the charset. The buffer
  // is static because its address is returned.
  static const char* charset = [] {
    static char cp[LOCALE_CODEPAGE_LEN];
    localeCodePage(localeGetCurrent(), cp);
    return cp;
  }();
  return charset;
}

// ---- Writing ----

void HTStatus_put(LTHD* lthd, const std::string& text) {
  if (lthd && lthd->HTStatusStream)
    HTRespStream_putBlock(lthd->HTStatusStream, text.data(), static_cast<int>(text.size()));
}

void HTStatus_printf(LTHD* lthd, const char* format, ...) {
  if (!lthd || !lthd->HTStatusStream || !format) return;
  char small[1024];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) return;
  // Up to 1023 characters fit beside the terminator. Longer text is formatted again into a buffer
  // of exactly n + 1 bytes, with a fresh va_start because the first pass has used up the
  // arguments.
  if (static_cast<size_t>(n) < sizeof small) {
    HTRespStream_putBlock(lthd->HTStatusStream, small, n);
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  va_start(args, format);
  vsnprintf(big.data(), big.size(), format, args);
  va_end(args);
  HTRespStream_putBlock(lthd->HTStatusStream, big.data(), n);
}

std::string HTStatus_escape(const char* text) {
  std::string out;
  HTEscapeHTMLText_append(out, text ? text : "");
  return out;
}

void HTStatus_sendPage(LTHD* lthd, const char* contentType, const std::string& body) {
  HTRqstObj* request = requestOf(lthd);
  if (!lthd || !request || !request->head) return;
  HTToken type = HTToken_for(contentType);
  lthd->HTContentType = type;
  // Only HTML replies are labelled with the charset of the status pages.
  if (type == HTToken_html()) request->charset = HTToken_for(HTStatus_charset());
  lthd->HTOut.status = 200;
  lthd->HTReplyReason = const_cast<char*>(status_text(200));
  lthd->HTOut.content_length = static_cast<int64_t>(body.size());
  HTRespStream* stream = request->head;
  int64_t* counter = &request->bytesTotal;
  // Major version 0 means HTTP/0.9, which has no status line or headers, so such a client gets the
  // bare body. Status, reason and length are set above because they must be in place before the
  // header section is built.
  if (lthd->HTClientProtocolMajor != 0) {
    if (char* section = HTReplyHeaders(lthd))
      HTOutput_write(section, static_cast<int>(strlen(section)), stream, counter, lthd);
  }
  if (!body.empty()) HTOutput_write(body.data(), static_cast<int>(body.size()), stream, counter, lthd);
  HTRespStream_free(stream);
}

// ---- Header, footer, dispatch ----

void UsagePage_header(HTRespStream* s, const HTStatusPage* e) {
  // A null page is allowed and gives a header without title or background.
  std::string out = "<html><head>\n";
  if (e && e->title) out += "<title>" + HTStatus_escape(e->title) + "</title>\n";
  out += "<meta name=\"GENERATOR\" content=\"";
  out += HTStatus_escape(HTServerIdentity_title());
  out += "\">\n</head>\n";
  if (e && e->background) out += "<body background=\"/cpicons/statusBG.jpg\">\n";
  HTRespStream_putString(s, out.c_str());
}

void UsagePage_footer(HTRespStream* s, const HTStatusPage* e, LTHD* lthd) {
  std::string out;
  // The refresh link repeats the request's own path and query, so following it shows the same
  // page, for example the same array member.
  if (e && e->refresh && lthd) {
    out += "<p><center>\n<a href=\"";
    out += HTStatus_escape(argumentPath(lthd).c_str());
    if (lthd->HTReqQuery && *lthd->HTReqQuery) out += "?" + HTStatus_escape(lthd->HTReqQuery);
    out += "\">";
    // The catalog text has to supply the closing anchor tag as well as the image, as the default
    // does.
    out += HTCatalog_text(HT_CATALOG_ENGINE, HT_SET_ENGINE_MESSAGES, HT_MSG_PAGE_REFRESH_IMAGE,
                          "<img alt=\"Refresh now\" src=\"/cpicons/statusSB.gif\"></a>\n");
  }
  out += "</body></html>\n";
  HTRespStream_putString(s, out.c_str());
}

void HTStatus(LTHD* lthd, int* rc) {
  if (rc) *rc = 200;
  if (!lthd) return;
  HTRespHeader_add("Cache-Control", "no-cache", lthd);
  HTRespHeader_add("Pragma", "no-cache", lthd);
  HTTRACE(kTrace, "HTStatus..... entered.\n");
  std::string page;
  // Generators write through lthd->HTStatusStream; collecting their output in a string lets the
  // content length be known before the headers go out.
  PageStream stream{{&kPageStream, nullptr}, &page};
  HTRespStream* saved = lthd->HTStatusStream;
  lthd->HTStatusStream = &stream.base;
  lthd->HTStatusQuery = lthd->HTReqQuery;

  std::string path = argumentPath(lthd);
  size_t slash = path.rfind('/');
  const HTStatusPage* e = nullptr;
  if (slash != std::string::npos) {
    // The slash is kept because registered paths begin with one: "/Usage/RCA" gives "/RCA".
    const char* segment = path.c_str() + slash;
    HTTRACE(kTrace, "HTStatus.... display for page \"%s\".\n", segment);
    e = HTStatus_findPage(segment);
  }
  if (e) {
    int index = 0;
    while (HTStatus_page(index) && HTStatus_page(index) != e) ++index;
    HTTRACE(kTrace, "Status...... generator calling function %s at index %d.\n", e->path, index);
  } else {
    HTTRACE(kTrace, "HTStatus.... unrecognized page!\n");
    // Should "/Unknown" not be registered either, e stays null and UsagePage_Unknown is called
    // directly below.
    e = HTStatus_findPage("/Unknown");
  }
  UsagePage_header(&stream.base, e);
  if (e && e->generator) {
    e->generator(lthd);
  } else {
    UsagePage_Unknown(lthd);
  }
  UsagePage_footer(&stream.base, e, lthd);
  HTTRACE(kTrace, "HTStatus.... generator function done.\n");
  // Must be undone before returning, since the stream and the string it fills are locals.
  lthd->HTStatusStream = saved;
  HTStatus_sendPage(lthd, "text/html", page);
}

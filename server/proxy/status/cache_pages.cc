// The cache and configuration Usage pages and the advisor report.
#include "server/proxy/status/cache_pages.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unicode/unum.h>
#include <unicode/ustring.h>

#include <fstream>

#include "corvlib/file.h"
#include "corvlib/htstring.h"
#include "corvlib/httime.h"
#include "corvlib/lthd.h"
#include "corvlib/respheader.h"
#include "corvlib/trace.h"
#include "server/cache/cache_instance.h"
#include "server/cache/cfs_ops.h"
#include "server/cache/store_messages.h"
#include "server/config/config.h"
#include "server/config/pattern_values.h"
#include "server/config/static_config.h"
#include "server/proxy/cache_road/admission.h"
#include "server/proxy/status/status_pages.h"
#include "server/rca/rca.h"
#include "server/runtime/config_paths.h"
#include "server/runtime/locale_info.h"
#include "server/snmp/snmp_stats.h"
#include "server/utils/engine_messages.h"
#include "server/utils/host_services.h"
#include "server/utils/server_stats.h"

namespace {

// Builds the HTML of the cache status, URL lookup and configuration file pages, and a one-line
// text reply for an advisor. The lookup and configuration pages first decode the request's query.
// The configuration page then compares the path with the loaded files and masks secrets line by
// line before it shows them. The cache page takes its figures from the request statistics and the
// cache handle. URLs, paths, file lines and cached headers pass through HTStatus_escape before
// they enter the HTML.
constexpr HTTraceComponent kTrace = HT_TRACE_AGE;

// The current configuration's cache goes before the one from HTCFs_GetHandle. The result can be
// null, which the pages treat as a cache that is missing or offline.
HTCFsHandle* cacheOf(LTHD* lthd) {
  const HTConfigData* c = HTConfig_current(lthd);
  if (c && c->cache) return c->cache;
  return HTCFs_GetHandle(nullptr);
}

bool online(HTCFsHandle* fs) {
  int error = 0;
  return fs && HTCFs_IsOnline(fs, &error) == 1;
}

// Gives 0 while nothing has been counted, instead of dividing by zero; 1 of 8 gives 12.5.
double percent(double part, double whole) { return whole > 0 ? part / whole * 100.0 : 0.0; }

std::string rateRow(const char* label, double rate) {
  return std::string("<tr><td>") + label + "</td><td>" + HTCachePage_rate(rate, localeGetCurrent()) + "</td></tr>\n";
}

// A name of the configuration vocabulary folded: lower case, no "-" or "_".
std::string folded(const std::string& word) {
  std::string out;
  for (char c : word) {
    if (c != '-' && c != '_') out += static_cast<char>(tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

bool endsWith(const std::string& s, const char* tail) {
  size_t n = strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// How many value words of a directive stay visible before the secret
// starts; -1 when the directive carries no secret.
int visibleWords(const std::string& directive) {
  std::string d = folded(directive);
  if (d == "sslcrlldapserver") return 3;  // host port user pass-phrase
  // Tested before the words below, so a name such as "PasswordFile" keeps its path visible.
  if (endsWith(d, "file")) return -1;     // a path to a file, not its contents
  // The first four words match anywhere in the name; the last two names must match as a whole.
  if (d.find("password") != std::string::npos || d.find("passwd") != std::string::npos ||
      d.find("passphrase") != std::string::npos || d.find("community") != std::string::npos || d == "serverpass" ||
      d == "verserverpass") {
    return 0;
  }
  return -1;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The files the configuration page may show: every loaded configuration
// file and the SOCKS file.
bool mayShow(const std::string& path, LTHD* lthd) {
  for (int i = 0; i < HTConfig_getConfigFileCount(); ++i) {
    const char* f = HTConfig_getConfigFile(i);
    if (f && path == f) return true;
  }
  return path == HTCachePage_socksFile(lthd);
}

// A path as the query of a link: "%", "&", "#", "+", blanks and controls
// encoded, so that the browser sends it back as it is.
std::string queryEncoded(const std::string& path) {
  std::string out;
  for (unsigned char c : path) {
    // "/a b%.conf" becomes "/a%20b%25.conf". The percent sign has to be encoded itself, or the
    // decoding in UsagePage_Config would take it for the start of a code.
    if (c <= ' ' || c == '%' || c == '&' || c == '#' || c == '+' || c == '"' || c >= 0x7f) {
      char hex[4];
      snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string fileEntry(const std::string& path) {
  // Two encodings in this order: first for the query, which UsagePage_Config undoes, then for the
  // HTML attribute, which the browser undoes.
  return "<li><a href=\"/Usage/Config?" + HTStatus_escape(queryEncoded(path).c_str()) + "\">" +
         HTStatus_escape(path.c_str()) + "</a></p>\n";
}

// One table row with a time of the cache index.
std::string timeRow(const char* label, uint32_t when) {
  // A time of 0 means that none is known and shows as "-".
  char text[64] = "-";
  if (when) {
    time_t t = static_cast<time_t>(when);
    ctime_r(&t, text);
    // ctime_r ends its text with a newline, which is cut off here.
    text[strcspn(text, "\n")] = '\0';
  }
  return std::string("   <tr><td>") + label + "</td><td>" + text + "</td></tr>\n";
}

void findUrlReport(const std::string& url, LTHD* lthd) {
  HTTRACE(kTrace, "Finding..... file for URL \"%s\".\n", url.c_str());
  const HTConfigData* c = HTConfig_current(lthd);
  std::string out = "<center><h2>URL Information</h2></center>\n<p>Information on URL <b>";
  out += HTStatus_escape(url.c_str());
  out += "</b>:<p>Report from Local cache : <ul><li>";
  // With cacheByIncomingUrl, a bare path is not judged, because the check below needs the
  // translated name.
  if (c && c->cacheByIncomingUrl && url[0] == '/') {
    out += "Untranslated name provided - unable to determine cachability.\n";
  } else if (HTAdmit_IsCacheable(url.c_str(), nullptr, lthd)) {
    out += "<b>URL</b> does not prevent <b>caching</b>.\n";
  } else {
    out += "<b>URL</b> prevents <b>caching</b>.\n";
  }
  HTCFsHandle* fs = cacheOf(lthd);
  HTCFileDesc* fd = nullptr;
  int vary = 0, valid = 0, error = 0;
  // The URL's refresh interval goes into the open as the maximum age.
  const uint32_t maxAge = static_cast<uint32_t>(get_refresh_interval(url.c_str(), lthd));
  if (fs) {
    HTCFsOps_OpenRead(fs, &fd, url.c_str(), 0, maxAge, 0, 0, HTC_EXP_NORMAL + HTC_EXPEXT_NO_UPDATE * 256, 0, nullptr,
                      nullptr, &vary, &valid, &error);
  }
  // A missing cache, a failed open and an open without a descriptor all read as "not in the
  // cache".
  if (!fs || error != 0 || !fd) {
    out += "<li>This URL is currently <em>not</em> in the cache.\n</ul>\n";
  } else {
    HTCAttr attr{};
    HTCFsOps_GetAttr(fd, &attr);
    // An entry that is not valid is still open, so its index data and headers are shown as well.
    out += valid == 1 ? "<li>This URL is currently in the cache.\n</ul>\n"
                      : "<li>This URL in cache is not valid or is stale.\n</ul>\n";
    out += "<center><table border=1 cellpadding=4>\n<caption>Cache index information</caption>\n";
    out += timeRow("Sent time:", attr.sent_time);
    out += timeRow("Expiry:", attr.expires);
    out += timeRow("Last-modified:", attr.last_modified);
    char line[160];
    snprintf(line, sizeof line, "   <tr><td>Must-revalidate</td><td>%s</td></tr>\n",
             attr.flags & HTC_F_REVALIDATE ? "YES" : "NO");
    out += line;
    snprintf(line, sizeof line, "   <tr><td>Max-unused</td><td>%u seconds</td></tr>\n", attr.max_unused);
    out += line;
    snprintf(line, sizeof line, "   <tr><td>Size:</td><td>%u</td></tr>\n   <tr><td>Uses:</td><td>%u</td></tr>\n",
             attr.size, static_cast<unsigned>(attr.usage_count));
    out += line;
    out += "</table></center>\n";
    // One byte more than the read may fill, so that headers[bytes] can take the terminator even
    // after a full 2000 bytes.
    char headers[2001];
    int bytes = 0, cl = 0, e = 0;
    HTCFsOps_ReadHeaders(fd, headers, 2000, &bytes, &cl, &e);
    if (e == 0 && bytes > 0) {
      headers[bytes] = '\0';
      out += "<p>Header section from the cache file:\n<center><table border=1><tr><td><pre>\n";
      out += HTStatus_escape(std::string(headers, static_cast<size_t>(bytes)).c_str());
      out += "</pre></td></tr></table></center>\n";
    }
    // Pairs with the open above; this branch is reached with an open descriptor alone.
    HTCFsOps_Close(&fd, &e);
  }
  out += "<hr width=80%>\n";
  std::string array;
  // Asked whether or not the local cache had the URL, so the report also covers the array.
  HTRCA_diagnoseUrl(url.c_str(), &array, lthd);
  out += array;
  HTStatus_put(lthd, out);
}

}  // namespace

// Formats with a point and then swaps it if the locale's decimal separator is a comma: 12.34 gives
// "12.3%" for en_US and "12,3%" for de_DE. If ICU fails or names another separator, the point
// stays.
std::string HTCachePage_rate(double rate, const char* locale) {
  char text[64];
  snprintf(text, sizeof text, "%.1f", rate);
  UErrorCode status = U_ZERO_ERROR;
  UNumberFormat* f = unum_open(UNUM_DECIMAL, nullptr, 0, locale, nullptr, &status);
  if (f && U_SUCCESS(status)) {
    UChar symbol[8];
    int32_t n = unum_getSymbol(f, UNUM_DECIMAL_SEPARATOR_SYMBOL, symbol, 8, &status);
    if (U_SUCCESS(status) && n == 1 && symbol[0] == u',') {
      if (char* dot = strchr(text, '.')) *dot = ',';
    }
  }
  // Closed outside the test above, so a formatter is also released when the symbol lookup failed.
  if (f) unum_close(f);
  return std::string(text) + "%";
}

std::string HTCachePage_findUrlArg(const char* query) {
  if (!query) return "";
  // The parameter's name is not looked at: the value runs from the first "=" to the next "&" or
  // the end.
  const char* eq = strchr(query, '=');
  if (!eq) return "";
  std::string value(eq + 1, strcspn(eq + 1, "&"));
  // Has to come before the decoding, or a plus sign sent as "%2B" would turn into a blank too:
  // "url=a%2Bb+c" gives "a+b c".
  for (char& ch : value) {
    if (ch == '+') ch = ' ';
  }
  HTUnEscape(value.data());
  // Decoding in place shortens the text but not the string object, so its size is set to the
  // terminator's position.
  value.resize(strlen(value.c_str()));
  return value;
}

// Serves both the link on the configuration page and the check in mayShow, so the two agree on the
// path.
std::string HTCachePage_socksFile(LTHD* lthd) {
  const HTConfigData* c = HTConfig_current(lthd);
  return HTConfigPath_socksFile(c ? c->socksConfigFile : nullptr, HTMyStaticConfig.serverRoot,
                                HTConfig_getServerRuleFile(), HTDaemon_getEtc());
}

// "SNMPCommunity abc" becomes "SNMPCommunity ********". For a directive with three visible words,
// "SSLCRLLdapServer h 389 u pw" becomes "SSLCRLLdapServer h 389 u ********".
std::string HTCachePage_maskLine(const std::string& line) {
  size_t p = 0;
  while (p < line.size() && isBlank(line[p])) ++p;
  // A commented-out directive ("# SNMPCommunity old") is masked as the
  // directive would be: an old secret kept in a comment is a secret still.
  while (p < line.size() && (line[p] == '#' || isBlank(line[p]))) ++p;
  if (p >= line.size()) return line;
  size_t end = p;
  while (end < line.size() && !isBlank(line[end])) ++end;
  int keep = visibleWords(line.substr(p, end - p));
  if (keep < 0) return line;
  size_t q = end;
  // Each turn skips blanks and then one visible word; the last turn stops at the first character
  // of the secret, which q then marks.
  for (int w = 0; w <= keep; ++w) {
    while (q < line.size() && isBlank(line[q])) ++q;
    if (q >= line.size()) return line;  // no secret on the line
    if (w == keep) break;
    while (q < line.size() && !isBlank(line[q])) ++q;
  }
  // Everything from the secret to the end of the line is dropped, so a value with blanks in it is
  // covered as a whole. The fixed number of asterisks does not tell its length.
  return line.substr(0, q) + "********";
}

void UsagePage_Cache(LTHD* lthd) {
  HTCFsHandle* fs = cacheOf(lthd);
  const int64_t checked = fs ? HTCFs_CacheCheckTime(fs) : 0;
  const int64_t now = HTTime_now();
  HTTRACE(kTrace, "Now=%u, CLST=%u\n", static_cast<unsigned>(now), static_cast<unsigned>(checked));
  // Tested before the handle, so a server with caching off gets that message and not the one about
  // a cache that is not initialized.
  if (HTMyStaticConfig.cachingOff) {
    HTStatus_put(lthd, HTMsg(HT_MSG_PAGE_CACHING_OFF));
    return;
  }
  if (!fs) {
    HTStatus_put(lthd, HTMsg(HT_MSG_PAGE_CACHE_NOT_INITIALIZED));
    return;
  }
  if (online(fs)) {
    HTStatus_put(lthd, HTMsg(HT_MSG_PAGE_CACHE_OPERATIONAL));
  } else {
    HTStatus_put(lthd, HTMsg(HT_MSG_PAGE_CACHE_RELOADING));
    struct tm tm;
    time_t t = static_cast<time_t>(checked);
    localtime_r(&t, &tm);
    char when[256];
    HTDate_format(when, sizeof when, HTMsg(HT_MSG_PAGE_DATE_FORMAT), &tm);
    HTStatus_printf(lthd, HTMsg(HT_MSG_PAGE_RELOAD_STARTED), when);
    // Whole minutes: 150 seconds show as 2. If the clock was set back behind the start time, 0 is
    // shown instead of a negative number.
    HTStatus_printf(lthd, HTMsg(HT_MSG_PAGE_RELOAD_DURATION),
                    std::to_string(now > checked ? (now - checked) / 60 : 0).c_str());
  }
  HTRequestStats s;
  HTStats_requestStats(&s);
  std::string out = "<center><table border=1 cellpadding=4>\n<tr><th colspan=2>";
  out += HTMsg(HT_MSG_PAGE_HIT_RATES_TODAY);
  out += "</th></tr>\n";
  out += rateRow(HTMsg(HT_MSG_PAGE_OBJECT_HIT_RATE), percent(s.dailyCacheHits, s.dailyProxied));
  out += rateRow(HTMsg(HT_MSG_PAGE_BYTE_HIT_RATE), percent(s.dailyCacheHitBytes, s.dailyProxiedBytes));
  out += "<tr><th colspan=2>";
  out += HTMsg(HT_MSG_PAGE_HIT_RATES_TOTAL);
  out += "</th></tr>\n";
  out += rateRow(HTMsg(HT_MSG_PAGE_OBJECT_HIT_RATE), percent(s.totalCacheHits, s.totalProxied));
  out += rateRow(HTMsg(HT_MSG_PAGE_BYTE_HIT_RATE), percent(s.totalCacheHitBytes, s.totalProxiedBytes));
  out += "</table></center>\n";
  // The hit rates go out before the device table is built, so they appear even if cacheMonTool is
  // off.
  HTStatus_put(lthd, out);

  const HTConfigData* c = HTConfig_current(lthd);
  if (!c || !c->cacheMonTool) return;
  out =
      "<center><h3>Cache Device Status for today</h3>\n<table border=1 cellpadding=4>\n"
      "<tr><th>Device</th><th>Device Status</th><th>Total Size (in MB)</th><th>Percentage used</th></tr>\n";
  // Indexed by the state from HTCFsOps_GetStat. The range test in the row below has to grow with
  // this list; a number outside it shows as "UNKNOWN".
  static const char* const kStates[] = {"AVAILABLE", "FULL", "EMPTY", "GCHOLD", "GCDONE", "COMPACT", "WRITE"};
  double size = 0, used = 0;
  bool rows = false;
  // Has no upper bound: the loop ends when a device number is rejected as past the last one, or at
  // any other error, which adds a row saying so.
  for (int d = 0;; ++d) {
    char name[256];
    int state = 0, error = 0;
    double total = 0, full = 0;
    HTCFsOps_GetStat(fs, d, name, sizeof name, &state, &total, &full, &error);
    if (error == HTC_E_DEVICE_ID) break;  // past the last device
    if (error != 0) {
      out += "<tr><td colspan=4>Unable to retrieve the data, try refreshing</td></tr>\n";
      break;
    }
    rows = true;
    char line[512];
    snprintf(line, sizeof line, "<tr><td>%s</td><td>%s</td><td>%lld</td><td>%.1f%%</td></tr>\n",
             HTStatus_escape(name).c_str(), state >= 0 && state < 7 ? kStates[state] : "UNKNOWN",
             static_cast<long long>(total * 8), percent(full, total));
    out += line;
    // Sums in MB, so the last row weighs devices by size: 10 of 100 MB and 90 of 300 MB used give
    // 25.0%, not the mean of 10% and 30%.
    size += total * 8;
    used += full * 8;
  }
  char total[160];
  snprintf(total, sizeof total, "<tr><td>Total</td><td></td><td>%lld</td><td>%.1f%%</td></tr>\n",
           static_cast<long long>(size), rows ? percent(used, size) : 0.0);
  out += total;
  out += "</table></center>\n";
  HTStatus_put(lthd, out);
}

void UsagePage_FindURL(LTHD* lthd) {
  if (HTMyStaticConfig.cachingOff) {
    HTTRACE(kTrace, "FindURL..... can't do anything: caching is off!\n");
    HTStatus_put(lthd,
                 "<center><table width=560><tr><td>\n"
                 "   The FindURL page is not available. It is used for finding URLs in the proxy cache,\n"
                 "   and proxy caching is not enabled on this server.\n"
                 "</td></tr></table></center>\n");
    return;
  }
  const char* query = lthd->HTStatusQuery;
  std::string url = HTCachePage_findUrlArg(query);
  HTTRACE(kTrace, "FindURL..... Args=\"%s\", URL=\"%s\".\n", query ? query : "", url.c_str());
  // The first visit has no query and shows the form alone; after a lookup the report comes first
  // and the form follows for the next one.
  if (!url.empty()) findUrlReport(url, lthd);
  HTStatus_put(lthd,
               "<center><table width=560><tr><td>\n"
               "<p>Use this form to determine the filename that'll be used for storing a URL.\n"
               "<p>When using content-based routing, enter the <b>outgoing</b> URL.\n"
               "<form method=\"GET\" action=\"/Usage/FindURL\">\n"
               "<input type=\"text\" name=\"url\" size=56>\n"
               "<input type=\"submit\" value=\"Look Up\"> <input type=\"reset\">\n"
               "</form>\n"
               "</td></tr></table></center>\n");
}

void UsagePage_Config(LTHD* lthd) {
  const char* query = lthd->HTStatusQuery;
  // Without a query the page lists links; with one, the whole query is the path, with no parameter
  // name before it.
  if (!query || !*query) {
    std::string out = "<center><h2>Display configuration files</h2></center>\n<h3>Server files</h3>\n<ul>\n";
    for (int i = 0; i < HTConfig_getConfigFileCount(); ++i) {
      if (const char* f = HTConfig_getConfigFile(i)) out += fileEntry(f);
    }
    out += "</ul>\n<h3>SOCKS files</h3>\n<ul>\n";
    out += fileEntry(HTCachePage_socksFile(lthd));
    out += "</ul>\n";
    HTStatus_put(lthd, out);
    return;
  }
  std::string path = query;
  HTUnEscape(path.data());
  path.resize(strlen(path.c_str()));
  const std::string shown = HTStatus_escape(path.c_str());
  std::string out = "<center><h2>Display configuration file \"" + shown + "\"</h2></center>\n";
  // Checks the decoded path, the same string that is opened below. A check before the decoding
  // would judge a different name.
  if (!mayShow(path, lthd)) {
    out += "<p>Sorry, file <em>" + shown + "</em> is not a valid configuration file. Don't try to break in.</p>\n";
    HTStatus_put(lthd, out);
    return;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    out += "<p>Sorry, can't open config file " + shown + ".\n";
    HTStatus_put(lthd, out);
    return;
  }
  out += "<p>Contents of configuration file <em>" + shown + "</em></p>\n";
  out += "<center><hr width=\"80%\"></center>\n<pre>\n";
  std::string line;
  while (std::getline(in, line)) {
    // getline removes the newline alone, so files with CR LF line ends would otherwise show a
    // stray carriage return.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > 2000) line.resize(2000);
    // Masked before escaping: maskLine has to see the words as they stand in the file, not with
    // HTML entities in them.
    out += HTStatus_escape(HTCachePage_maskLine(line).c_str());
    out += '\n';
  }
  out += "</pre>\n";
  HTStatus_put(lthd, out);
}

void QVAdvisor(LTHD* lthd, int* rc) {
  if (rc) *rc = 200;
  if (!lthd) return;
  char now[HT_HTTP_DATE_LEN];
  // An expiry of now makes the reply stale at once, so that a cache on the way does not answer the
  // next poll with old figures.
  HTRespHeader_set("Expires", HTTime_httpNow(now), HT_RESPHEADER_REPLACE, lthd);
  HTTRACE(kTrace, "QVAdvisor... entered.\n");
  char line[160];
  // With the cache online and 12 of 500 connections in use, the line reads "ZE-ZA-1 1 0 12/500";
  // the third field is a constant 0.
  snprintf(line, sizeof line, "%s %u %u %d/%d\n", "ZE-ZA-1", online(cacheOf(lthd)) ? 1u : 0u, 0u,
           static_cast<int>(g_SNMPVariables.inboundConnections.load(std::memory_order_relaxed)),
           static_cast<int>(HTMyStaticConfig.connectionLimit));
  HTTRACE(kTrace, "QVAdvisor... sending \"%s\".\n", line);
  HTStatus_sendPage(lthd, "application/x-qv-advisorinfo", line);
}

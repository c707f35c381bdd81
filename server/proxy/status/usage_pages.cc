// The server's Usage pages.
#include "server/proxy/status/usage_pages.h"

#include <inttypes.h>
#include <stdio.h>
#include <time.h>

#include <vector>

#include "corvlib/httime.h"
#include "corvlib/lthd.h"
#include "corvlib/socket.h"
#include "corvlib/threadlib.h"
#include "server/config/config.h"
#include "server/config/static_config.h"
#include "server/proxy/request/reply_headers.h"
#include "server/proxy/status/status_pages.h"
#include "server/snmp/snmp_stats.h"
#include "server/utils/engine_messages.h"
#include "server/utils/log_files.h"
#include "server/utils/net_monitor.h"
#include "server/utils/server_stats.h"
#include "server/utils/session_pool.h"

namespace {

// The host name ready for HTML, for the "%s" of the page headings.
std::string host() { return HTStatus_escape(HTHostName()); }

// Relaxed order is enough because each counter is only displayed; no other data is read on the
// strength of its value.
unsigned load(const std::atomic<uint32_t>& v) { return v.load(std::memory_order_relaxed); }

// One "<tr><td>label</td><td>value</td></tr>" row.
std::string row(const char* label, const std::string& value) {
  // Neither argument is escaped here, so callers pass text that is already fit for HTML.
  return std::string("<tr><td>") + label + "</td><td>" + value + "</td></tr>\n";
}

std::string number(long long v) { return std::to_string(v); }

// A daily response time: "Not available" without requests, else the
// average in whole seconds or "< 1 second".
std::string responseTime(long count, long seconds, HTMsgNumber none, HTMsgNumber below, HTMsgNumber whole) {
  // The division drops the fraction: 25 seconds over 10 requests show as 2, and 7 seconds over 10
  // requests fall under "below". The test of count also keeps the division from a zero divisor.
  if (count <= 0) return HTMsg(none);
  long average = seconds / count;
  if (average <= 0) return HTMsg(below);
  char text[64];
  // The catalog text is the format and takes one int, hence the cast.
  snprintf(text, sizeof text, HTMsg(whole), static_cast<int>(average));
  return text;
}

// Shared body of the three log pages: a heading with the host name, then the ring's lines in one
// preformatted cell. Only the proxy log gets the extra caption.
void ringPage(LTHD* lthd, HTMsgNumber heading, int ring, bool proxy) {
  HTStatus_printf(lthd, HTMsg(heading), host().c_str());
  std::vector<std::string> lines = HTLog_ringLines(ring);
  std::string out = "<center><table border=1 cellpadding=4>\n";
  if (proxy) out += HTMsg(HT_MSG_PAGE_HIT_CAPTION);
  out += "<tr><td><pre>\n";
  if (lines.empty()) out += HTMsg(HT_MSG_PAGE_NO_REQUESTS_LOGGED);
  // Ring lines are HTML-escaped when they are kept.
  for (const std::string& l : lines) out += l;
  out += "</pre>\n</td></tr>\n</table></center>\n";
  HTStatus_put(lthd, out);
}

}  // namespace

std::string HTNumber_formatCount(uint64_t value) {
  char text[32];
  // The width is a minimum, so a larger count is widened rather than cut; the longest 64-bit value
  // has 20 digits and fits the buffer.
  snprintf(text, sizeof text, "%10" PRIu64, value);
  return text;
}

std::string HTNumber_formatKilobytes(double bytes) {
  char text[64];
  // Rounds to the nearest whole number: 1700 bytes give "2".
  snprintf(text, sizeof text, "%.0f", bytes / 1024.0);
  return text;
}

std::string HTNumber_formatKilobyteRate(double bytesPerSecond) {
  char text[64];
  // 1536 bytes per second give "1.50".
  snprintf(text, sizeof text, "%.2f", bytesPerSecond / 1024.0);
  return text;
}

// Takes its figures first, then writes one table piece by piece, so the order of the calls is the
// order of the cells.
void UsagePage_Initial(LTHD* lthd) {
  HTRequestStats stats;
  HTStats_requestStats(&stats);
  HTNetMonitorValues net;
  HTNetMonitor_values(&net);
  int sessions[4];
  getSessionStats(sessions);

  HTStatus_printf(lthd, HTMsg(HT_MSG_PAGE_ACTIVITY_HEADING), host().c_str());
  std::string out = "<center><p>";
  out += HTMsg(HT_MSG_PAGE_UP_SINCE);
  out += HTStatus_escape(HTStatus_upSince());
  out += "</b></p>\n<table border=1 cellpadding=4>\n";
  // Text without arguments goes through HTStatus_put, where a percent sign is plain text;
  // HTStatus_printf would read it as a conversion.
  HTStatus_put(lthd, out);
  HTStatus_put(lthd, std::string("<tr>\n") + HTMsg(HT_MSG_PAGE_CONNECTIONS_LABEL));
  HTStatus_printf(lthd, HTMsg(HT_MSG_PAGE_CONNECTIONS_VALUE), load(g_SNMPVariables.inboundConnections),
                  HTMyStaticConfig.connectionLimit);
  HTStatus_put(lthd, std::string("</tr>\n<tr>\n") + HTMsg(HT_MSG_PAGE_SESSIONS_LABEL));
  HTStatus_printf(lthd, HTMsg(HT_MSG_PAGE_SESSIONS_VALUE), sessions[0], sessions[1], sessions[2], sessions[3]);
  HTStatus_put(lthd, "</tr>\n<tr>\n");
  // Without a proxied request today there is no time to show, and the page prints the catalog's
  // text for that case.
  if (stats.dailyProxied > 0) {
    // The whole part and the tenths are separate integers, so the catalog's pattern must take two.
    HTStatus_printf(lthd, HTMsg(HT_MSG_PAGE_RESPONSE_TIME), net.responseWhole, net.responseTenths);
  } else {
    HTStatus_put(lthd, HTMsg(HT_MSG_PAGE_RESPONSE_TIME_NONE));
  }
  HTStatus_put(lthd, std::string("</tr>\n<tr>\n") + HTMsg(HT_MSG_PAGE_THROUGHPUT_LABEL));
  HTStatus_printf(lthd, HTMsg(HT_MSG_PAGE_THROUGHPUT_VALUE), net.throughput);
  out = "</tr>\n<tr>\n";
  // The parentheses make the right side a std::string first; without them two character pointers
  // would be added, which does not compile.
  out += HTMsg(HT_MSG_PAGE_REQUESTS_TODAY_LABEL) + ("   <td>" + number(stats.dailyProxied) + "</td>\n</tr>\n<tr>\n");
  out += HTMsg(HT_MSG_PAGE_REQUESTS_TOTAL_LABEL) + ("   <td>" + number(stats.totalProxied) + "</td>\n</tr>\n<tr>\n");
  out += HTMsg(HT_MSG_PAGE_REQUEST_ERRORS_LABEL) +
         ("   <td>" + number(load(g_SNMPVariables.requestErrors)) + "</td>\n</tr>\n");
  out += "</table></center>\n";
  HTStatus_put(lthd, out);
}

void UsagePage_Detail(LTHD* lthd) {
  HTRequestStats stats;
  HTStats_requestStats(&stats);
  const SNMPVariables& v = g_SNMPVariables;
  HTStatus_printf(lthd, HTMsg(HT_MSG_PAGE_ACTIVITY_HEADING), host().c_str());
  std::string out = "<center><p>This is ";
  out += HTStatus_escape(HTServerIdentity_title());
  out += " version ";
  out += HTStatus_escape(HTServerVersion_get());
  // These are the date and time at which this source file was compiled, so they stay unchanged
  // when only other files are rebuilt.
  out += ".<br>Built on " __DATE__ " at " __TIME__ ", up since:<br><b>";
  out += HTStatus_escape(HTStatus_upSince());
  out += "</b></p></center>\n<center><table border=1 cellpadding=4>\n<tr>";
  out += HTMsg(HT_MSG_PAGE_ACTIVITY_TABLE_HEAD);
  // Threads: those at work, and those of the pool waiting for work.
  const int all = HTThreadLib_countRunning();
  // Here countRunning is taken as all threads and countAlive as the busy ones: 40 and 12 show as
  // 12 running and 28 idle. The two calls are made one after the other, so the difference is held
  // at 0 in case the numbers moved between them.
  const int busy = HTThreadLib_countAlive();
  out += "\n<table>\n";
  out += row(HTMsg(HT_MSG_PAGE_THREADS_RUNNING), number(busy));
  out += row(HTMsg(HT_MSG_PAGE_THREADS_IDLE), number(all > busy ? all - busy : 0));
  out += row(HTMsg(HT_MSG_PAGE_THREADS_MIN), number(HTMyStaticConfig.maxActiveThreads));
  out += row(HTMsg(HT_MSG_PAGE_THREADS_MAX), number(HTMyStaticConfig.maxActiveThreads));
  out += "</table>\n<td valign=top>\n<table>\n";
  out += row(HTMsg(HT_MSG_PAGE_REQUESTS_PROCESSED), number(load(v.requestsProcessed)));
  out += row(HTMsg(HT_MSG_PAGE_REQUEST_ERRORS), number(load(v.requestErrors)));
  out += row(HTMsg(HT_MSG_PAGE_REQUESTS_PROXIED_TODAY), number(stats.dailyProxied));
  char rate[32];
  // The share of today's proxied requests answered from the cache: 1 of 3 gives "33%". The cast
  // avoids integer division, and a day without requests shows "0%" instead of dividing by zero.
  snprintf(rate, sizeof rate, "%.0f%%",
           stats.dailyProxied > 0 ? static_cast<double>(stats.dailyCacheHits) / stats.dailyProxied * 100.0 : 0.0);
  out += row(HTMsg(HT_MSG_PAGE_CACHE_HIT_RATE), rate);
  out += row(HTMsg(HT_MSG_PAGE_REQUESTS_DISCARDED), number(load(v.requestsDiscarded)));
  out += row(HTMsg(HT_MSG_PAGE_RESPONSES_PROCESSED), number(load(v.responsesProcessed)));
  out += row(HTMsg(HT_MSG_PAGE_RESPONSES_DISCARDED), number(load(v.responsesDiscarded)));
  out += "</table>\n<td valign=top>\n<table>\n";
  // Local and proxied requests have their own counts, time sums and messages, so one may show an
  // average while the other has none.
  out += row("Local response time:", responseTime(stats.dailyLocal, stats.dailyLocalTime, HT_MSG_PAGE_LOCAL_TIME_NONE,
                                                  HT_MSG_PAGE_LOCAL_TIME_BELOW_SECOND, HT_MSG_PAGE_LOCAL_TIME_SECONDS));
  out +=
      row("Proxy response time:", responseTime(stats.dailyProxied, stats.dailyProxiedTime, HT_MSG_PAGE_PROXY_TIME_NONE,
                                               HT_MSG_PAGE_PROXY_TIME_BELOW_SECOND, HT_MSG_PAGE_PROXY_TIME_SECONDS));
  out += row(HTMsg(HT_MSG_PAGE_BYTES_RECEIVED), HTNumber_formatCount(load(v.bytesReceived)));
  out += row(HTMsg(HT_MSG_PAGE_BYTES_SENT), HTNumber_formatCount(load(v.bytesSent)));
  out += row(HTMsg(HT_MSG_PAGE_UNKNOWN_BYTES_RECEIVED), HTNumber_formatCount(load(v.unknownBytesReceived)));
  out += "</table>\n<td valign=top>\n<table>\n";
  out += row(HTMsg(HT_MSG_PAGE_INBOUND_CONNECTIONS), number(load(v.inboundConnections)));
  // Asked of the connection layer, unlike the inbound figure above, which is one of the SNMP
  // counters.
  out += row(HTMsg(HT_MSG_PAGE_OUTBOUND_CONNECTIONS), number(HTConn_countOutbound()));
  out += "</table>\n</tr>\n</table></center>\n";
  HTStatus_put(lthd, out);
}

// The network rates are shown in any case; the cache savings follow only when performance counters
// are configured.
void UsagePage_Netstat(LTHD* lthd) {
  HTNetMonitorValues net;
  HTNetMonitor_values(&net);
  HTStatus_printf(lthd, HTMsg(HT_MSG_PAGE_NETWORK_HEADING), host().c_str());
  HTStatus_put(lthd, "<center><table border=1 cellpadding=4>\n");
  HTStatus_printf(lthd, HTMsg(HT_MSG_PAGE_OUTGOING_RATE), HTNumber_formatCount(net.net.sent).c_str());
  HTStatus_printf(lthd, HTMsg(HT_MSG_PAGE_INCOMING_RATE), HTNumber_formatCount(net.net.received).c_str());
  HTStatus_put(lthd, "</table></center>\n");
  const HTConfigData* c = HTConfig_current(lthd);
  // The first table is closed by now, so ending here still leaves a whole page.
  if (!c || !c->performanceCounters) return;

  HTRequestStats stats;
  HTStats_requestStats(&stats);
  const int64_t now = HTTime_now();
  int64_t uptime = now - g_SNMPVariables.startTime;
  // Kept at 1 or more because it divides the total bytes below; this also covers a clock set back
  // before the start time.
  if (uptime < 1) uptime = 1;
  struct tm tm;
  HTTime_local(&tm);
  // Seconds since local midnight, the time over which today's bytes are averaged: 10:15:30 gives
  // 36930.
  int64_t today = tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
  // A server started today has counted only since its start: started at 10:00:00, it uses 930
  // seconds at 10:15:30. The next line covers the first second after midnight, when the value is
  // 0.
  if (today > uptime) today = uptime;
  if (today < 1) today = 1;
  HTStatus_printf(lthd, HTMsg(HT_MSG_PAGE_SAVINGS_HEADING), host().c_str());
  HTStatus_put(lthd, "<center><table border=1 cellpadding=4>\n");
  char text[256];
  // Amount and rate from the same bytes: 10485760 over 1000 seconds give "10240" and "10.24".
  snprintf(text, sizeof text, HTMsg(HT_MSG_PAGE_KILOBYTES_RATE),
           HTNumber_formatKilobytes(stats.totalCacheHitBytes).c_str(),
           HTNumber_formatKilobyteRate(stats.totalCacheHitBytes / static_cast<double>(uptime)).c_str());
  std::string out = row(HTMsg(HT_MSG_PAGE_BANDWIDTH_SAVED), text);
  // The buffer can be used again because row() has already copied the first text into out.
  snprintf(text, sizeof text, HTMsg(HT_MSG_PAGE_KILOBYTES_RATE),
           HTNumber_formatKilobytes(stats.dailyCacheHitBytes).c_str(),
           HTNumber_formatKilobyteRate(stats.dailyCacheHitBytes / static_cast<double>(today)).c_str());
  out += row(HTMsg(HT_MSG_PAGE_BANDWIDTH_SAVED_TODAY), text);
  out += "</table></center>\n";
  HTStatus_put(lthd, out);
}

void UsagePage_Logs(LTHD* lthd) { ringPage(lthd, HT_MSG_PAGE_RECENT_ACCESSES_HEADING, HT_RING_ACCESS, false); }
void UsagePage_EventLog(LTHD* lthd) { ringPage(lthd, HT_MSG_PAGE_RECENT_EVENTS_HEADING, HT_RING_EVENT, false); }
void UsagePage_ProxyLog(LTHD* lthd) { ringPage(lthd, HT_MSG_PAGE_RECENT_PROXY_HEADING, HT_RING_PROXY, true); }

// Made of catalog texts alone; nothing from the request is repeated in the page.
void UsagePage_Unknown(LTHD* lthd) {
  HTStatus_put(lthd, std::string(HTMsg(HT_MSG_PAGE_BAD_LINK_HEADING)) + HTMsg(HT_MSG_PAGE_BAD_LINK_TEXT) +
                         HTMsg(HT_MSG_PAGE_BAD_LINK_HINT));
}

// Fills the MAIN frame of UsagePage_Frame until a link in the list replaces it.
void UsagePage_Blank(LTHD* lthd) { HTStatus_put(lthd, "<p>\n"); }

void UsagePage_List(LTHD* lthd) {
  std::string out = "<p>Registered usage pages:\n<ul>\n";
  // Read once: the registry only grows, so each index below this count stays valid and its entry
  // needs no null test. A page added meanwhile appears on the next request.
  const int n = HTStatus_pageCount();
  for (int i = 0; i < n; ++i) {
    const HTStatusPage* e = HTStatus_page(i);
    if (!e->listed) continue;
    // The path brings its own slash, so "/API" links to "/Usage/API". Without a title the name
    // shown is the path after that slash, "API".
    out += "   <li><a href=\"/Usage" + HTStatus_escape(e->path) + "\" target=\"MAIN\">" +
           HTStatus_escape(e->title ? e->title : e->path + 1) + "</a>\n";
  }
  // The trace page is reached outside "/Usage", so its link is written by hand instead of coming
  // from the registry.
  out += "   <li><a href=\"/admin-bin/trace\" target=\"MAIN\">Rtrace</a>\n";
  out += "</ul>\n";
  HTStatus_put(lthd, out);
}

// The columns share the width 3 to 12, a fifth for the list and the rest for the chosen page. The
// name MAIN must match the target of the links in UsagePage_List, or they would open elsewhere.
void UsagePage_Frame(LTHD* lthd) {
  HTStatus_put(lthd,
               "<frameset cols=\"3*, 12*\" bordercolor=\"#3366CC\">\n"
               "<frame src=\"/Usage/List\" name=\"NAV\">\n"
               "<frame src=\"/Usage/Blank\" name=\"MAIN\">\n"
               "<noframes>\n"
               "<body><p>This page uses frames. The list of the status pages is "
               "<a href=\"/Usage/List\">here</a>.</p></body>\n"
               "</noframes>\n"
               "</frameset>\n");
}

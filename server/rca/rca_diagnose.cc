// The cache array's part of the FindURL page: a diagnostic Lookup to every
// other member and a report of what each one's cache holds for the URL.
// Member names are written HTML-escaped.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <mutex>
#include <string>

#include "corvlib/htstring.h"
#include "corvlib/lthd.h"
#include "corvlib/trace.h"
#include "server/rca/rca.h"
#include "server/rca/rca_config.h"
#include "server/rca/rca_peers.h"
#include "server/utils/sthd.h"

namespace {

// Builds the HTML report for one URL by asking the other members one after another on the calling
// request thread. HTRCA_diagnoseUrl walks the member indexes, makes each peer in turn the
// request's owner choice, sends it the Lookup that buildDiagLookup makes and waits for the answer
// before going on. appendReport turns a good answer into text, while a missing connection, a
// failed send and a time-out each get a short line instead. The message group belongs to the
// thread's array data and is reset for each Lookup, so the peers cannot be asked in parallel from
// here.
constexpr HTTraceComponent kTrace = HT_TRACE_ARRAY;

// A NULL from the escape call gives an empty text. Otherwise the buffer is copied and then freed
// here.
std::string escaped(const std::string& text) {
  char* e = HTStr_escapeHtml(text.c_str());
  std::string out = e ? e : "";
  free(e);
  return out;
}

// A time as ctime gives it, without its line end.
std::string timeText(uint32_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  char buffer[64] = "";
  // ctime_r needs room for at least 26 bytes. A time it cannot convert gives an empty table cell.
  if (!ctime_r(&t, buffer)) return "";
  buffer[strcspn(buffer, "\n")] = '\0';
  return buffer;
}

// The group is reset first because it may still hold the request to the previous peer. The same
// text goes out under both the URL and the translated header.
void buildDiagLookup(HTRCAThreadData* t, const char* url) {
  HTRCAMessageGroup* g = t->group;
  HTRCA_resetMessageGroup(g);
  HTRCA_beginRecord(g, HT_RCA_OP_LOOKUP, 0);
  HTRCA_addStringHeader(g, HT_RCA_H_URL, url, strlen(url));
  HTRCA_addStringHeader(g, HT_RCA_H_TRANSLATED, url, strlen(url));
  HTRCA_addIntHeader(g, HT_RCA_H_NO_CACHE, 0);
  HTRCA_addIntHeader(g, HT_RCA_H_MAX_STALE, 0);
  HTRCA_addIntHeader(g, HT_RCA_H_MIN_FRESH, 0);
  HTRCA_addIntHeader(g, HT_RCA_H_CACHED_ONLY, 1);
}

// The host must already be escaped, since it goes into the page as it is. A line that does not fit
// is cut at 2047 characters.
void appendReport(const HTRCAParsedMessage* m, const std::string& host, std::string* out) {
  char line[2048];
  snprintf(line, sizeof line, "Report from peer : <b> %s</b>.<BR>", host.c_str());
  *out += line;
  *out += "\n<ul><li>";
  // Tasks 0, 4 and 3 end the report here, as there is no index entry to show. Other values are
  // taken as a cached copy and go on to the table.
  switch (m->cacheTask) {
    case 0:
    case 4: *out += "<li>This URL is not owned by peer cache.\n</ul>\n<hr width=80%>\n"; return;
    case 3: *out += "<li>This URL would be owned by peer. However it is not in cache.\n</ul>\n<hr width=80%>\n"; return;
    default:
      *out += m->mustRevalidate ? "<li>This URL in cache is not valid or is stale.\n"
                                : "<li>This URL is currently in the cache.\n";
  }
  snprintf(line, sizeof line, "<li>This is owned by peer:<b>%s</b>\n</ul>\n", host.c_str());
  *out += line;
  *out += "<table align=center width=600>\n";
  *out += "<tr><td colspan=2><center>Cache index information</center></td></tr>\n";
  snprintf(line, sizeof line, "   <tr><td>Expiry:</td><td>%s</td></tr>\n", timeText(m->expires).c_str());
  *out += line;
  snprintf(line, sizeof line, "   <tr><td>Last-modified:</td><td>%s</td></tr>\n", timeText(m->lastModified).c_str());
  *out += line;
  snprintf(line, sizeof line, "   <tr><td>Sent time:</td><td>%s</td></tr>\n", timeText(m->sentTime).c_str());
  *out += line;
  snprintf(line, sizeof line, "   <tr><td>Must-revalidate</td><td>%s</td></tr>\n", m->mustRevalidate ? "YES" : "NO ");
  *out += line;
  snprintf(line, sizeof line, "   <tr><td>Size:</td><td>%u</td></tr>\n", m->size);
  *out += line;
  *out += "</table>\n<hr width=80%>\n";
}

}  // namespace

void HTRCA_diagnoseUrl(const char* url, std::string* report, LTHD* lthd) {
  if (!url || !report || !lthd || !HTRCA_isActive() || strlen(url) > HT_RCA_MAX_TEXT) return;
  STHD* s = HTSthd(lthd);
  if (!s) return;
  const int n = HTRCA_memberCount();
  // Each early way out of the loop body is a continue, so the restore after the loop is reached
  // whatever the peers answer.
  const int saved = s->rq.rcaOwnerPeer;
  char line[2048];
  for (int i = 0; i < n; ++i) {
    if (i == HTRCA_myIndex()) continue;
    HTRCAPeerData* peer = HTRCA_peer(i);
    if (!peer) continue;
    std::string host;
    {
      // The name can be replaced while sharing stops, so it is copied under the peer's mutex.
      std::lock_guard<std::mutex> lock(peer->mutex);
      host = escaped(peer->hostName);
    }
    s->rq.rcaOwnerPeer = i;
    if (!peer->connected.load()) {
      snprintf(line, sizeof line, "<p>No RCA connection to peer <b>%s</b>.</p><p>", host.c_str());
      *report += line;
      *report += "<hr width=80%>\n";
      continue;
    }
    HTRCAPeerData* chosen = nullptr;
    // Unless this very peer comes back as the chosen owner, nothing is sent and the page does not
    // mention it.
    if (!HTRCA_ownerPeer(url, &chosen, lthd) || chosen != peer) continue;
    peer->counters.lookups.fetch_add(1, std::memory_order_relaxed);
    HTRCAThreadData* t = s->rcaData;
    buildDiagLookup(t, url);
    HTTRACE(kTrace, "RCA......... sending 'lookup' message to peer %s (URL \"%s\").\n", host.c_str(), url);
    if (!HTRCA_sendRequest(url, peer, lthd)) {
      HTTRACE(kTrace, "RCA......... could not send lookup request to peer %u (URL \"%s\") - punt!\n",
              static_cast<unsigned>(i), url);
      peer->counters.skips.fetch_add(1, std::memory_order_relaxed);
      snprintf(line, sizeof line, "Unable to send RCA request to peer %s.<BR>", host.c_str());
      *report += line;
      continue;
    }
    if (!HTRCA_awaitResponse(url, peer, lthd)) {
      HTTRACE(kTrace, "RCA......... peer-lookup timed out or failed for URL \"%s\".\n", url);
      peer->counters.skips.fetch_add(1, std::memory_order_relaxed);
      snprintf(line, sizeof line, "RCA request timeout for peer %s.<BR>", host.c_str());
      *report += line;
      continue;
    }
    const HTRCAParsedMessage* m = t->reply;
    if (m->returnCode != HT_RCA_RC_OK) {
      HTTRACE(kTrace, "RCA......... peer-lookup failed with rc=%d for URL \"%s\".\n", static_cast<int>(m->returnCode),
              url);
      // An answer with an error code adds nothing to the page; it shows in the trace alone.
      continue;
    }
    HTTRACE(kTrace, "RCA......... peer lookup returned with task=%d for URL \"%s\".\n", static_cast<int>(m->cacheTask),
            url);
    appendReport(m, host, report);
  }
  // The page's own request keeps the owner choice it had.
  s->rq.rcaOwnerPeer = saved;
}

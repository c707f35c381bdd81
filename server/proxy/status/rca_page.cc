// The "Cache Array" Usage page: the members with their status lights, and
// for each other member the counters this engine keeps about its traffic
// with it. Names are written HTML-escaped.
#include "server/proxy/status/rca_page.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>

#include "corvlib/htstring.h"
#include "corvlib/lthd.h"
#include "server/proxy/status/status_pages.h"
#include "server/rca/rca.h"
#include "server/rca/rca_peers.h"
#include "server/utils/engine_messages.h"

namespace {

// Renders either the table of array members or the counters of one member, chosen by the query,
// into a string that is written to the status stream at the end. Host name and latency are copied
// under the peer's mutex, which is held just for the copy; the counters and the connected flag are
// read as atomics without it. The figures of one page are therefore not a single consistent
// snapshot.
std::string hostName(HTRCAPeerData* peer) {
  std::lock_guard<std::mutex> lock(peer->mutex);
  return peer->hostName;
}

// A kilobyte count as a number with its thousands grouped and two
// decimals, cut after 16 characters.
std::string sizeText(uint32_t kilobytes) {
  std::string digits = std::to_string(kilobytes);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the digits still to come are a multiple of 3: 1234567 gets one
    // before index 1 (6 left) and index 4 (3 left), giving 1,234,567.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  out += ".00";
  // The largest 32-bit count, 4,294,967,295.00, is exactly 16 characters long, so no value loses
  // digits here.
  return out.substr(0, 16);
}

// Returns the rest of an img tag whose src attribute the caller has already opened, up to the
// closing bracket. This engine's own index is green without a look at its peer entry; a missing or
// unconnected peer is red; a latency of 0 or 1 is green and anything above is yellow.
const char* light(int index, HTRCAPeerData* peer) {
  if (index == HTRCA_myIndex()) return "GreenLight.gif\" ALT=\"UP\">";
  if (!peer || !peer->connected.load()) return "RedLight.gif\" ALT=\"DOWN\">";
  unsigned latency;
  {
    std::lock_guard<std::mutex> lock(peer->mutex);
    latency = peer->latency.value();
  }
  return latency > 1 ? "YellowLight.gif\" ALT=\"SLOW\">" : "GreenLight.gif\" ALT=\"UP\">";
}

void memberTable(std::string& out) {
  out += "<center><h3>Proxy Array " + HTStatus_escape(HTRCA_arrayName()) + "</h3></center>\n";
  out +=
      "<center><table border=0 cols=3 width=\"80%\">\n"
      "   <tr>\n"
      "      <th width=\"20%\" align=center>Status</th>\n"
      "      <th width=\"50%\" align=left>Member name</th>\n"
      "      <th width=\"10%\" align=center>Port</th>\n"
      "      <th width=\"20%\" align=center>Cache Size</th>\n"
      "   </tr>\n";
  char line[128];
  for (int i = 0; i < HTRCA_memberCount(); ++i) {
    HTRCAPeerData* peer = HTRCA_peer(i);
    out += "   <tr>\n      <td width=\"20%\" align=center><img src=\"/kxicons/";
    out += light(i, peer);
    out += "\n      </td>\n";
    // The link carries the member index as its query, which HTRCA_statusPage hands to memberPage
    // when it is followed.
    snprintf(line, sizeof line, "      <td width=\"50%%\" align=left><a href=\"/Usage/RCA?%d\">", i);
    out += line;
    out += HTStatus_escape(peer ? hostName(peer).c_str() : "") + "</a></td>\n";
    // Port and size start at 0, so the cell has a defined value even if the lookup stores nothing.
    // The port is held in network byte order, hence ntohs below.
    uint16_t port = 0;
    HTRCA_memberPort(i, &port);
    snprintf(line, sizeof line, "      <td width=\"10%%\" align=center>%u</td>\n", static_cast<unsigned>(ntohs(port)));
    out += line;
    uint32_t size = 0;
    HTRCA_memberCacheSize(i, &size);
    out += "      <td width=\"20%\" align=center>" + sizeText(size) + "      </td>\n   </tr>\n";
  }
  out += "</table></center>\n";
}

// A counter with its share of a base: "%u", and " (x.y% of ...)" when the
// base is not 0.
std::string share(uint32_t value, uint32_t base, const char* of = "requests") {
  // With value 5 and base 200 the result is "5 (2.5% of requests)". Multiplying by 100.0 makes the
  // arithmetic double, so a large 32-bit counter can't overflow, and a base of 0 skips the
  // division.
  char text[128];
  snprintf(text, sizeof text, "%u", value);
  std::string out = text;
  if (base != 0) {
    snprintf(text, sizeof text, " (%.1f%% of %s)\n", value * 100.0 / base, of);
    out += text;
  }
  return out;
}

void memberPage(std::string& out, const char* query) {
  // atoi yields 0 for text that doesn't start with a number, so such a query shows member 0.
  // Negative indexes are turned away before any lookup with them; an index without an id or a peer
  // gets the same bad-link text.
  const int i = atoi(query);
  const uint32_t* id = nullptr;
  HTRCAPeerData* peer = i >= 0 ? HTRCA_peer(i) : nullptr;
  if (i < 0 || !HTRCA_memberId(i, &id) || !peer) {
    out += HTMsg(HT_MSG_PAGE_BAD_LINK_HEADING);
    out += HTMsg(HT_MSG_PAGE_BAD_LINK_TEXT);
    out += HTMsg(HT_MSG_PAGE_BAD_LINK_HINT);
    return;
  }
  // Summed as a double, since the 32-bit lookup counters of several members could overflow one of
  // their own type.
  double total = 0;
  for (int m = 0; m < HTRCA_memberCount(); ++m) {
    if (HTRCAPeerData* p = HTRCA_peer(m)) total += p->counters.lookups.load(std::memory_order_relaxed);
  }
  const HTRCAPeerCounters& c = peer->counters;
  // Relaxed loads are enough because each counter stands alone and nothing else is published
  // through it.
  auto get = [](const std::atomic<uint32_t>& v) { return v.load(std::memory_order_relaxed); };
  // Read once, so that every share of requests on the page is worked out from the same base.
  const uint32_t lookups = get(c.lookups);
  const std::string host = HTStatus_escape(hostName(peer).c_str());
  out += "<center><h3>Proxy Array Member <a href=\"http://" + host + "/Usage/Initial\" target=\"_NEW\">" + host +
         "</a></h3>\n";
  out += "<table width=\"80%\" border=0>\n";
  out += "<tr><td colspan=2><center><b>General statistics</b></center></td></tr>\n";
  char text[128];
  auto row = [&](const char* label, const std::string& value) {
    out += label;
    out += value;
    out += "</td></tr>\n";
  };
  row("<tr><td>Messages sent to this node:</td><td>", std::to_string(get(c.messagesSent)));
  snprintf(text, sizeof text, "%u/%u/%u", lookups, get(c.oopsSent), get(c.acksSent));
  row("<tr><td>Lookups/Oop's/Ack's sent to this node:</td><td>", text);
  row("<tr><td>No Threads Available:</td><td>", std::to_string(get(c.noThreads)));
  row("<tr><td>Maintenance messages sent to this node:</td><td>", std::to_string(get(c.maintenanceSent)));
  out += "<tr><td>Fraction of requests to URLs owned by this node:</td><td>";
  // A member with 50 of 200 lookups shows 25.0%. While no member has counted a lookup there is no
  // fraction to give.
  if (total != 0) {
    snprintf(text, sizeof text, "%.1f%%</td></tr>\n", lookups / total * 100);
    out += text;
  } else {
    out += "Not Available\n</td></tr>\n";
  }
  row("<tr><td>Request timeouts:</td><td>", share(get(c.timeouts), lookups));
  row("<tr><td>Request retries:</td><td>", share(get(c.retries), lookups));
  // Fragmentation is measured against messages sent, not lookups, so both the base and the wording
  // differ from the rows around it.
  row("<tr><td>Messages fragmented:</td><td>", share(get(c.fragmented), get(c.messagesSent), "messages"));
  row("<tr><td>MFR skips:</td><td>", share(get(c.skips), lookups));
  snprintf(text, sizeof text, "%u/%u; %u", get(c.handoffs), get(c.copies), get(c.totalResponses));
  row("<tr><td>PM handoffs/copies; total responses:</td><td>", text);
  row("<tr><td>Orphan responses:</td><td>", share(get(c.orphans), lookups));
  row("<tr><td>Invalidates:</td><td>", share(get(c.invalidates), lookups));
  row("<tr><td>Updates:</td><td>", share(get(c.updates), lookups));
  row("<tr><td>IMS responses:</td><td>", share(get(c.imsResponses), lookups));
  row("<tr><td>Messages received:</td><td>", std::to_string(get(c.messagesReceived)));
  out += "<tr><td colspan=2><center><b>Client statistics</b></center></td></tr>\n";
  unsigned latency;
  {
    std::lock_guard<std::mutex> lock(peer->mutex);
    latency = peer->latency.value();
  }
  if (latency < 1) {
    out += "<tr><td>Request latency:</td><td>&lt; 1 second</td></tr>\n";
  } else {
    snprintf(text, sizeof text, "<tr><td>Request latency:</td><td>%u seconds</td></tr>\n", latency);
    out += text;
  }
  out += "<tr><td colspan=2><center><b>Server statistics</b></center></td></tr>\n";
  row("<tr><td>Bad messages received:</td><td>", std::to_string(get(c.badMessages)));
  row("<tr><td>Interleaved requests:</td><td>", std::to_string(get(c.interleaved)));
  out += "</table>\n<p><a href=\"/Usage/RCA?\">Return to array display</a></center>\n";
}

}  // namespace

void HTRCA_statusPage(LTHD* lthd) {
  std::string query = lthd && lthd->HTStatusQuery ? lthd->HTStatusQuery : "";
  // HTUnEscape works in place, so it gets a copy and the request's own query stays as it was.
  // Decoding can shorten the text without the string knowing, so the size is then set to the new
  // terminator; otherwise the empty and "NONE" tests would compare stale trailing bytes.
  HTUnEscape(query.data());
  query.resize(strlen(query.c_str()));
  std::string out;
  if (!HTRCA_isActive()) {
    out = "<h2>Array not configured</h2>\n<p>This proxy server is not a member of an array.</p>\n";
  } else if (!query.empty() && query != "NONE") {
    memberPage(out, query.c_str());
  } else {
    memberTable(out);
  }
  HTStatus_put(lthd, out);
}

// A repeated call changes nothing, because the registry ignores a path it already holds.
void HTRCA_addStatusPage(void) { add_status_page("/RCA", HTRCA_statusPage, "Cache Array", 0, 1, 1, 1); }

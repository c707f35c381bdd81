// URL records, refresh modes, the visited and host tables, and admission.
#include "server/cacheagent/agent_url.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "corvlib/hashtable.h"
#include "corvlib/htstring.h"
#include "corvlib/url.h"
#include "corvlib/value.h"
#include "server/cacheagent/agent_config.h"
#include "server/cacheagent/agent_log.h"
#include "server/cacheagent/work_queue.h"

namespace {

std::atomic<HTHashTable*> g_visited{nullptr};
CAHostTable g_hosts;

// The default port of a scheme that a host text drops: ":80" for http,
// ":70" for gopher, any port for file.
void dropDefaultPort(const std::string& scheme, std::string& host) {
  const size_t colon = host.rfind(':');
  if (colon == std::string::npos) return;
  const std::string port = host.substr(colon);
  if ((scheme == "http" && port == ":80") || (scheme == "gopher" && port == ":70") || scheme == "file") {
    host.erase(colon);
  }
}

// The base path (without its leading "/") with a relative path joined: cut
// behind the last "/" or backslash before the query, when there is one past
// the first character.
std::string joined(const std::string& base, const char* relative) {
  const size_t query = base.find('?');
  const std::string head = base.substr(0, query);
  const size_t slash = head.find_last_of("/\\");
  if (slash != std::string::npos && slash > 0) return base.substr(0, slash + 1) + relative;
  return relative;
}

}  // namespace

// ---- Refresh modes ----

CARefreshMode parseRefreshMode(char* text) {
  if (!text) return CARefreshMode::NEVER;
  for (char* p = text; *p; ++p) {
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
  }
  if (!strcmp(text, "never") || !strcmp(text, "no") || !strcmp(text, "off")) return CARefreshMode::NEVER;
  if (!strcmp(text, "always") || !strcmp(text, "yes") || !strcmp(text, "on")) return CARefreshMode::ALWAYS;
  if (!strcmp(text, "admin")) return CARefreshMode::ADMIN_ONLY;
  if (!strcmp(text, "topn")) return CARefreshMode::TOPN_ONLY;
  // The other on words of the configuration files mean what they mean to
  // the engine's readers of the same directives.
  return HTValue_onOff(text) == 1 ? CARefreshMode::ALWAYS : CARefreshMode::NEVER;
}

const char* refreshModeName(CARefreshMode mode) {
  switch (mode) {
    case CARefreshMode::ALWAYS: return "ALWAYS";
    case CARefreshMode::ADMIN_ONLY: return "ADMIN_ONLY";
    case CARefreshMode::TOPN_ONLY: return "TOPN_ONLY";
    default: return "NEVER";
  }
}

int refreshModeAllows(CARefreshMode mode, int origin) {
  switch (mode) {
    case CARefreshMode::ALWAYS: return 1;
    case CARefreshMode::ADMIN_ONLY: return origin == CA_ORIGIN_ADMIN ? 1 : 0;
    case CARefreshMode::TOPN_ONLY: return origin == CA_ORIGIN_TOPN ? 1 : 0;
    default: return 0;
  }
}

// ---- The URL record ----

CAURL::CAURL(const char* text) { parseMe(text, ""); }

CAURL::CAURL(const char* text, const CAURL& base) : origin(base.origin), depth(base.depth) {
  const std::string baseText = base.text();
  parseMe(text, baseText.c_str());
  CATrace("URL......... [n+u] \"%s\" + \"%s\" --> \"%s\".\n", text, baseText.c_str(), this->text());
}

void CAURL::parseMe(const char* text, const char* baseText) {
  std::string own = text ? text : "";
  std::string other = baseText ? baseText : "";
  HTUrlParts t, b;
  HTUrl_split(own.data(), &t);
  HTUrl_split(other.data(), &b);

  scheme = t.scheme ? t.scheme : b.scheme ? b.scheme : "";
  // The base gives nothing but its scheme to a URL of another scheme, and
  // no path to a URL of another host.
  bool useBase = !(t.scheme && b.scheme && strcmp(t.scheme, b.scheme) != 0);
  host = t.host ? t.host : (useBase && b.host) ? b.host : "";
  dropDefaultPort(scheme, host);
  if (t.host && b.host && strcmp(t.host, b.host) != 0) useBase = false;

  std::string p;
  if (t.absolute) {
    p = t.absolute;
  } else if (useBase && b.absolute) {
    p = t.relative ? joined(b.absolute, t.relative) : b.absolute;
  } else if (t.relative) {
    p = t.relative;
  } else if (useBase && b.relative) {
    p = b.relative;
  }
  path = "/" + p;
  HTUrl_simplify(path.data());
  path.resize(strlen(path.c_str()));
  CATrace("Simplify.... path down to \"%s\".\n", path.c_str());
}

const char* CAURL::text() const {
  textBuffer = !scheme.empty() && !host.empty() ? scheme + "://" + host + path : path;
  return textBuffer.c_str();
}

const char* CAURL::pathText() const {
  textBuffer = path;
  return textBuffer.c_str();
}

int CAURL::isWanted(const CAURL& base) const {
  const CAConfig& c = caConfig();
  const std::string t = text();
  if (depth > c.delveDepth) {
    CATrace("URL......... %s is too deep (%d > %d).\n", t.c_str(), depth, c.delveDepth);
    return 0;
  }
  if (c.isIgnored(*this) || c.failsOnly(*this)) return 0;
  if (c.hasQuery(*this) && !c.mayCacheQuery(*this)) {
    CATrace("URL......... %s will be ignored: query string.\n", t.c_str());
    return 0;
  }
  if (!c.delveAcrossHosts && host != base.host) {
    CATrace("URL......... %s will be ignored: jump from host %s to %s.\n", t.c_str(), base.host.c_str(), host.c_str());
    return 0;
  }
  if (CAVisited_has(t.c_str())) {
    CATrace("URL......... %s will be ignored: already processed.\n", t.c_str());
    return 0;
  }
  const int limit = c.hostLimit(host);
  const int hits = CAHosts().hitsFor(host);
  if (limit == 0 || hits < limit) return 1;
  CATrace("Host........ %s: %d hits, %d max --> ignoring \"%s\".\n", host.c_str(), hits, limit, t.c_str());
  return 0;
}

// ---- The visited table ----

void CAVisited_create(void) {
  // Text keys compared byte for byte and hashed with HTStr_hash (the
  // table's own for NULL functions), safe for concurrent use.
  if (!g_visited.load()) g_visited.store(HTHashTable_create(1009, nullptr, nullptr, 1));
}

HTHashTable* CAVisited_table(void) { return g_visited.load(); }

int CAVisited_has(const char* text) {
  HTHashTable* t = g_visited.load();
  return t && text && HTHashTable_lookup(t, text) ? 1 : 0;
}

int CAVisited_insert(const char* text) {
  HTHashTable* t = g_visited.load();
  if (!t || !text) return 0;
  char* copy = nullptr;
  HTSACopy(&copy, text);
  if (HTHashTable_add(t, copy, copy) == 1) return 1;
  free(copy);
  return 0;
}

void CAVisited_flush(void) {
  if (HTHashTable* t = g_visited.load()) HTHashTable_clear(t, free);
}

void CAVisited_destroy(void) { HTHashTable_destroy(g_visited.exchange(nullptr), free); }

// ---- The host table ----

void CAHostTable::addHits(const std::string& h, int n) {
  CATrace("Adding...... %d hit(s) for host \"%s\".\n", n, h.c_str());
  std::lock_guard<std::mutex> guard(lock_);
  auto [entry, added] = hits_.try_emplace(h, 0);
  if (added) CATrace("Added....... new host \"%s\" to host table.\n", h.c_str());
  entry->second += n;
}

int CAHostTable::hitsFor(const std::string& h) {
  std::lock_guard<std::mutex> guard(lock_);
  auto entry = hits_.find(h);
  if (entry != hits_.end()) return entry->second;
  CATrace("Never....... hit site \"%s\".\n", h.c_str());
  return 0;
}

void CAHostTable::reset() {
  std::lock_guard<std::mutex> guard(lock_);
  hits_.clear();
}

CAHostTable& CAHosts(void) { return g_hosts; }

// ---- Queuing ----

CAQueueRefusal CAURL_queueRefusal(void) {
  const CAConfig& c = caConfig();
  CAQueue* queue = CAQueue_shared();
  if (queue->count() >= c.maxQueueDepth) return CA_QUEUE_FULL;
  if (queue->total() >= c.maxUrls) return CA_QUEUE_MAX_URLS;
  return CA_QUEUE_TAKES;
}

void CAURL_queueFound(CAURL* url) {
  const std::string t = url->text();
  CATrace("Interested.. in URL \"%s\".\n", t.c_str());
  CATrace("Interested..   for host \"%s\".\n", url->host.c_str());
  // Two workers may find the same link at once: the one that enters it
  // into the visited table queues it.
  if (!CAVisited_insert(t.c_str())) {
    delete url;
    return;
  }
  CAHosts().addHits(url->host, 1);
  CAQueue_shared()->add(url);
}

void CAURL_queueLoaded(CAQueue* queue, CAURL* url, int hits) {
  CAHosts().addHits(url->host, hits);
  CAVisited_insert(url->text());
  queue->add(url);
}

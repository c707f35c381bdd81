// Port ranges and address masks of Enable CONNECT.
#include "server/config/connect_lists.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "corvlib/htstring.h"
#include "corvlib/memory.h"
#include "corvlib/template.h"
#include "corvlib/trace.h"
#include "server/config/config_data.h"
#include "server/config/config_values.h"
#include "server/utils/host_confirm.h"

namespace {

// Builds and queries the port ranges and address masks that limit CONNECT. Parsing turns
// comma-separated text into linked lists owned by the configuration, and the match functions walk
// them for a port or a host. Both parsers cut the text in place and put the separators back, so
// they need writable text. New entries go to the front, which does no harm because the answers do
// not depend on list order.
constexpr unsigned kAllHigh = 999999;
constexpr unsigned kOpenHigh = 655360;

void addRange(HTPortRange** list, unsigned a, unsigned b) {
  auto* r = static_cast<HTPortRange*>(calloc(1, sizeof(HTPortRange)));
  if (!r) return;  // a range that cannot be had is skipped
  // Ends given the wrong way round are swapped: "500-400" covers 400 to 500.
  r->low = a < b ? a : b;
  r->high = a < b ? b : a;
  r->next = *list;
  *list = r;
}

}  // namespace

void HTPortRange_parse(HTPortRange** list, char* text) {
  if (!list || !text || !*text) return;
  if (strcasecomp(text, "all") == 0) {
    addRange(list, 0, kAllHigh);
    return;
  }
  char* p = text;
  while (*p) {
    if (!isdigit(static_cast<unsigned char>(*p))) {
      ++p;
      continue;
    }
    char* comma = strchr(p, ',');
    // Ending the entry here keeps the dash search below from finding a dash in a later entry.
    if (comma) *comma = '\0';
    char* dash = strchr(p, '-');
    if (dash) *dash = '\0';
    unsigned low = static_cast<unsigned>(strtoul(p, nullptr, 10));
    unsigned high = low;
    // "80,443-500,8000-" gives 80 to 80, 443 to 500, and 8000 up to the open end, because no digit
    // follows the last dash.
    if (dash) {
      high = isdigit(static_cast<unsigned char>(dash[1])) ? static_cast<unsigned>(strtoul(dash + 1, nullptr, 10))
                                                          : kOpenHigh;
      *dash = '-';
    }
    addRange(list, low, high);
    if (!comma) break;
    *comma = ',';
    p = comma + 1;
  }
}

int HTPortRange_contains(const HTPortRange* list, unsigned port) {
  for (const HTPortRange* r = list; r; r = r->next) {
    if (port >= r->low && port <= r->high) return 1;
  }
  return 0;
}

void HTIpMask_parse(HTIpMask** list, char* text) {
  if (!list || !text) return;
  char* p = text;
  while (*p) {
    char* comma = strchr(p, ',');
    if (comma) *comma = '\0';
    char* entry = p;
    while (*entry == ' ' || *entry == '\t') ++entry;
    int positive = 1;
    if (*entry == '!') {
      positive = 0;
      ++entry;
    }
    // Blank entries and a lone "!" add nothing.
    if (*entry) {
      auto* node = static_cast<HTIpMask*>(calloc(1, sizeof(HTIpMask)));
      char* copy = node ? strdup(entry) : nullptr;
      if (!node || !copy) {
        free(node);
        // The caller's text is restored on this early exit too.
        if (comma) *comma = ',';
        return;  // keep what was made so far
      }
      node->positive = positive;
      node->mask = copy;
      node->next = *list;
      *list = node;
    }
    if (!comma) break;
    *comma = ',';
    p = comma + 1;
  }
}

namespace {

// The walk of a mask list. With confirmNames a name template counts only
// for a host name that resolves back to the address.
int matchList(const HTIpMask* list, const char* address, const char* hostName, bool confirmNames) {
  // No list means no restriction.
  if (!list) return 1;
  std::string lower;
  if (hostName) {
    lower = hostName;
    for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  }
  bool anyPositive = false, positiveMatched = false;
  // A negative mask that hits refuses at once, wherever it stands, so the walk goes on after a
  // positive hit. Further positive masks are then skipped, as they cannot change the result.
  for (const HTIpMask* m = list; m; m = m->next) {
    if (m->positive) anyPositive = true;
    if (m->positive && positiveMatched) continue;
    HTTemplate* t = HTTemplate_compile(m->mask);
    bool hit = HTTemplate_matchAddress(t, address) == HT_ADDR_MATCH;
    // The name is tried when the address did not match and the template is not numeric.
    if (!hit && hostName && !HTTemplate_isNumeric(t) && HTTemplate_matchAddress(t, lower.c_str()) == HT_ADDR_MATCH) {
      // Confirmation comes last, so it is asked just for names that already match.
      hit = !confirmNames || HTAA_hostConfirmed(hostName, address);
    }
    HTTemplate_free(t);
    if (!hit) continue;
    if (!m->positive) return 0;
    positiveMatched = true;
  }
  // A list of negative masks alone accepts whatever they do not hit; one positive mask makes a
  // positive hit necessary.
  return positiveMatched || !anyPositive ? 1 : 0;
}

}  // namespace

int HTIpMask_match(const HTIpMask* list, const char* address, const char* hostName, LTHD*) {
  return matchList(list, address, hostName, false);
}

// A client's name has to be confirmed against its address, unlike in HTIpMask_match.
int HTIpMask_matchClient(const HTIpMask* list, const char* address, const char* hostName, LTHD*) {
  return matchList(list, address, hostName, true);
}

void HTConnectLists_free(HTConfigData* c) {
  if (!c) return;
  HTPortRange_freeList(c->connectPorts);
  HTIpMask_freeList(c->connectClients);
  HTIpMask_freeList(c->connectTargets);
  // Cleared so that the lists can be freed again or refilled.
  c->connectPorts = nullptr;
  c->connectClients = nullptr;
  c->connectTargets = nullptr;
}

void HTConnectLists_reset(HTConfigData* c) {
  if (!c) return;
  HTConnectLists_free(c);
  c->connectTargets = HTIpMask_new("127.*", 0);
}

HTIpMask* HTIpMask_new(const char* mask, int positive) {
  auto* node = static_cast<HTIpMask*>(HT_CALLOC(1, sizeof(HTIpMask)));
  node->positive = positive ? 1 : 0;
  node->mask = HTConfig_strdup(mask);
  return node;
}

void HTIpMask_freeList(HTIpMask* list) {
  while (list) {
    // Read before the node is freed.
    HTIpMask* next = list->next;
    free(list->mask);
    free(list);
    list = next;
  }
}

void HTPortRange_freeList(HTPortRange* list) {
  while (list) {
    HTPortRange* next = list->next;
    free(list);
    list = next;
  }
}

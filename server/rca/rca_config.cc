// The cache array's configuration: the "RCA" directives with their Member
// and Supervisor blocks, the member and group checks, this member's place,
// the CARP v1.0 multipliers and hashes, the owner choice and the accessors.
#include "server/rca/rca_config.h"

#include <arpa/inet.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "corvlib/htfields.h"
#include "corvlib/htstring.h"
#include "corvlib/memory.h"
#include "corvlib/socket.h"
#include "corvlib/trace.h"
#include "server/config/config.h"
#include "server/config/config_reader.h"
#include "server/config/config_values.h"
#include "server/rca/rca.h"
#include "server/rca/rca_peers.h"
#include "server/utils/engine_messages.h"
#include "server/utils/log.h"
#include "server/utils/time_parsers.h"

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_ARRAY;

constexpr char kGroupEye[] = "QTRJRCACFG";
constexpr char kMemberEye[] = "QTRJRCAMEM";
constexpr uint32_t kDefaultContactTimeout = 60000;
constexpr uint32_t kDefaultMemberTimeout = 1000;
constexpr float kDefaultMarkRatio = 1.6f;

std::atomic<HTRCAGroup*> g_group{nullptr};
// A group whose threads had not all ended when it was destroyed: kept, so
// that a thread still running never reads freed memory.
std::atomic<HTRCAGroup*> g_retired{nullptr};

HTRCAGroup* group() { return g_group.load(std::memory_order_acquire); }

char* copyText(const char* text) { return HTConfig_strdup(text); }

uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// CARP's combination step: h + h * 0x62531965, then a rotation by 21.
uint32_t carpMix(uint32_t h) { return rotl(h * 0x62531966u, 21); }

bool beginsWith(const char* text, const char* prefix) { return text && strncmp(text, prefix, strlen(prefix)) == 0; }

// The rest of a line without its line end and trailing blanks, for messages.
std::string trimmedRest(const char* rest) {
  std::string s = rest ? rest : "";
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ') s.pop_back();
  return s;
}

bool isNone(const char* word) { return word && strcasecomp(word, "none") == 0; }

// One line of the paragraph, with what its handler needs.
struct Directive {
  HTConfigReader* reader;
  char** words;
  char* rest;
  int count;
  FILE* file;
  LTHD* lthd;
  HTRCAGroup* group;  // NULL after the group was discarded
  bool first;         // the first configuration load of the process
  const char* value() const { return count > 1 && words[1] ? words[1] : ""; }
};

// Consumes the lines of a block up to and including the next line whose
// first word begins with "}".
void skipBlock(const Directive& d) {
  HTConfigWords words;
  char* rest = nullptr;
  int count = 0;
  while (HTConfigReader_nextDirective(d.reader, words, &rest, &count, d.file, 1, d.lthd)) {
    if (words[0][0] == '}') return;
  }
}

// Hands every line of a block, its first word lower-cased, to line, up to
// the line whose first word begins with "}" (consumed) or the end of file.
template <typename Line>
void readBlock(const Directive& d, Line line) {
  HTConfigWords words;
  char* rest = nullptr;
  int count = 0;
  while (HTConfigReader_nextDirective(d.reader, words, &rest, &count, d.file, 1, d.lthd)) {
    HTStr_lower(words[0]);
    if (words[0][0] == '}') return;
    line(static_cast<char**>(words), rest, count);
  }
}

// The RCA address and port lines that members and the supervisor share.
bool addressLine(HTRCAMember* m, const char* word, const char* value) {
  if (beginsWith(word, "rcaaddr")) {
    // The address only: the port comes from its own line.
    sockaddr_in parsed{};
    if (HTParseInet(&parsed, value) == 0) m->rcaAddress.sin_addr = parsed.sin_addr;
    return true;
  }
  if (beginsWith(word, "rcaport")) {
    m->rcaPort = static_cast<unsigned>(atoi(value));
    m->rcaAddress.sin_port = htons(static_cast<uint16_t>(m->rcaPort));
    return true;
  }
  return false;
}

void logMember(HTMsgNumber number, const HTRCAMember* m, LTHD* lthd) {
  HTLog_error(HTMsg(number), lthd, m->name ? m->name : "");
  HTConfigReader_logSite(&m->site, lthd);
}

// ---- The directives ----

void doVersion(const Directive& d) {
  unsigned major = 0, minor = 0;
  if (sscanf(d.value(), "RCA/%u.%u", &major, &minor) == 2) {
    d.group->versionMajor = major;
    d.group->versionMinor = minor;
  }
}

void doArrayName(const Directive& d) {
  free(d.group->arrayName);
  d.group->arrayName = copyText(d.value());
}

void doSymmetricConfig(const Directive& d) {
  if (HTConfig_isOn(d.value())) d.group->pathMode = HT_RCA_PATH_TUNNELING;
}

void doPathConfig(const Directive& d) {
  const char* v = d.value();
  d.group->pathMode = beginsWith(v, "tunneling") ? HT_RCA_PATH_TUNNELING
                      : beginsWith(v, "forward") ? HT_RCA_PATH_FORWARD
                      : beginsWith(v, "query")   ? HT_RCA_PATH_QUERY
                                                 : HT_RCA_PATH_NONE;
}

void doContact(const Directive& d) { d.group->contactAlways = beginsWith(d.value(), "always") ? 1 : 0; }

void doContactTimeout(const Directive& d) {
  std::string text = trimmedRest(d.rest);
  int ms = 0;
  bool ok = parse_millitime(text.data(), 1, &ms) && ms >= 0;
  d.group->contactTimeout = ok ? static_cast<uint32_t>(ms) : kDefaultContactTimeout;
}

// Values are compared as written: "ON" and "yes" are not "on".
void doHashUrlOnly(const Directive& d) { d.group->reducedCarp = beginsWith(d.value(), "on") ? 1 : 0; }

void doMarkRatio(const Directive& d) {
  HTRCAGroup* g = d.group;
  float ratio = static_cast<float>(strtod(d.value(), nullptr));
  g->markRatio = ratio < 1.0f || !isfinite(ratio) ? kDefaultMarkRatio : ratio;
  if (d.count < 3) return;
  const char* mode = d.words[2];
  if (strcmp(mode, "rca") == 0) {
    g->overloadMode = HT_RCA_OVERLOAD_NONE;
  } else if (strcmp(mode, "server") == 0) {
    g->overloadMode = HT_RCA_OVERLOAD_SERVER;
  } else if (strcmp(mode, "backup") == 0 && d.count > 3 && d.words[3][0]) {
    g->overloadMode = HT_RCA_OVERLOAD_BACKUP;
    free(g->backupName);
    g->backupName = copyText(d.words[3]);
  }
}

// The sub-directives of a member block.
void memberLine(HTRCAMember* m, char** words, char* rest, int count, const Directive& d) {
  const char* word = words[0];
  const char* value = count > 1 && words[1] ? words[1] : "";
  if (addressLine(m, word, value)) return;
  if (beginsWith(word, "capacity")) {
    double capacity = 0;
    // A capacity must be a number: "inf" and "nan" would make every share
    // of the array meaningless.
    if (sscanf(value, "%lf", &capacity) == 1 && isfinite(capacity)) {
      m->capacity = capacity;
    } else {
      HTConfigReader_error(d.reader, d.lthd, HTMsg(HT_MSG_RCA_BAD_CAPACITY), trimmedRest(rest).c_str(), m->name);
    }
  } else if (beginsWith(word, "cachesize")) {
    if (isNone(value)) {
      m->cacheSize = m->shownCacheSize = 0;
    } else {
      int kb = parse_Kbytes(trimmedRest(rest).c_str(), 'M');
      m->cacheSize = m->shownCacheSize = kb > 0 ? static_cast<uint32_t>(kb) : 0;
    }
  } else if (beginsWith(word, "timeout")) {
    std::string text = trimmedRest(rest);
    int ms = 0;
    // A negative time-out would make request threads wait for weeks.
    if (parse_millitime(text.data(), 1, &ms) && ms >= 0) {
      m->timeout = static_cast<uint32_t>(ms);
    } else {
      HTConfigReader_error(d.reader, d.lthd, HTMsg(HT_MSG_RCA_BAD_TIMEOUT), trimmedRest(rest).c_str(), m->name);
    }
  } else if (beginsWith(word, "bindspecific")) {
    m->bindSpecific = HTConfig_isOn(value) ? 1 : 0;
  } else if (beginsWith(word, "reuseaddr")) {
    m->reuseAddress = HTConfig_isOn(value) ? 1 : 0;
  } else {
    HTConfigReader_error(d.reader, d.lthd, HTMsg(HT_MSG_RCA_BAD_SUBDIRECTIVE), word, m->name);
  }
}

void doMember(const Directive& d) {
  if (d.value()[0] == '{') {
    HTConfigReader_error(d.reader, d.lthd, HTMsg(HT_MSG_RCA_MEMBER_WITHOUT_NAME));
    return;
  }
  if (!d.first || !d.group) {
    skipBlock(d);
    return;
  }
  // The name and the site are taken before the block's lines replace the
  // reader's buffers.
  std::string name = d.value();
  if (name.find('.') == std::string::npos && *HTHost_defaultDomain()) name += std::string(".") + HTHost_defaultDomain();
  HTRCAMember* m = HTRCAMember_create();
  m->name = copyText(name.c_str());
  m->memberHash = HTRCA_memberHash(m->name);
  m->site = HTConfigReader_directiveSite();
  readBlock(d, [&](char** words, char* rest, int count) { memberLine(m, words, rest, count, d); });
  m->memberId = htonl(HTRCA_hostHash(m->name, m->rcaPort));
  if (HTRCAMember_validate(m, d.lthd)) {
    HTRCA_insert_member(d.group, m);
    char address[16];
    HTTRACE(kTrace, "RCA CFG..... member %s (%s:%u) added.\n", m->name, HTAddr_toText(&m->rcaAddress, address),
            m->rcaPort);
  } else {
    HTRCAMember_free(m);
  }
}

void doSupervisor(const Directive& d) {
  if (d.value()[0] != '{') {
    if (d.first) {
      HTTRACE(kTrace, "RCA: missing { for supervisor directive\n");
    } else {
      skipBlock(d);
    }
    return;
  }
  HTRCAMember* s = HTRCAMember_create();
  readBlock(d, [&](char** words, char*, int count) {
    if (!addressLine(s, words[0], count > 1 && words[1] ? words[1] : "")) {
      HTTRACE(kTrace, "RCA: Invalid supervisor subdirective %1$s\n", words[0]);
    }
  });
  HTRCAMember* old = s;
  if (d.group) {
    std::lock_guard<std::mutex> lock(d.group->supervisorLock);
    old = d.group->supervisor;
    d.group->supervisor = s;
  }
  HTRCAMember_free(old);
}

// The paragraph's directives in the order they are tried. "rcacontact" and
// "rcacontacttimeout" must be the whole word; the others take any word that
// begins with them.
struct Keyword {
  const char* word;
  bool whole;
  void (*handler)(const Directive& d);
};
constexpr Keyword kKeywords[] = {
    {.word = "version", .whole = false, .handler = doVersion},
    {.word = "arrayname", .whole = false, .handler = doArrayName},
    {.word = "symmetricconfig", .whole = false, .handler = doSymmetricConfig},
    {.word = "rcapathconfig", .whole = false, .handler = doPathConfig},
    {.word = "rcacontact", .whole = true, .handler = doContact},
    {.word = "rcacontacttimeout", .whole = true, .handler = doContactTimeout},
    {.word = "rcahashurlonly", .whole = false, .handler = doHashUrlOnly},
    {.word = "rcamarkratio", .whole = false, .handler = doMarkRatio},
    {.word = "member", .whole = false, .handler = doMember},
    {.word = "supervisor", .whole = false, .handler = doSupervisor},
};

// Blocks and the lines that only the first load acts on.
bool actsOnLaterLoads(void (*handler)(const Directive&)) { return handler == doMember || handler == doSupervisor; }

// ---- CARP load factors ----

// The multipliers of members already sorted by ascending share. Members
// without a share get 0 (they are never chosen while another member has a
// share); the formula runs over the others, whose shares sum to 1.
void computeMultipliers(HTRCAGroup* g) {
  const uint32_t n = g->memberCount;
  uint32_t first = 0;
  while (first < n && !(g->members[first]->loadShare > 0)) g->members[first++]->multiplier = 0;
  const double m = n - first;
  double product = 1;
  double previousX = 0, previousP = 0;
  for (uint32_t k = 1; first + k - 1 < n; ++k) {
    HTRCAMember* member = g->members[first + k - 1];
    const double p = member->loadShare;
    const double e = m - k + 1;
    double x;
    if (k == 1) {
      x = pow(m * p, 1.0 / m);
    } else {
      x = e * (p - previousP) / product;
      x += pow(previousX, e);
      x = pow(x, 1.0 / e);
    }
    member->multiplier = x;
    product *= x;
    previousX = x;
    previousP = p;
  }
}

void computeShares(HTRCAGroup* g) {
  const uint32_t n = g->memberCount;
  double total = 0;
  for (uint32_t i = 0; i < n; ++i) total += static_cast<double>(g->members[i]->cacheSize) * g->members[i]->capacity;
  for (uint32_t i = 0; i < n; ++i) {
    HTRCAMember* m = g->members[i];
    // Without a usable total (every capacity 0, or one beyond a double) the
    // members share alike instead of dividing by it.
    m->loadShare = total > 0 && isfinite(total) ? static_cast<double>(m->cacheSize) * m->capacity / total : 1.0 / n;
  }
  // Equal shares keep their configured order, so every member of the array
  // gives the same indexes.
  std::stable_sort(g->members, g->members + n,
                   [](const HTRCAMember* a, const HTRCAMember* b) { return a->loadShare < b->loadShare; });
  computeMultipliers(g);
  for (uint32_t i = 0; i < n; ++i) {
    HTTRACE(kTrace, "RCA CFG..... member %u %s: share %f, multiplier %f.\n", i, g->members[i]->name,
            g->members[i]->loadShare, g->members[i]->multiplier);
  }
}

bool sameMember(const HTRCAMember* a, const HTRCAMember* b) {
  if (strcmp(a->name, b->name) == 0 && a->httpAddress.sin_port == b->httpAddress.sin_port) return true;
  return a->rcaAddress.sin_addr.s_addr == b->rcaAddress.sin_addr.s_addr &&
         a->rcaAddress.sin_port == b->rcaAddress.sin_port;
}

void discard(HTRCAGroup* g) {
  g_group.store(nullptr, std::memory_order_release);
  HTRCA_free(g);
}

bool validIndex(const HTRCAGroup* g, int i) { return g && i >= 0 && static_cast<uint32_t>(i) < g->memberCount; }

// A member accessor: 0 for an index that is no member's, else 1 with the
// value read from the member stored through out (when given).
template <typename T, typename Read>
int memberValue(int i, T* out, Read read) {
  HTRCAGroup* g = group();
  if (!validIndex(g, i)) return 0;
  if (out) *out = read(g->members[i]);
  return 1;
}

}  // namespace

// ---- Records ----

HTRCAGroup* HTRCA_group(void) { return group(); }

HTRCAGroup* HTRCA_create(void) {
  auto* g = new (std::nothrow) HTRCAGroup{};
  if (!g) HTMemory_outOfMemory(__FILE__, __func__, __LINE__, sizeof(HTRCAGroup));
  memcpy(g->eye, kGroupEye, sizeof g->eye);
  g->markRatio = kDefaultMarkRatio;
  g->contactTimeout = kDefaultContactTimeout;
  return g;
}

void HTRCA_free(HTRCAGroup* g) {
  if (!g) return;
  free(g->arrayName);
  free(g->backupName);
  for (uint32_t i = 0; i < g->memberCount; ++i) HTRCAMember_free(g->members[i]);
  free(g->members);
  HTRCAMember_free(g->supervisor);
  delete g;
}

void HTRCA_destroy(void) {
  HTRCAGroup* g = g_group.exchange(nullptr, std::memory_order_acq_rel);
  if (!g) return;
  if (HTRCA_threadsRunning() > 0) {
    HTTRACE(kTrace, "RCA......... array threads still running; the group is kept.\n");
    HTRCA_free(g_retired.exchange(g));
    return;
  }
  HTRCA_free(g);
}

HTRCAMember* HTRCAMember_create(void) {
  auto* m = new (std::nothrow) HTRCAMember{};
  if (!m) HTMemory_outOfMemory(__FILE__, __func__, __LINE__, sizeof(HTRCAMember));
  memcpy(m->eye, kMemberEye, sizeof m->eye);
  m->rcaAddress.sin_family = AF_INET;
  m->httpAddress.sin_family = AF_INET;
  m->capacity = 1.0;
  m->timeout = kDefaultMemberTimeout;
  m->bindSpecific = 1;
  return m;
}

void HTRCAMember_free(HTRCAMember* m) {
  if (!m) return;
  free(m->name);
  HTDirectiveSite_clear(&m->site);
  delete m;
}

int HTRCAMember_validate(HTRCAMember* m, LTHD* lthd) {
  bool valid = true;
  auto check = [&](bool failed, HTMsgNumber number) {
    if (!failed) return;
    logMember(number, m, lthd);
    valid = false;
  };
  const unsigned port = m->rcaPort;
  check(!m->name || !*m->name, HT_MSG_RCA_MEMBER_WITHOUT_NAME);
  check(m->rcaAddress.sin_addr.s_addr == 0, HT_MSG_RCA_MEMBER_WITHOUT_ADDR);
  check(port == 0, HT_MSG_RCA_MEMBER_WITHOUT_PORT);
  check(port != 0 && (port < 1025 || port > 65534), HT_MSG_RCA_MEMBER_PORT_RANGE);
  // No directive gives a member's HTTP port: it is 0, equal to the RCA port
  // exactly when that is missing.
  check(ntohs(m->httpAddress.sin_port) == port, HT_MSG_RCA_SAME_PORTS);
  check(m->capacity < 0, HT_MSG_RCA_MEMBER_NEGATIVE_CAPACITY);
  check(m->timeout == 0, HT_MSG_RCA_MEMBER_WITHOUT_TIMEOUT);
  return valid ? 1 : 0;
}

void HTRCA_insert_member(HTRCAGroup* g, HTRCAMember* m) {
  size_t bytes = (static_cast<size_t>(g->memberCount) + 1) * sizeof(HTRCAMember*);
  auto* grown = static_cast<HTRCAMember**>(realloc(g->members, bytes));
  if (!grown) HTMemory_outOfMemory(__FILE__, __func__, __LINE__, bytes);
  g->members = grown;
  g->members[g->memberCount++] = m;
}

// ---- Start-up and loading ----

void HTRCA_init(LTHD*) {
  HTRCAGroup* g = HTRCA_create();
  g->pathMode = HT_RCA_PATH_QUERY;
  g->contactAlways = 0;
  g->reducedCarp = 0;
  HTRCAGroup* old = g_group.exchange(g, std::memory_order_acq_rel);
  if (old && HTRCA_threadsRunning() == 0) HTRCA_free(old);
  HTConfig_addParser(RCA_ConfigParser, "RCA");
}

int RCA_ConfigParser(HTConfigReader* reader, HTConfigData*, char** words, char* rest, int count, FILE* file,
                     LTHD* lthd) {
  const char* word = words[0];
  for (const Keyword& k : kKeywords) {
    if (k.whole ? strcmp(word, k.word) != 0 : !beginsWith(word, k.word)) continue;
    Directive d{reader, words, rest, count, file, lthd, group(), HTConfig_isFirstLoad() != 0};
    if (d.first && d.group) {
      k.handler(d);
    } else if (actsOnLaterLoads(k.handler)) {
      k.handler(d);
    } else {
      HTTRACE(kTrace, "RCA CFG..... %s ignored: the array is configured at start-up only.\n", word);
    }
    return 1;
  }
  return 0;
}

int HTRCA_validateGroup(HTRCAGroup* g, LTHD* lthd) {
  bool valid = true;
  if (!g->arrayName || !*g->arrayName) {
    HTLog_error("%s", lthd, HTMsg(HT_MSG_RCA_NO_ARRAY_NAME));
    valid = false;
  }
  if (g->memberCount == 0) {
    HTLog_error("%s", lthd, HTMsg(HT_MSG_RCA_NO_MEMBERS));
    return 0;
  }
  if (g->memberCount == 1) {
    HTTRACE(kTrace, "RCA CFG..... pointless to have less than 2 members!\n");
    return valid ? 1 : 0;
  }
  bool unlimited = false;
  for (uint32_t i = 0; i < g->memberCount; ++i) unlimited = unlimited || g->members[i]->cacheSize == 0;
  // With one unlimited member the sizes cannot be weighed: capacities alone count.
  if (unlimited) {
    for (uint32_t i = 0; i < g->memberCount; ++i) g->members[i]->cacheSize = 1;
  }
  for (uint32_t i = 0; i < g->memberCount; ++i) {
    for (uint32_t j = 0; j < g->memberCount; ++j) {
      if (i == j || !sameMember(g->members[i], g->members[j])) continue;
      logMember(HT_MSG_RCA_DUPLICATE_MEMBER, g->members[i], lthd);
      valid = false;
    }
  }
  if (!valid) return 0;
  computeShares(g);
  return 1;
}

void HTRCA_postLoad(HTConfigData*, LTHD* lthd) {
  if (!HTConfig_isFirstLoad()) {
    HTTRACE(kTrace, "RCA CFG..... configuration reloaded; the array stays as it was.\n");
    return;
  }
  HTRCAGroup* g = group();
  if (!g) return;
  if (g->memberCount == 0) {
    HTTRACE(kTrace, "RCA CFG..... no array was configured (the cheese stands alone).\n");
    discard(g);
    return;
  }
  if (!HTRCA_validateGroup(g, lthd)) {
    discard(g);
    return;
  }
  const char* host = HTHostName();
  uint32_t own = g->memberCount;
  for (uint32_t i = 0; i < g->memberCount && own == g->memberCount; ++i) {
    if (strcmp(g->members[i]->name, host) == 0) own = i;
  }
  for (uint32_t i = 0; i < g->memberCount && own == g->memberCount; ++i) {
    if (HTAddr_isLocal(&g->members[i]->rcaAddress)) own = i;
  }
  if (own == g->memberCount) {
    HTLog_error(HTMsg(HT_MSG_RCA_SELF_NOT_MEMBER), lthd, host, g->arrayName);
    discard(g);
    return;
  }
  g->ownIndex = own;
  g->ownPort = g->members[own]->rcaPort;
  // A member speaks from its RCA address or from the address its name
  // gives; datagrams from anywhere else are not taken as its own.
  for (uint32_t i = 0; i < g->memberCount; ++i) {
    HTRCAMember* m = g->members[i];
    if (HTHost_lookup(m->name, &m->nameAddress) != 0) m->nameAddress.s_addr = 0;
  }
  HTTRACE(kTrace, "RCA CFG..... I am member %u (%s) of array %s with %u members.\n", own, g->members[own]->name,
          g->arrayName, g->memberCount);
}

int HTRCA_defaultPeerThreads(int maxThreads) {
  HTRCAGroup* g = group();
  if (!g || g->memberCount == 0 || maxThreads <= 0) return 0;
  const unsigned n = g->memberCount;
  return static_cast<int>(static_cast<unsigned>(maxThreads) * (n - 1) / (2 * n - 1));
}

// ---- CARP ----

uint32_t HTRCA_urlHash(const char* url) {
  uint32_t h = 0;
  // Each byte counts as a signed 8-bit value, so bytes above 127 subtract.
  for (const char* p = url ? url : ""; *p; ++p) h += rotl(h, 19) + static_cast<uint32_t>(static_cast<int8_t>(*p));
  return h;
}

uint32_t HTRCA_memberHash(const char* name) { return carpMix(HTRCA_urlHash(name)); }

uint32_t HTRCA_hostHash(const char* name, unsigned port) {
  std::string text = std::string(name ? name : "") + ":" + std::to_string(port);
  return HTStr_hash(text.c_str(), 0);
}

int HTRCA_carpOwner(const char* url, HTRCAOrderEntry* order) {
  HTRCAGroup* g = group();
  if (!g || g->memberCount == 0) return -1;
  const uint32_t n = g->memberCount;
  std::vector<HTRCAOrderEntry> local;
  if (!order) {
    local.resize(n);
    order = local.data();
  }
  const uint32_t h = HTRCA_urlHash(url);
  if (g->reducedCarp) {
    const int owner = static_cast<int>(h % n);
    order[0] = {owner, 0};
    int k = 1;
    for (uint32_t i = 0; i < n; ++i) {
      if (static_cast<int>(i) != owner) order[k++] = {static_cast<int>(i), 0};
    }
    return owner;
  }
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t c = carpMix(h ^ g->members[i]->memberHash);
    order[i] = {static_cast<int>(i), static_cast<double>(c) * g->members[i]->multiplier};
  }
  std::stable_sort(order, order + n,
                   [](const HTRCAOrderEntry& a, const HTRCAOrderEntry& b) { return a.score > b.score; });
  return order[0].index;
}

// ---- Accessors ----

int HTRCA_myIndex(void) {
  HTRCAGroup* g = group();
  return g ? static_cast<int>(g->ownIndex) : 0;
}

int HTRCA_myPort(void) {
  HTRCAGroup* g = group();
  return g ? static_cast<int>(g->ownPort) : 0;
}

int HTRCA_memberCount(void) {
  HTRCAGroup* g = group();
  return g ? static_cast<int>(g->memberCount) : 0;
}

int HTRCA_pathConfig(void) {
  HTRCAGroup* g = group();
  return g ? g->pathMode : 0;
}

int HTRCA_contactAlways(void) {
  HTRCAGroup* g = group();
  return g ? g->contactAlways : 0;
}

const char* HTRCA_arrayName(void) {
  HTRCAGroup* g = group();
  return g ? g->arrayName : nullptr;
}

int HTRCA_contactTimeout(uint32_t* ms) {
  HTRCAGroup* g = group();
  if (!g) return 0;
  if (ms) *ms = g->contactTimeout;
  return 1;
}

int HTRCA_memberPort(int i, uint16_t* port) {
  return memberValue(i, port, [](const HTRCAMember* m) { return m->rcaAddress.sin_port; });
}

int HTRCA_memberAddress(int i, sockaddr_in* address) {
  return memberValue(i, address, [](const HTRCAMember* m) { return m->rcaAddress; });
}

int HTRCA_memberId(int i, const uint32_t** id) {
  return memberValue(i, id, [](const HTRCAMember* m) { return &m->memberId; });
}

int HTRCA_memberName(int i, const char** name) {
  return memberValue(i, name, [](const HTRCAMember* m) { return const_cast<const char*>(m->name); });
}

int HTRCA_memberTimeout(int i, uint32_t* ms) {
  return memberValue(i, ms, [](const HTRCAMember* m) { return m->timeout; });
}

int HTRCA_memberBindSpecific(int i, int* flag) {
  return memberValue(i, flag, [](const HTRCAMember* m) { return m->bindSpecific; });
}

int HTRCA_memberReuseAddr(int i, int* flag) {
  return memberValue(i, flag, [](const HTRCAMember* m) { return m->reuseAddress; });
}

int HTRCA_memberCacheSize(int i, uint32_t* kilobytes) {
  return memberValue(i, kilobytes, [](const HTRCAMember* m) { return m->shownCacheSize; });
}

int HTRCA_supervisorAddress(sockaddr_in* address) {
  HTRCAGroup* g = group();
  if (!g) return 0;
  std::lock_guard<std::mutex> lock(g->supervisorLock);
  if (!g->supervisor) return 0;
  if (address) *address = g->supervisor->rcaAddress;
  return 1;
}

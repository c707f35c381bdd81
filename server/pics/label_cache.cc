// The label cache: labels the filter accepted, kept per site in the cache
// store as text lines.
//
//   [PVX-PICS-CACHE 1.0]
//   <for-URL> ex=<expiry> svc= <service URL> on=<obtained> gn=<0|1> #cat min:max#...
//
// Numbers are written in the C locale, ratings with the shortest text that
// reads back to the same value. Lines longer than kLineMax are skipped
// whole. Specific labels come first, then generic ones, longer URLs first,
// so the first matching line is the most specific label.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "corvlib/httime.h"
#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "corvlib/trace.h"
#include "server/cache/cfs_ops.h"
#include "server/config/config.h"
#include "server/config/config_data.h"
#include "server/config/static_config.h"
#include "server/pics/filter_state.h"
#include "server/pics/label_cache.h"
#include "server/pics/labels.h"
#include "server/pics/pics_numbers.h"
#include "server/pics/rules.h"

namespace {

// Labels are kept as text lines in one cache entry per site. A store reads the whole entry, drops
// expired lines, fits the new label in and writes the entry anew; a lookup reads the same entry
// and turns the first matching line back into a label. Both go through openEntry and parseLine,
// which must accept what lineOf and writeEntry produce, so the two sides have to change together.
// Labels name their service by a short token while lines hold the service URL, and the request's
// rule translates between the two.
constexpr HTTraceComponent kTrace = HT_TRACE_PICS;
constexpr char kHeader[] = "[PVX-PICS-CACHE 1.0]";
constexpr size_t kLineMax = 1023;
// The size is checked after a chunk is appended, so up to 4096 bytes more than this may be held in
// memory.
constexpr size_t kEntryMax = 256 * 1024;
// The scheme of entry names: no request URL has it, so the proxy never
// serves an entry and a site's own documents are never read as labels.
constexpr char kScheme[] = "x-qel-pics-labels://";

// The text is kept whole beside its parsed fields: a rewrite copies it back unchanged, while the
// fields serve for expiry, duplicates, order and matching.
struct Line {
  std::string text;  // as stored, without its LF
  std::string url, service;
  long long expires = 0, obtained = 0;
  int generic = 0;
};

// Consumes the key and its number but leaves the delimiter, which the caller checks next: "ex=120
// svc= " gives 120 and leaves " svc= ". After a failure the view may already have moved past the
// key, so the caller has to give up on the line.
bool readNumber(std::string_view& v, const char* key, long long* out) {
  size_t n = strlen(key);
  if (v.substr(0, n) != key) return false;
  v.remove_prefix(n);
  size_t end = v.find_first_of(" #");
  std::string digits(v.substr(0, end));
  // Checked first because atoll reports no error: it would turn "abc" into 0.
  if (digits.empty() || digits.find_first_not_of("-0123456789") != std::string::npos) return false;
  *out = atoll(digits.c_str());
  v.remove_prefix(end == std::string_view::npos ? v.size() : end);
  return true;
}

// "<url> ex=N svc= <service> on=N gn=N #..."
bool parseLine(std::string_view text, Line* line) {
  if (text.size() > kLineMax) return false;
  line->text = std::string(text);
  size_t sp = text.find(' ');
  if (sp == std::string_view::npos || sp == 0) return false;
  line->url = std::string(text.substr(0, sp));
  std::string_view v = text.substr(sp + 1);
  if (!readNumber(v, "ex=", &line->expires)) return false;
  // Six characters, with a blank on both sides of "svc=", exactly as lineOf writes them.
  if (v.substr(0, 6) != " svc= ") return false;
  v.remove_prefix(6);
  sp = v.find(' ');
  if (sp == std::string_view::npos || sp == 0) return false;
  line->service = std::string(v.substr(0, sp));
  v.remove_prefix(sp + 1);
  if (!readNumber(v, "on=", &line->obtained)) return false;
  if (v.substr(0, 1) != " ") return false;
  v.remove_prefix(1);
  long long gn = 0;
  if (!readNumber(v, "gn=", &gn)) return false;
  line->generic = gn == 1 ? 1 : 0;
  // The ratings themselves are not examined here; HTPicsCache_lineToLabel reads them when the line
  // is chosen.
  return v.substr(0, 2) == " #";
}

// The shortest text that reads back to the same rating (C locale).
std::string ratingText(float value) {
  // The shortest form of a float needs about half of this buffer, so the conversion cannot run out
  // of room and its error code is not looked at.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

// Gives, for instance, "<url> ex=900 svc= <service> on=500 gn=1 #n 0:4#". Each rating closes with
// its own "#", the mark at which the reader splits them. The label's forUrl must not be null;
// HTPicsCache_store checks it beforehand.
std::string lineOf(const HTPicsLabel* label, const char* service) {
  std::string out = std::string(label->forUrl) + " ex=" + std::to_string(label->expires) + " svc= " + service +
                    " on=" + std::to_string(label->obtained) + " gn=" + (label->generic ? "1" : "0") + " #";
  for (HTList* cur = label->ratings; cur;) {
    auto* r = static_cast<HTPicsRating*>(HTList_nextObject(&cur));
    if (!r) break;
    out += std::string(r->categoryText ? r->categoryText : HTToken_text(r->category)) + " " + ratingText(r->min) + ":" +
           ratingText(r->max) + "#";
  }
  return out;
}

// A text that can stand in a line: no blanks, controls or "#" where the
// line's fields are split.
bool plain(const char* text) {
  if (!text || !*text) return false;
  // Read as unsigned, since bytes from 0x80 up could otherwise be negative and count as controls.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (*p <= ' ' || *p == '#' || *p == 0x7f) return false;
  }
  return true;
}

// The scheme is compared without regard to case, and a URL with a query is refused even when its
// scheme is accepted.
bool cacheableUrl(const char* url) {
  if (HTMyStaticConfig.cachingOff || !url) return false;
  for (const char* scheme : {"http://", "https://", "ftp://", "gopher://"}) {
    if (strncasecmp(url, scheme, strlen(scheme)) == 0) return !strchr(url, '?');
  }
  return false;
}

// Opens the entry and reads it whole: 0 missing, 1 present (lines read,
// header checked), -1 present with a wrong header. The descriptor stays
// open when present.
int openEntry(HTCFsHandle* cache, const char* name, HTCFileDesc** fd, std::vector<Line>* lines) {
  int vary = 0, valid = 0, error = 0;
  HTCFsOps_OpenRead(cache, fd, name, 0, 0, 0, 4000, HTC_EXP_IGNORE, 0, nullptr, nullptr, &vary, &valid, &error);
  // A failed open counts as a missing entry: a store then creates it and a lookup finds nothing.
  if (error || !*fd) {
    *fd = nullptr;
    return 0;
  }
  std::string data;
  char buf[4096];
  for (;;) {
    int n = 0;
    HTCFsOps_ReadData(*fd, buf, sizeof buf, &n, &error);
    if (error || n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kEntryMax) break;
  }
  std::string_view v(data);
  size_t nl = v.find('\n');
  int major = 0, minor = 0;
  std::string first(v.substr(0, nl));
  // An entry of another version gives -1 with the descriptor still open, so the caller must close
  // it.
  if (sscanf(first.c_str(), "[PVX-PICS-CACHE %d.%d]", &major, &minor) != 2 || major != 1 || minor != 0) return -1;
  // Each turn steps over the LF found last and looks for the next one; a last line without LF is
  // taken to the end of the text. After a final LF the rest is empty, which fails to parse but is
  // not traced as a skipped line.
  while (nl != std::string_view::npos) {
    v.remove_prefix(nl + 1);
    nl = v.find('\n');
    Line line;
    if (parseLine(v.substr(0, nl), &line)) {
      lines->push_back(line);
    } else if (!v.empty()) {
      HTTRACE(kTrace, "PICS........ label-cache line skipped.\n");
    }
  }
  return 1;
}

// Does nothing on a null descriptor, so callers can use it whatever openEntry returned.
void closeEntry(HTCFileDesc** fd) {
  int error = 0;
  if (*fd) HTCFsOps_Close(fd, &error);
}

void writeEntry(HTCFsHandle* cache, const char* name, const std::string& text, int64_t maxUnused,
                const HTConfigData* cfg) {
  HTCFileDesc* fd = nullptr;
  int error = 0;
  int64_t now = HTTime_now();
  HTCFsOps_CreateFile(cache, &fd, name, static_cast<uint32_t>(now), static_cast<uint32_t>(maxUnused), 0, 1, &error);
  if (error || !fd) return;
  HTCFsOps_WriteData(fd, text.data(), static_cast<int>(text.size()), &error);
  if (error) {
    // After a failed write the entry is aborted instead of being closed like a finished one.
    HTCFsOps_AbortWrite(&fd, &error);
    return;
  }
  HTCAttr attr{};
  attr.load_delay = static_cast<uint8_t>(cfg->gcLoadTimeThreshold);
  HTCFsOps_SetAttr(fd, HTC_ATTR_LOAD_DELAY, &attr);
  HTCFsOps_Close(&fd, &error);
}

}  // namespace

char* HTPicsCache_entryName(const char* url) {
  const char* sep = url ? strstr(url, "://") : nullptr;
  if (!sep) return nullptr;
  const char* host = sep + 3;
  size_t n = strcspn(host, "/?#");
  if (n == 0) return nullptr;
  std::string name = std::string(kScheme) + std::string(host, n) + "/";
  for (size_t i = strlen(kScheme); i < name.size(); ++i)
    name[i] = static_cast<char>(tolower(static_cast<unsigned char>(name[i])));
  return strdup(name.c_str());
}

int HTPicsCache_store(HTPicsLabel* label, LTHD* lthd) {
  HTConfigData* cfg = HTConfig_current(lthd);
  HTPicsState* s = HTPics_state(lthd);
  if (!cfg || !cfg->cache || !label || !s) return 0;
  const int64_t now = HTTime_now();
  // The label must outlast the margin: with now 1000 and a margin of 120, an expiry of 1120 is
  // refused and 1121 is accepted.
  if (label->expires <= now + cfg->cacheTimeMargin) return 0;
  if (!label->service || !label->forUrl || !cacheableUrl(label->forUrl)) return 0;
  const HTPicsBureauEntry* entry = HTPicsRule_bureauByShortName(s->ruleOfRequest, label->service);
  // Blanks or "#" in either text would shift the fields when the line is split again.
  if (!entry || !plain(entry->service) || !plain(label->forUrl)) return 0;
  char* name = HTPicsCache_entryName(label->forUrl);
  if (!name) return 0;
  HTCFileDesc* fd = nullptr;
  std::vector<Line> lines;
  int found = openEntry(cfg->cache, name, &fd, &lines);
  // An entry with an unknown header is left as it is.
  if (found < 0) {
    closeEntry(&fd);
    free(name);
    return 0;
  }
  bool rewrite = found == 0, present = false;
  // Ends up as the latest expiry among the new label and the kept lines, so the entry is held as
  // long as its longest-lived label.
  int64_t maxUnused = label->expires;
  std::vector<Line> kept;
  for (Line& line : lines) {
    if (line.expires <= now) {
      rewrite = true;
      continue;
    }
    if (line.expires > maxUnused) maxUnused = line.expires;
    if (line.url == label->forUrl && line.service == entry->service) {
      // For the same URL and service the later label wins. A line obtained at 500 gives way to a
      // label of 600, but stays when the new one is also of 500; then, if no line has expired,
      // nothing is written.
      if (line.obtained < label->obtained) {
        rewrite = true;
        continue;
      }
      present = true;
    }
    kept.push_back(line);
  }
  if (!present) rewrite = true;
  if (fd) {
    int error = 0;
    // The old entry has to go before writeEntry creates one under the same name.
    if (rewrite) HTCFsOps_DeleteFile(fd, &error);
    closeEntry(&fd);
  }
  if (rewrite) {
    std::string text = std::string(kHeader) + "\n";
    std::string mine = lineOf(label, entry->service);
    // Starts as true when an equal or newer line was kept, so a rewrite caused by expired lines
    // does not add a second one.
    bool written = present;
    if (!written && !label->generic) {
      text += mine + "\n";
      written = true;
    }
    const size_t length = strlen(label->forUrl);
    for (const Line& line : kept) {
      // With generic lines of lengths 30, 20 and 10, a new generic label of length 20 goes before
      // the one of 10, after its equal.
      if (!written && line.generic && line.url.size() < length) {
        text += mine + "\n";
        written = true;
      }
      text += line.text + "\n";
    }
    if (!written) text += mine + "\n";
    writeEntry(cfg->cache, name, text, maxUnused, cfg);
    HTTRACE(kTrace, "PICS........ label for %s stored in %s.\n", label->forUrl, name);
  }
  free(name);
  return 0;
}

HTPicsLabel* HTPicsCache_lookup(const char* url, HTToken service, LTHD* lthd) {
  HTConfigData* cfg = HTConfig_current(lthd);
  HTPicsState* s = HTPics_state(lthd);
  if (!cfg || !cfg->cache || !s || !s->ruleOfRequest || !cacheableUrl(url)) return nullptr;
  char* name = HTPicsCache_entryName(url);
  if (!name) return nullptr;
  HTCFileDesc* fd = nullptr;
  std::vector<Line> lines;
  int found = openEntry(cfg->cache, name, &fd, &lines);
  closeEntry(&fd);
  free(name);
  if (found <= 0) return nullptr;
  for (const Line& line : lines) {
    const HTPicsBureauEntry* entry = HTPicsRule_bureauByService(s->ruleOfRequest, line.service.c_str());
    if (!entry || entry->shortName != service) continue;
    // A generic label covers URLs that begin with its own, compared character by character; a
    // specific one needs the identical URL.
    bool match = line.generic ? strncmp(line.url.c_str(), url, line.url.size()) == 0 : line.url == url;
    if (!match) continue;
    return HTPicsCache_lineToLabel(line.text.c_str(), line.url.c_str(), line.expires, line.generic, line.obtained,
                                   entry, lthd);
  }
  return nullptr;
}

HTPicsLabel* HTPicsCache_lineToLabel(const char* text, const char* url, int64_t expires, int generic, int64_t obtained,
                                     const HTPicsBureauEntry* entry, LTHD* lthd) {
  // What stands before the first "#" is ignored, so cache lines and the supplier's preparsed text
  // can both be read here.
  const char* hash = text ? strchr(text, '#') : nullptr;
  if (!hash || !entry) return nullptr;
  HTPicsLabel* label = HTPicsLabel_new(entry->shortName, lthd);
  label->forUrl = url ? strdup(url) : nullptr;
  label->expires = expires;
  label->generic = generic;
  label->obtained = obtained;
  std::string_view v(hash + 1);
  // From "n 0:4#s 1:2#" the first turn takes "n 0:4" and leaves "s 1:2#". An empty group ends the
  // list, and a malformed one ends it too, keeping the ratings already read.
  while (!v.empty() && v.front() != '#') {
    size_t end = v.find('#');
    std::string group(v.substr(0, end));
    v.remove_prefix(end == std::string_view::npos ? v.size() : end + 1);
    size_t sp = group.find(' ');
    if (sp == std::string::npos || sp == 0) break;
    std::string category = group.substr(0, sp);
    const char* at = group.c_str() + sp + 1;
    const char* after = nullptr;
    double min = HTPics_readNumber(at, &after);
    if (after == at || *after != ':') break;
    const char* second = after + 1;
    double max = HTPics_readNumber(second, &after);
    if (after == second) break;
    // Created after both numbers were read, so a broken group leaves no half-filled rating behind.
    HTPicsRating* r = HTPicsLabel_newRatingText(category.c_str(), label, lthd);
    r->min = HTPics_toFloat(min);
    r->max = HTPics_toFloat(max);
  }
  return label;
}

// The multi-format and welcome-file search of local documents.
#include "corvlib/multi.h"

#include <dirent.h>
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "corvlib/accept.h"
#include "corvlib/htstring.h"
#include "corvlib/list.h"
#include "corvlib/lthd.h"
#include "corvlib/pool.h"
#include "corvlib/request.h"
#include "corvlib/socket.h"
#include "corvlib/suffix.h"
#include "corvlib/trace.h"

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_AUTHENTICATE;

// Since stat follows symbolic links, a link to a regular file counts as one.
bool isRegular(const std::string& path, struct stat* st) { return stat(path.c_str(), st) == 0 && S_ISREG(st->st_mode); }

// Quality of a type for the request, and how specifically the client named
// it (2 "type/subtype", 1 "type/*", 0 "*/*"): the most specific conversion
// that fits decides, as in HTTP, and a more specific one wins a tie.
double typeQuality(const HTRqstObj* request, HTToken type, int* specificity) {
  *specificity = 0;
  // A client that named no types accepts them equally.
  if (!request || !request->conversions || HTList_isEmpty(request->conversions)) return 1.0;
  const char* t = HTToken_text(type);
  double q = request->anyType ? 1.0 : 0.0;
  // Lies below the lowest specificity, so the first match replaces the starting q, even the 1.0
  // that `anyType` gives.
  int best = -1;
  HTList* cur = request->conversions;
  while (auto* c = static_cast<const HTConversion*>(HTList_nextObject(&cur))) {
    if (!HTAccept_matches(c->from, t)) continue;
    size_t n = strcspn(c->from, ";");
    int spec = strncmp(c->from, "*/*", 3) == 0 || (n == 1 && c->from[0] == '*') ? 0
               : n >= 2 && c->from[n - 1] == '*'                                ? 1
                                                                                : 2;
    if (spec > best || (spec == best && c->quality.q > q)) {
      best = spec;
      q = c->quality.q;
    }
  }
  *specificity = best < 0 ? 0 : best;
  return best < 0 && !request->anyType ? 0.0 : q;
}

// Quality of a language (NULL: a variant without one, acceptable to all).
double languageQuality(const HTRqstObj* request, HTToken language) {
  if (!language || !request || !request->languages || HTList_isEmpty(request->languages)) return 1.0;
  const char* lang = HTToken_text(language);
  double best = 0.0;
  bool any = false;
  HTList* cur = request->languages;
  while (auto* item = static_cast<const HTAcceptItem*>(HTList_nextObject(&cur))) {
    size_t n = strlen(item->name);
    // A listed "en" also fits "en-GB", because the character after the two compared ones is '-';
    // it does not fit "eng". The reverse fails: a listed "en-GB" does not fit "en".
    bool hit = strcmp(item->name, "*") == 0 || strcasecomp(item->name, lang) == 0 ||
               (strncasecomp(item->name, lang, n) == 0 && lang[n] == '-');
    if (hit) {
      any = true;
      // The highest q among the fitting items counts. If they are all 0, the result is 0 and
      // HTMulti drops the variant.
      best = std::max(best, item->q);
    }
  }
  // A language the client did not list is still better than nothing.
  return any ? best : 0.01;
}

}  // namespace

// Turns a path into the file to serve. An existing path is returned as it is, except that a
// directory with a trailing slash is first tried with the welcome names. Otherwise the best
// variant named path plus a dot and suffixes is chosen. The result is pool memory and `st`
// describes it; null means that nothing fits.
char* HTMulti(HTRqstObj* request, const char* path, struct stat* st, LTHD* lthd) {
  struct stat local;
  if (!st) st = &local;
  if (!path || !*path) return nullptr;
  std::string p = path;
  if (stat(p.c_str(), st) == 0) {
    if (S_ISDIR(st->st_mode) && p.back() == '/') {
      const char* address = lthd ? HTAddr_localText(lthd) : nullptr;
      // A separate buffer, so that failed tries leave the directory's own data in `st` for the
      // fallback below.
      struct stat ws;
      for (int n = 0; const char* name = HTWelcome_name(lthd ? lthd->runtimeConfig : nullptr, n, address); ++n) {
        std::string candidate = p + name;
        if (isRegular(candidate, &ws)) {
          HTTRACE(kTrace, "Welcome..... page \"%s\" found.\n", candidate.c_str());
          *st = ws;
          return HTPool_strdup(candidate.c_str(), lthd);
        }
      }
    }
    return HTPool_strdup(p.c_str(), lthd);
  }
  size_t slash = p.rfind('/');
  std::string dir(slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash));
  std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
  // A path ending in a slash has no base name to extend, and "." or ".." would match unrelated
  // entries.
  if (base.empty() || base == "." || base == "..") return nullptr;
  DIR* d = opendir(dir.c_str());
  if (!d) return nullptr;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    const char* n = e->d_name;
    // For the base "page" this takes "page.html" and "page.en.html", but not "pages.html" or
    // "page." with nothing after the dot.
    if (strncmp(n, base.c_str(), base.size()) == 0 && n[base.size()] == '.' && n[base.size() + 1]) names.push_back(n);
  }
  closedir(d);
  // readdir gives no fixed order; sorting makes the winner among equal variants the same in each
  // run.
  std::sort(names.begin(), names.end());
  double bestQ = 0.0;
  int bestSpec = -1;
  std::string best;
  struct stat bestSt {};
  // Keeps the caller's spelling of the directory: "page" leads to "page.html", not "./page.html".
  const std::string prefix = slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
  for (const std::string& n : names) {
    std::string candidate = prefix + n;
    struct stat cs;
    if (!isRegular(candidate, &cs)) continue;
    HTSuffixInfo info;
    HTSuffix_lookup(candidate.c_str(), lthd ? lthd->runtimeConfig : nullptr, &info);
    int spec = 0;
    // A product, so a zero in one factor rules the variant out: 1.0 * 0.8 * 0.5 gives 0.4, while
    // 1.0 * 0 * 1.0 gives 0.
    double q = info.quality * typeQuality(request, info.type, &spec) * languageQuality(request, info.language);
    HTTRACE(kTrace, "Multi....... variant \"%s\" quality %.3f\n", candidate.c_str(), q);
    // On equal quality the type the client named more specifically wins; if that is equal too, the
    // earlier name stays.
    if (q > bestQ || (q > 0 && q == bestQ && spec > bestSpec)) {
      bestQ = q;
      bestSpec = spec;
      best = candidate;
      bestSt = cs;
    }
  }
  if (best.empty()) return nullptr;
  *st = bestSt;
  // With several matching names the choice can depend on these request headers, which caches must
  // be told.
  if (request && names.size() > 1) request->vary = HTPool_strdup("accept, accept-language", lthd);
  return HTPool_strdup(best.c_str(), lthd);
}

// Extra reply header lines of a request.
#include "corvlib/respheader.h"

#include <string.h>

#include <string_view>

#include "corvlib/htstring.h"
#include "corvlib/lthd.h"
#include "corvlib/pool.h"

namespace {

// The name without a trailing colon, or an empty view when it is unusable.
std::string_view cleanName(const char* name) {
  if (!name) return {};
  std::string_view n(name);
  // One colon is dropped, so "X-Info:" and "X-Info" name the same header; "X-Info::" still holds a
  // colon and is refused below.
  if (!n.empty() && n.back() == ':') n.remove_suffix(1);
  if (n.empty() || n.find_first_of(" \t:\r\n") != std::string_view::npos) return {};
  return n;
}

bool sameName(const HTRespHeaderLine* line, std::string_view name) {
  // The lengths are compared first, so a name that merely begins with the other does not match.
  // The view need not end in a zero, hence the counted comparison.
  return strlen(line->name) == name.size() && strncasecomp(line->name, name.data(), name.size()) == 0;
}

HTRespHeaderLine* makeLine(std::string_view name, const char* value, LTHD* lthd) {
  auto* line = static_cast<HTRespHeaderLine*>(HTPool_calloc(1, sizeof(HTRespHeaderLine), lthd));
  line->name = HTPool_strndup(name.data(), name.size(), lthd);
  line->value = HTPool_strdup(value, lthd);
  return line;
}

// Adds at the tail, so lines keep the order in which they were set. Following the link fields
// rather than the nodes makes the empty list no special case.
void append(LTHD* lthd, HTRespHeaderLine* line) {
  HTRespHeaderLine** at = &lthd->HTRespHeaders;
  while (*at) at = &(*at)->next;
  *at = line;
}

}  // namespace

// Returns -1 for unusable input and 0 otherwise, also when HT_RESPHEADER_IF_ABSENT finds the name
// and changes nothing. A mode other than the two tested appends.
int HTRespHeader_set(const char* name, const char* value, int mode, LTHD* lthd) {
  std::string_view n = cleanName(name);
  // A line break in the value would end the header line early and start another one in the reply.
  if (!lthd || n.empty() || !value || strpbrk(value, "\r\n")) return -1;
  if (mode == HT_RESPHEADER_IF_ABSENT) {
    for (HTRespHeaderLine* l = lthd->HTRespHeaders; l; l = l->next) {
      if (sameName(l, n)) return 0;
    }
  } else if (mode == HT_RESPHEADER_REPLACE) {
    // The first line of the name takes the new value; later ones go.
    HTRespHeaderLine* kept = nullptr;
    for (HTRespHeaderLine** at = &lthd->HTRespHeaders; *at;) {
      if (sameName(*at, n)) {
        if (!kept) {
          kept = *at;
          // The line keeps its place and the spelling of its name; just the value changes.
          kept->value = HTPool_strdup(value, lthd);
        } else {
          *at = (*at)->next;
          // `*at` already holds the following line, so moving on as well would skip it.
          continue;
        }
      }
      at = &(*at)->next;
    }
    if (kept) return 0;
  }
  // Reached by HT_RESPHEADER_REPLACE too when the name had no line yet.
  append(lthd, makeLine(n, value, lthd));
  return 0;
}

int HTRespHeader_add(const char* name, const char* value, LTHD* lthd) {
  return HTRespHeader_set(name, value, HT_RESPHEADER_APPEND, lthd);
}

// Returns the value of the first line with that name, or null. The text is pool memory, so it must
// not be used after the pool is released.
const char* HTRespHeader_get(const char* name, LTHD* lthd) {
  std::string_view n = cleanName(name);
  if (!lthd || n.empty()) return nullptr;
  for (HTRespHeaderLine* l = lthd->HTRespHeaders; l; l = l->next) {
    if (sameName(l, n)) return l->value;
  }
  return nullptr;
}

// Takes out each line of the name and returns how many there were. The unlinked lines stay in the
// pool until its release.
int HTRespHeader_remove(const char* name, LTHD* lthd) {
  std::string_view n = cleanName(name);
  if (!lthd || n.empty()) return 0;
  int removed = 0;
  for (HTRespHeaderLine** at = &lthd->HTRespHeaders; *at;) {
    if (sameName(*at, n)) {
      *at = (*at)->next;
      ++removed;
    } else {
      at = &(*at)->next;
    }
  }
  return removed;
}

// Dropping the head is enough because the lines are pool memory. The list must not be followed
// once the pool has been released.
void HTRespHeader_clear(LTHD* lthd) {
  if (lthd) lthd->HTRespHeaders = nullptr;
}

const HTRespHeaderLine* HTRespHeader_first(LTHD* lthd) { return lthd ? lthd->HTRespHeaders : nullptr; }

// Content negotiation lists.
#include "corvlib/accept.h"

#include <string.h>

#include "corvlib/htstring.h"
#include "corvlib/list.h"
#include "corvlib/pool.h"

namespace {

// Builds lists of weighted names and of type conversions, and picks from a conversion list the
// entry for a given media type. The encoding, language and charset adders share one helper, which
// copies the name with the caller's LTHD and appends the item, or returns NULL when the list is
// missing or the name is empty. HTAccept_bestConversion walks its list in order and puts each
// usable entry's source type to HTAccept_matches as the pattern, so a wildcard counts in the list,
// not in the type asked about.
HTAcceptItem* addItem(HTList* list, const char* name, double q, LTHD* lthd) {
  if (!list || !name || !*name) return nullptr;
  auto* item = static_cast<HTAcceptItem*>(HTPool_calloc(1, sizeof(HTAcceptItem), lthd));
  item->name = HTPool_strdup(name, lthd);
  item->q = q;
  HTList_append(list, item);
  return item;
}

// Length of the media type without parameters and trailing blanks.
size_t typeLength(const char* t) {
  // For "text/html ; q=1" the scan stops at 10, and the loop then steps back over the blank to 9.
  size_t n = strcspn(t, ";");
  while (n > 0 && (t[n - 1] == ' ' || t[n - 1] == '\t')) --n;
  return n;
}

}  // namespace

HTQuality* HTQuality_make(double q, double mxs, double mxb, LTHD* lthd) {
  auto* quality = static_cast<HTQuality*>(HTPool_alloc(sizeof(HTQuality), lthd));
  *quality = HTQuality{q, mxs, mxb};
  return quality;
}

HTQuality* HTQuality_makeLow(LTHD* lthd) { return HTQuality_make(HT_QUALITY_LOW, 0, 0, lthd); }

HTConversion* HTAccept_addConversion(HTList* list, const char* from, const char* to, HTConverter converter,
                                     const HTQuality* quality, LTHD* lthd) {
  if (!list || !from || !to) return nullptr;
  auto* c = static_cast<HTConversion*>(HTPool_calloc(1, sizeof(HTConversion), lthd));
  c->from = HTPool_strdup(from, lthd);
  c->to = HTPool_strdup(to, lthd);
  c->converter = converter;
  // Without a quality the weight is 1.0, since an entry left at 0 would be passed over by
  // HTAccept_bestConversion.
  c->quality = quality ? *quality : HTQuality{1.0, 0, 0};
  HTList_append(list, c);
  return c;
}

HTAcceptItem* HTAccept_addEncoding(HTList* list, const char* name, double q, LTHD* lthd) {
  return addItem(list, name, q, lthd);
}

HTAcceptItem* HTAccept_addLanguage(HTList* list, const char* name, double q, LTHD* lthd) {
  return addItem(list, name, q, lthd);
}

HTAcceptItem* HTAccept_addCharset(HTList* list, const char* name, double q, LTHD* lthd) {
  return addItem(list, name, q, lthd);
}

int HTAccept_matches(const char* pattern, const char* type) {
  if (!pattern || !type) return 0;
  while (*pattern == ' ' || *pattern == '\t') ++pattern;
  while (*type == ' ' || *type == '\t') ++type;
  size_t pn = typeLength(pattern);
  size_t tn = typeLength(type);
  if ((pn == 1 && pattern[0] == '*') || (pn == 3 && strncmp(pattern, "*/*", 3) == 0)) return 1;
  if (pn >= 2 && pattern[pn - 1] == '*' && pattern[pn - 2] == '/') {
    // "major/*": the type's major part must be the same.
    size_t major = pn - 1;  // includes the "/"
    return tn > major && strncasecomp(pattern, type, major) == 0;
  }
  return pn == tn && strncasecomp(pattern, type, pn) == 0;
}

const HTConversion* HTAccept_bestConversion(const HTList* list, const char* type) {
  const HTConversion* best = nullptr;
  HTList* cur = const_cast<HTList*>(list);
  while (auto* c = static_cast<const HTConversion*>(HTList_nextObject(&cur))) {
    // The strict comparison keeps the earlier of two entries with equal q, so list order breaks
    // ties.
    if (c->quality.q > 0 && HTAccept_matches(c->from, type) && (!best || c->quality.q > best->quality.q)) {
      best = c;
    }
  }
  return best;
}

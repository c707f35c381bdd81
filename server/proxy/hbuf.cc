// Request header buffer.
#include "server/proxy/hbuf.h"

#include <string.h>

#include <string>

#include "corvlib/htstring.h"
#include "corvlib/lthd.h"
#include "corvlib/pool.h"

namespace {

// Start value for each added line; the mark functions only clear or swap bits of it, so a line
// they never touch keeps all three.
constexpr unsigned kNewLineMarks = HTHBUF_FORWARD | HTHBUF_CGI | HTHBUF_PLUGIN;

// The name with its colon, as the find and delete operations match it.
std::string withColon(const char* name) {
  std::string key(name ? name : "");
  // The colon ends the prefix comparison at the end of the name: "Host" becomes "Host:", which a
  // "Hostname: x" line does not match.
  if (key.empty() || key.back() != ':') key += ':';
  return key;
}

bool matches(const HTHbufLine* line, const std::string& key) {
  return strncasecomp(line->text, key.data(), key.size()) == 0;
}

}  // namespace

void HTHbuf_addLine(const char* line, LTHD* lthd) {
  if (!lthd || !line || !*line) return;
  auto* rec = static_cast<HTHbufLine*>(HTPool_alloc(sizeof(HTHbufLine), lthd));
  rec->next = nullptr;
  rec->text = HTPool_strdup(line, lthd);
  rec->marks = kNewLineMarks;
  HTHbufState& hb = lthd->HTHbuf;
  if (hb.tail) {
    hb.tail->next = rec;
  } else {
    hb.head = rec;
  }
  hb.tail = rec;
  // HTHbuf_deleteAll subtracts the same strlen + 3, measured at that moment, so the total stays
  // exact only while a line edited in place keeps its length. "Host: a" counts 7 + 3 = 10.
  hb.total += static_cast<long>(strlen(rec->text)) + 3;
  ++hb.count;
}

// Acts on the tail only, so it must be called before another line is added. After an ignored empty
// line the tail is still the earlier one.
void HTHbuf_markLocal(LTHD* lthd) {
  if (lthd && lthd->HTHbuf.tail) lthd->HTHbuf.tail->marks &= ~(HTHBUF_FORWARD | HTHBUF_CONDITIONAL);
}

void HTHbuf_markConditional(LTHD* lthd) {
  if (!lthd || !lthd->HTHbuf.tail) return;
  HTHbufLine* l = lthd->HTHbuf.tail;
  l->marks = (l->marks & ~HTHBUF_FORWARD) | HTHBUF_CONDITIONAL;
}

void HTHbuf_markNoEnv(LTHD* lthd) {
  if (lthd && lthd->HTHbuf.tail) lthd->HTHbuf.tail->marks &= ~HTHBUF_CGI;
}

char* HTHbuf_findNth(const char* name, int n, LTHD* lthd) {
  if (!lthd || !name || n < 0) return nullptr;
  std::string key = withColon(name);
  for (HTHbufLine* l = lthd->HTHbuf.head; l; l = l->next) {
    // n drops only on a match: with n = 1 the first match lowers it to 0 and the second is
    // returned.
    if (matches(l, key) && n-- == 0) return l->text;
  }
  return nullptr;
}

int HTHbuf_deleteAll(const char* name, LTHD* lthd) {
  if (!lthd || !name) return 0;
  std::string key = withColon(name);
  HTHbufState& hb = lthd->HTHbuf;
  int removed = 0;
  // The cursor is the link that leads to the record, so removing the head needs no special case.
  // After a removal it stays put, which lets adjacent matches go too.
  for (HTHbufLine** at = &hb.head; *at;) {
    if (matches(*at, key)) {
      hb.total -= static_cast<long>(strlen((*at)->text)) + 3;
      --hb.count;
      *at = (*at)->next;
      ++removed;
    } else {
      at = &(*at)->next;
    }
  }
  if (removed) {
    // The tail is found again by walking the list.
    hb.tail = hb.head;
    while (hb.tail && hb.tail->next) hb.tail = hb.tail->next;
  }
  return removed;
}

void HTHbuf_clear(LTHD* lthd) {
  if (lthd) lthd->HTHbuf = HTHbufState{};
}

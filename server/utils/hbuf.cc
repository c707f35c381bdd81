// The request header buffer of LTHD: its lines and marks, and the edits
// of the request parser and the plug-ins.
#include "server/utils/hbuf.h"

#include <string.h>

#include <string>

#include "corvlib/htstring.h"
#include "corvlib/lthd.h"
#include "corvlib/memory.h"
#include "corvlib/pool.h"
#include "corvlib/request_fields.h"
#include "corvlib/trace.h"

namespace {

constexpr HTTraceComponent kTrace = HT_TRACE_HEADERBUF;
constexpr unsigned kNewLineMarks = HTHBUF_FORWARD | HTHBUF_CGI | HTHBUF_PLUGIN;

// ---- Names and lines ----

// The name as find and delete match it: with its colon.
std::string colonKey(const char* name) {
  std::string key(name ? name : "");
  if (key.empty() || key.back() != ':') key += ':';
  return key;
}

// The name as replace and set match it, and as every edit writes it: the
// name, its colon and a blank.
std::string blankKey(const char* name) {
  std::string key(name ? name : "");
  if (key.find(':') == std::string::npos) {
    key += ": ";
  } else if (key.back() != ' ') {
    key += ' ';
  }
  return key;
}

bool matches(const HTHbufLine* line, const std::string& key) {
  return strncasecomp(line->text, key.data(), key.size()) == 0;
}

bool hasLineBreak(const char* text) { return text && strpbrk(text, "\r\n") != nullptr; }

// An edit may not put a line break into the buffer.
bool editAllowed(const char* name, const char* value) {
  if (!name || !*name || hasLineBreak(name) || hasLineBreak(value)) {
    HTTRACE(kTrace, "hbuf........ edit of \"%s\" refused.\n", name ? name : "");
    return false;
  }
  return true;
}

long weight(const char* text) { return static_cast<long>(strlen(text)) + 3; }

HTHbufLine* newLine(const char* text, LTHD* lthd) {
  auto* rec = static_cast<HTHbufLine*>(HTPool_alloc(sizeof(HTHbufLine), lthd));
  rec->next = nullptr;
  rec->text = HTPool_strdup(text, lthd);
  rec->marks = kNewLineMarks;
  return rec;
}

void append(HTHbufLine* rec, LTHD* lthd) {
  HTHbufState& hb = lthd->HTHbuf;
  if (hb.tail) {
    hb.tail->next = rec;
  } else {
    hb.head = rec;
  }
  hb.tail = rec;
  hb.total += weight(rec->text);
  ++hb.count;
}

void appendEdit(const std::string& key, const char* value, LTHD* lthd) {
  append(newLine((key + (value ? value : "")).c_str(), lthd), lthd);
}

// Takes the line *at points to out of the list; *at then points to the
// line after it.
void dropLine(HTHbufLine** at, LTHD* lthd) {
  HTHbufState& hb = lthd->HTHbuf;
  hb.total -= weight((*at)->text);
  --hb.count;
  *at = (*at)->next;
}

// After a removal the tail is found again by walking the list.
void findTail(LTHD* lthd) {
  HTHbufState& hb = lthd->HTHbuf;
  hb.tail = hb.head;
  while (hb.tail && hb.tail->next) hb.tail = hb.tail->next;
}

HTHbufLine* nthLine(const std::string& key, int n, LTHD* lthd) {
  if (n < 0) return nullptr;
  for (HTHbufLine* l = lthd->HTHbuf.head; l; l = l->next) {
    if (matches(l, key) && n-- == 0) return l;
  }
  return nullptr;
}

// The value of a line: after the colon, leading blanks and control
// characters skipped.

}  // namespace

// ---- Lines and marks ----

void HTHbuf_addLine(const char* line, LTHD* lthd) {
  if (!lthd || !line || !*line) return;
  append(newLine(line, lthd), lthd);
}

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

// ---- Edits ----

char* HTHbuf_findNth(const char* name, int n, LTHD* lthd) {
  if (!lthd || !name) return nullptr;
  HTHbufLine* l = nthLine(colonKey(name), n, lthd);
  return l ? l->text : nullptr;
}

int HTHbuf_replaceNth(const char* name, const char* value, int n, LTHD* lthd) {
  if (!lthd || !editAllowed(name, value)) return 0;
  std::string key = blankKey(name);
  HTHbufLine* l = nthLine(key, n, lthd);
  if (!l) return 0;
  lthd->HTHbuf.total -= weight(l->text);
  l->text = HTPool_strdup((key + (value ? value : "")).c_str(), lthd);
  lthd->HTHbuf.total += weight(l->text);
  return 1;
}

int HTHbuf_deleteNth(const char* name, int n, LTHD* lthd) {
  if (!lthd || !name || n < 0) return 0;
  std::string key = colonKey(name);
  for (HTHbufLine** at = &lthd->HTHbuf.head; *at; at = &(*at)->next) {
    if (matches(*at, key) && n-- == 0) {
      dropLine(at, lthd);
      findTail(lthd);
      return 1;
    }
  }
  return 0;
}

int HTHbuf_deleteAll(const char* name, LTHD* lthd) {
  if (!lthd || !name) return 0;
  std::string key = colonKey(name);
  int removed = 0;
  for (HTHbufLine** at = &lthd->HTHbuf.head; *at;) {
    if (matches(*at, key)) {
      dropLine(at, lthd);
      ++removed;
    } else {
      at = &(*at)->next;
    }
  }
  if (removed) findTail(lthd);
  return removed;
}

int HTHbuf_replaceAll(const char* name, const char* value, LTHD* lthd) {
  if (!lthd || !editAllowed(name, value)) return -1;
  int removed = HTHbuf_deleteAll(name, lthd);
  std::string key = blankKey(name);
  appendEdit(key, value, lthd);
  HTTRACE(kTrace, "hbuf........ replaced %lu headers with \"%s\".\n", static_cast<unsigned long>(removed),
          lthd->HTHbuf.tail->text);
  return removed;
}

int HTHbuf_set(const char* name, const char* value, LTHD* lthd) {
  if (!lthd || !editAllowed(name, value)) return -1;
  if (HTHbuf_replaceNth(name, value, 0, lthd)) return 1;
  appendEdit(blankKey(name), value, lthd);
  return 0;
}

int HTHbuf_add(const char* name, const char* value, LTHD* lthd) {
  if (!lthd || !editAllowed(name, value)) return -1;
  appendEdit(blankKey(name), value, lthd);
  return 0;
}

void HTHbuf_clear(LTHD* lthd) {
  if (lthd) lthd->HTHbuf = HTHbufState{};
}

HTHbufLine* HTHbuf_extract(LTHD* lthd) { return lthd ? lthd->HTHbuf.head : nullptr; }
